// The streaming reader of svmlight (LIBSVM) text: one chunk of rows at a
// time, from a byte position, into the slots of a compressed-sparse-row
// matrix and its labels. Knows nothing of R: the door calls it twice per
// chunk (count, then fill into R vectors allocated in between), so that no
// memory of the reader is alive while R allocates.
//
// The format, line by line:
//   label index:value index:value ... # comment
// label -1, 0 or 1 (also +1, 1.0, -1e0, ...; -1 is read as 0); indices whole
// numbers, strictly increasing within a line, one-based (1 is column 0) or
// zero-based; values finite decimal numbers (a stored 0 is kept: a stored
// value is an active feature). Tokens are separated by spaces or tabs; `#`
// starts a comment to the end of the line; blank and comment-only lines are
// skipped; a line may end in "\n" or "\r\n", and the last line needs no line
// end. Line numbers count every physical line from 1.

#ifndef ZENDREL_SVMLIGHT_H
#define ZENDREL_SVMLIGHT_H

#include <cstddef>
#include <cstdint>

namespace zendrel {

// The largest index a file may hold: columns are 32-bit R indices, and the
// intercept comes on top of them.
constexpr int64_t kSvmMaxIndex = 2147483646;

enum class SvmStatus { ok, bad_line, no_memory, cannot_read, changed };

// Where fill writes, with the capacities it must stay within. Null p:
// count only (nothing is parsed beyond finding rows and `:`s).
struct SvmOut {
    int* p = nullptr;       // rows + 1 row offsets (p[0] = 0)
    int* j = nullptr;       // the 0-based column of each value
    double* x = nullptr;    // the values
    double* y = nullptr;    // the 0/1 label of each row
    int64_t max_rows = 0;   // the lengths of y and of p less one
    int64_t max_values = 0; // the lengths of j and x
};

struct SvmResult {
    SvmStatus status = SvmStatus::ok;
    int64_t rows = 0;        // data rows read
    int64_t values = 0;      // index:value pairs read (counting: `:`s outside comments)
    int64_t bytes = 0;       // bytes consumed, through the line end of the last line read
    int64_t lines = 0;       // physical lines consumed, blank and comment lines included
    int64_t max_index = -1;  // filling: the largest index read, as written in the file
    int64_t bad_line = 0;    // bad_line: its number, first_line + its place
    char message[200] = {};  // bad_line, cannot_read: what was wrong
};

// Bytes to read: fills buf[0 .. n) and returns how many it wrote, 0 at the
// end; -1 when reading failed.
struct SvmBytes {
    int64_t (*read)(void* context, char* buf, int64_t n) = nullptr;
    void* context = nullptr;
};

// Reads data rows from `in` until max_rows of them have been read or the
// input ends; blank and comment lines after the last row read are left
// unread, so that the next call starts where this one stopped. Counting
// (out.p null) finds the rows and an upper bound on the values that is
// exact for every line that fill accepts; filling parses and checks every
// row, with indices zero-based or not, and stops at the first malformed
// line (status bad_line, with its number and what was wrong), or with
// `changed` when the rows hold more than out's capacities. `first_line` is
// the number of lines before the input's first byte.
SvmResult svmlight_read(SvmBytes in, bool zero_based, int64_t max_rows, int64_t first_line,
                        const SvmOut& out);

// Whether any index:value pair of the input has index 0 (however written:
// 0, 00): how a file whose numbering is not given is read as zero-based.
// A quick scan that checks nothing else. -1 when reading failed or memory
// could not be had.
int svmlight_has_zero_index(SvmBytes in);

// svmlight_read and svmlight_has_zero_index on the file at `path`, from
// byte `offset` (the first has status cannot_read, with the reason, when
// the file cannot be opened or read).
SvmResult svmlight_read_file(const char* path, int64_t offset, bool zero_based, int64_t max_rows,
                             int64_t first_line, const SvmOut& out);
int svmlight_file_has_zero_index(const char* path);

}  // namespace zendrel

#endif
