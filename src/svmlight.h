// The streaming reader of svmlight (LIBSVM) text: one chunk of rows at a
// time, from a byte position, into the slots of a compressed-sparse-row
// matrix and its labels. Knows nothing of R: the glue calls it twice per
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

// too_many: a chunk would hold more than 2^31 - 1 values.
enum class SvmStatus { ok, bad_line, no_memory, cannot_read, too_many };

struct SvmResult {
    SvmStatus status = SvmStatus::ok;
    int64_t rows = 0;        // data rows read
    int64_t values = 0;      // index:value pairs read
    int64_t bytes = 0;       // bytes consumed, through the line end of the last line read
    int64_t lines = 0;       // physical lines consumed, blank and comment lines included
    int64_t max_index = -1;  // the largest index read, as written in the file
    int64_t bad_line = 0;    // bad_line: its number, first_line + its place
    char message[200] = {};  // bad_line, cannot_read: what was wrong
};

// Bytes to read: fills buf[0 .. n) and returns how many it wrote, 0 at the
// end; -1 when reading failed.
struct SvmBytes {
    int64_t (*read)(void* context, char* buf, int64_t n) = nullptr;
    void* context = nullptr;
};

// Whether any index:value pair of the input has index 0 (however written:
// 0, 00): how a file whose numbering is not given is read as zero-based.
// A quick scan that checks nothing else. -1 when reading failed or memory
// could not be had.
int svmlight_has_zero_index(SvmBytes in);

// svmlight_has_zero_index on the file at `path`, plain or gzip-compressed
// (file_bytes.h). Lines are read up to max_line bytes (0: file_bytes.h's
// kMaxLineBytes); a longer one fails the read with its line number in the
// reason.
int svmlight_file_has_zero_index(const char* path, int64_t max_line = 0);

// A parsed chunk in the reader's buffers, valid until the next call on the
// reader. res: how the chunk ended (ok: max_rows rows read, or fewer at the
// end of the input, none when it was there already; bad_line: at the first
// malformed line, with its number, counted from the input's first line, and
// what was wrong; too_many; no_memory; cannot_read, with the reason), the
// rows, values, bytes and lines it took (blank and comment lines after its
// last row are left for the next chunk) and its largest index; p (rows +
// 1), j, x (values) and y (rows) the slots of its rows. fraction (the
// threaded reader's alone): how much of the file is read through this
// chunk, in [0, 1]: bytes over the file's size, compressed ones for gzip
// (there zlib's read-ahead makes it a little early); 1 at the end.
struct SvmChunk {
    SvmResult res;
    const int* p = nullptr;
    const int* j = nullptr;
    const double* x = nullptr;
    const double* y = nullptr;
    double fraction = 0;
};

// The parser in the caller's thread: chunks of max_rows (>= 1) data rows of
// `in`, line numbers counted after first_line lines. Null when memory
// cannot be had. The chunks of a file are the threaded reader's, whatever
// its timing.
struct SvmReader;
SvmReader* svmlight_reader_open(SvmBytes in, bool zero_based, int64_t max_rows,
                                int64_t first_line = 0);
// Parses the next chunk. After the end or an error every call gives it again.
const SvmChunk* svmlight_reader_next(SvmReader* r);
void svmlight_reader_close(SvmReader* r);

// The threaded reader: a file read chunk by chunk, each chunk parsed on a
// thread of its own while the caller uses the one before.
struct SvmStream;

// Opens the file at `path` (plain or gzip) and starts parsing its first
// chunk of max_rows (>= 1) rows. Null when the file cannot be opened or
// memory cannot be had, with the reason in message[0 .. size).
SvmStream* svmlight_stream_open(const char* path, bool zero_based, int64_t max_rows, char* message,
                                size_t size, int64_t max_line = 0);

// The next chunk, once its parsing has finished (parsed here if no thread
// could be started). The same chunk until svmlight_stream_next.
const SvmChunk* svmlight_stream_take(SvmStream* s);

// Done with the chunk taken: starts parsing the one after it. After the end
// (a chunk of no rows) or an error, the taken chunk stays: every later take
// gives it again.
void svmlight_stream_next(SvmStream* s);

// Whether the stream was opened by this process: false in a forked child,
// which has the stream's memory but not its thread.
bool svmlight_stream_ours(const SvmStream* s);

// Stops the parsing under way (within a line), waits for its thread and
// frees the stream. Only for a stream of this process.
void svmlight_stream_close(SvmStream* s);

}  // namespace zendrel

#endif
