// The streaming reader of delimited text (CSV): the file cut into records,
// a chunk of records at a time, on a thread of its own while the caller
// parses and trains on the chunk before. It does not split fields: a chunk
// is the text of whole records, for a field parser (readr, in the package)
// to read with the types fixed once. Knows nothing of R.
//
// A record ends at a line end ("\n"; "\r\n" ends in "\n" too) outside
// quotes: a quoted field may hold line breaks, and the quote character
// inside a quoted field is written twice (the doubling toggles the quote
// state twice, so it needs no rule of its own). With `escape_backslash`, a
// backslash takes the byte after it literally. A record holding a NUL byte,
// a record longer than max_line bytes, and a quote left open at the end of
// the file are errors naming the line. Lines count every physical line
// from 1, the header's included.

#ifndef ZENDREL_CSV_H
#define ZENDREL_CSV_H

#include <cstddef>
#include <cstdint>

#include "file_bytes.h"

namespace zendrel {

struct CsvOptions {
    char quote = '"';                      // '\0': no quoting
    bool escape_backslash = false;
    int64_t max_line = kMaxLineBytes;      // the longest record, in bytes (> 0)
    // Null, or a path prefix: each chunk's text is then also written, on the
    // reader's thread, to the file spill + "1" or spill + "2" (in turn), so
    // that a field parser that reads files by mapping them reads it there
    // without a copy made on the caller's thread.
    const char* spill = nullptr;
    // Level columns: with nlevel > 0, the reader's thread also splits the
    // records into ncol fields at `delim` and gives the fields of columns
    // level_cols[0 .. nlevel) (zero-based, increasing) as codes into the
    // chunk's distinct values of each, for a caller that makes one string
    // per distinct value. Only plain chunks are split (see CsvChunk::levels).
    char delim = ',';
    int64_t ncol = 0;
    const int* level_cols = nullptr;
    int64_t nlevel = 0;
};

// cannot_read: the file cannot be opened or read, its gzip data is cut,
// corrupt or followed by other bytes, or a spill file cannot be written (the
// message says which); bad_record: a NUL byte, a record too long or a quote
// left open (bad_line and message say where and what); no_memory: a chunk's
// buffer could not grow; too_large: a chunk's text holds 2^31 - 1 bytes or more.
enum class CsvStatus { ok, cannot_read, bad_record, no_memory, too_large };

// A chunk of records in the stream's buffer, valid until the next call on
// the stream. text[0 .. bytes): the records, each ended by "\n" (the last
// record of a file without a final line end is given one). lines: the
// physical lines the chunk took; first_line: the lines before it. rows:
// the records that are not blank ("" or "\r"), which a field parser reads
// as rows. When a record spans several lines (a quoted line break) or a
// blank record comes before a row, row_line[k] is the line on which row k
// starts; otherwise row_line is null and row k starts on line
// first_line + 1 + k.
// file: with a spill prefix, the file holding text[0 .. bytes), as it is
// until csv_stream_next is called on the chunk after this one; else null.
// fraction: how much of the file is read through this chunk, in [0, 1]
// (bytes over the file's size, compressed ones for gzip); 1 at the end.
struct CsvChunk {
    CsvStatus status = CsvStatus::ok;
    const char* text = nullptr;
    int64_t bytes = 0;
    int64_t records = 0;
    int64_t rows = 0;
    int64_t first_line = 0;
    int64_t lines = 0;
    const int64_t* row_line = nullptr;
    const char* file = nullptr;
    // levels: whether the level columns were split. Only when every record
    // is plain: ncol fields, no quote, backslash, "\r" or byte outside
    // printable ASCII (0x20 .. 0x7e), and every field of a level column
    // either "" or "NA" (missing, code -1) or without a space at either end;
    // such a field reads as the same string whatever the field parser's
    // rules of quotes, trimming and encoding. Then codes[m * rows + k] is
    // row k's value of level column m: -1, or the index j of its text
    // level_text[start[first[m] + j] ..) of length[first[m] + j] bytes;
    // first has nlevel + 1 entries. A split chunk's spill file holds, for each row,
    // its other fields only, joined by the delimiter, each row ended by
    // "\n" (a chunk whose other fields of a row are all blank is not split,
    // so each row stays a line that is not blank).
    bool levels = false;
    int64_t nlevel = 0;
    const int32_t* codes = nullptr;
    const int64_t* level_first = nullptr;
    const char* level_text = nullptr;
    const int64_t* level_start = nullptr;
    const int32_t* level_length = nullptr;
    int64_t bad_line = 0;
    double fraction = 0;
    char message[200] = {};
};

struct CsvStream;

// Opens the file at `path` (plain or gzip), passes over its first `skip`
// records (the header) and starts reading the first chunk of max_rows (>=
// 1) records on a thread. Null when the file cannot be opened or memory
// cannot be had, with the reason in message[0 .. size).
CsvStream* csv_stream_open(const char* path, const CsvOptions& opts, int64_t skip,
                           int64_t max_rows, char* message, size_t size);

// The next chunk, once it is read (read here if no thread could be
// started). The same chunk until csv_stream_next.
const CsvChunk* csv_stream_take(CsvStream* s);

// Done with the chunk taken: starts reading the one after it. After the end
// (a chunk of no records) or an error the taken chunk stays: every later
// take gives it again.
void csv_stream_next(CsvStream* s);

// Whether the stream was opened by this process: false in a forked child,
// which has the stream's memory but not its thread.
bool csv_stream_ours(const CsvStream* s);

// Stops the reading under way, waits for its thread and frees the stream.
// Only for a stream of this process.
void csv_stream_close(CsvStream* s);

}  // namespace zendrel

#endif
