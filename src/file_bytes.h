// A file's bytes for the svmlight reader, plain or gzip-compressed: a file
// whose first two bytes are 1f 8b (gzip's magic) is decompressed through
// zlib, whatever its name; any other file is read as it is. Knows nothing
// of R.

#ifndef ZENDREL_FILE_BYTES_H
#define ZENDREL_FILE_BYTES_H

#include <cstdint>
#include <cstdio>

#include "svmlight.h"

namespace zendrel {

// gzip data (one member or several, one after the other, as `cat a.gz b.gz`
// makes) read from `raw` and given out decompressed through bytes(). A
// read fails (-1) on data that is not gzip, is corrupt or ends inside a
// member; error() then says which.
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
    const char* error() const;

  private:
    struct State;
    static int64_t read(void* context, char* buf, int64_t n);
    State* state_;
};

// The bytes of the file at `path`, from its first one: decompressed for
// gzip, as they are otherwise.
class FileBytes {
  public:
    explicit FileBytes(const char* path);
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
    // Why opening or the last read failed, as "cannot open the file: ...",
    // "reading the file failed: ..." or what zlib found.
    const char* error() const;

  private:
    static int64_t read_raw(void* context, char* buf, int64_t n);
    std::FILE* file_ = nullptr;
    Gunzip* gunzip_ = nullptr;
    bool gzip_ = false;
    int64_t size_ = 0, raw_read_ = 0;
    char error_[160] = {};
};

}  // namespace zendrel

#endif
