// A file's bytes for the streaming readers (svmlight and CSV), plain or
// gzip-compressed: a file whose first two bytes are 1f 8b (gzip's magic) is
// decompressed through zlib, whatever its name; any other file is read as
// it is. Knows nothing of R.

#ifndef ZENDREL_FILE_BYTES_H
#define ZENDREL_FILE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "svmlight.h"

namespace zendrel {

// The longest line a reader takes by default, in bytes (64 MiB): what
// bounds a reader's memory when a file holds one huge line.
constexpr int64_t kMaxLineBytes = int64_t{1} << 26;

// Why reading a file failed.
enum class FileFault {
    none,
    cannot_open,   // the file could not be opened
    read_failed,   // the system's read failed
    no_memory,     // no memory for zlib's state
    gzip_cut,      // the gzip data ends inside a member: the file is cut short
    gzip_corrupt,  // zlib found data that is not valid gzip
    gzip_trailing, // bytes that are not gzip data follow the last whole member
    line_too_long  // a line is longer than the reader's limit
};

// gzip data (one member or several, one after the other, as `cat a.gz b.gz`
// makes) read from `raw` and given out decompressed through bytes(). A
// read fails (-1) on data that is not gzip, is corrupt, ends inside a
// member, or is followed by bytes that do not start another member;
// fault() and error() then say which.
class Gunzip {
  public:
    explicit Gunzip(SvmBytes raw);
    ~Gunzip();
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;
    // False when zlib had no memory for its state: nothing can be read.
    bool ok() const { return state_ != nullptr; }
    SvmBytes bytes();
    // Compressed bytes consumed so far.
    int64_t raw_used() const;
    FileFault fault() const;
    const char* error() const;

  private:
    struct State;
    static int64_t read(void* context, char* buf, int64_t n);
    State* state_;
};

// The bytes of the file at `path`, from its first one: decompressed for
// gzip, as they are otherwise. A line (bytes up to a "\n") longer than
// `max_line` bytes makes the read that finds it fail with line_too_long
// (0: no limit), so that a reader growing its buffer to hold a line never
// grows it much past the limit.
class FileBytes {
  public:
    explicit FileBytes(const char* path, int64_t max_line = kMaxLineBytes);
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    // False when the file could not be opened (error() says why).
    bool ok() const { return file_ != nullptr && (!gzip_ || gunzip_->ok()); }
    bool gzip() const { return gzip_; }
    SvmBytes bytes();
    // Skips the first n bytes of the content (decompressed ones for gzip,
    // which reads them). False when that fails.
    bool skip(int64_t n);
    // The file's size, and how much of it has been consumed: bytes handed
    // out for a plain file, compressed bytes taken by zlib for gzip.
    int64_t size() const { return size_; }
    int64_t used() const;
    // Why opening or the last read failed: the kind, and a sentence such as
    // "cannot open the file: ...", "reading the file failed: ...", "the
    // gzip data ends early (the file is cut short)", "the gzip data is
    // corrupt (...)", "bytes that are not gzip data follow the gzip data
    // (at byte N of the file)" or "line N is longer than M bytes".
    FileFault fault() const;
    const char* error() const;

  private:
    static int64_t read_raw(void* context, char* buf, int64_t n);
    static int64_t read_limited(void* context, char* buf, int64_t n);
    int64_t read_content(char* buf, int64_t n);
    std::FILE* file_ = nullptr;
    Gunzip* gunzip_ = nullptr;
    bool gzip_ = false;
    int64_t size_ = 0, raw_read_ = 0;
    // The line limit: bytes of the line under way, and its number.
    int64_t max_line_ = 0, line_bytes_ = 0, line_ = 1;
    FileFault fault_ = FileFault::none;
    char error_[160] = {};
};

// Reads the whole content of the file at `path` as a reader would (gzip
// decompressed, lines up to max_line bytes) and says why it cannot be read:
// FileFault::none when it can, else the fault with its sentence in
// message[0 .. size). What a reader whose scan failed without its reason
// asks to tell the user why.
FileFault file_fault(const char* path, int64_t max_line, char* message, size_t size);

}  // namespace zendrel

#endif
