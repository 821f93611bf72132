/*
 * Serves a file's content through pull callbacks: the caller takes a function and context pair
 * from FileBytes::bytes() and calls it until it returns 0 or -1. A read passes through
 * read_limited(), which checks line lengths, to read_content(), which takes plain bytes from
 * read_raw() or decompressed ones from Gunzip; Gunzip in turn pulls its compressed input from
 * read_raw(). The contexts are raw pointers, so the FileBytes or Gunzip must outlive the pairs it
 * gave out. After a decompression or line-limit failure, later reads fail as well.
 */
#include "file_bytes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <zlib.h>

namespace zendrel {

// Kept on the heap so that its address is fixed: bytes() hands that address out as the read
// context.
struct Gunzip::State {
    z_stream zs{};
    SvmBytes raw;
    bool raw_end = false;
    bool in_member = false;  // some of a member read, and not its end
    int64_t members = 0;     // whole members read
    // Includes the bytes still waiting in `in`, which raw_used() subtracts.
    int64_t raw_read = 0;
    FileFault fault = FileFault::none;
    // Doubles as the failed flag: once it holds text, read() returns -1 at once.
    char error[160] = {};
    unsigned char in[1 << 16];
};

Gunzip::Gunzip(SvmBytes raw) : state_(new (std::nothrow) State) {
    if (!state_) return;
    state_->raw = raw;
    // 16 + MAX_WBITS: gzip headers and trailers only, not raw zlib streams.
    if (inflateInit2(&state_->zs, 16 + MAX_WBITS) != Z_OK) {
        // A failed init leaves no zlib state to end, so only the State is freed; the null pointer
        // makes ok() false and keeps the destructor away from inflateEnd().
        delete state_;
        state_ = nullptr;
    }
}

Gunzip::~Gunzip() {
    if (!state_) return;
    inflateEnd(&state_->zs);
    delete state_;
}

SvmBytes Gunzip::bytes() { return SvmBytes{read, state_}; }

// Alternates between refilling `in` from raw and inflating into buf, until buf is full or the
// input ends between members. At the end it returns fewer than n bytes, then 0. A failure returns
// -1 even if this call has already written some bytes to buf.
int64_t Gunzip::read(void* context, char* buf, int64_t n) {
    // bytes() passes on a null state when the constructor could not set one up.
    if (!context) return -1;
    auto& s = *static_cast<Gunzip::State*>(context);
    if (s.error[0]) return -1;
    // avail_out is an unsigned int, so a larger request is answered with a short read.
    if (n > INT_MAX) n = INT_MAX;
    s.zs.next_out = reinterpret_cast<Bytef*>(buf);
    s.zs.avail_out = static_cast<uInt>(n);
    while (s.zs.avail_out > 0) {
        if (s.zs.avail_in == 0) {
            if (s.raw_end) {
                // The input may end between members, but inside one it means that data is lacking.
                if (s.in_member) {
                    s.fault = FileFault::gzip_cut;
                    std::snprintf(s.error, sizeof s.error,
                                  "the gzip data ends early (the file is cut short)");
                    return -1;
                }
                break;
            }
            const int64_t got = s.raw.read(s.raw.context, reinterpret_cast<char*>(s.in), sizeof s.in);
            if (got < 0) {
                s.fault = FileFault::read_failed;
                std::snprintf(s.error, sizeof s.error, "reading the file failed");
                return -1;
            }
            // Only an empty read marks the end, not a short one. The loop then goes round to test
            // raw_end before next_in is looked at.
            s.raw_end = got == 0;
            s.raw_read += got;
            s.zs.next_in = s.in;
            s.zs.avail_in = static_cast<uInt>(got);
            continue;
        }
        // After a whole member, what follows must start another one (1f 8b);
        // anything else is trailing bytes, not a corrupt member. A lone 1f
        // at the end of the input goes to zlib, which finds the member cut.
        if (!s.in_member && s.members > 0 &&
            (s.zs.next_in[0] != 0x1f || (s.zs.avail_in > 1 && s.zs.next_in[1] != 0x8b))) {
            s.fault = FileFault::gzip_trailing;
            std::snprintf(s.error, sizeof s.error,
                          "bytes that are not gzip data follow the gzip data (at byte %lld of "
                          "the file)",
                          static_cast<long long>(s.raw_read - s.zs.avail_in));
            return -1;
        }
        s.in_member = true;
        const int r = inflate(&s.zs, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            // Another member may follow.
            inflateReset(&s.zs);
            // inflateReset() leaves next_in and avail_in alone, so the rest of the buffer is read
            // as the next member.
            s.in_member = false;
            ++s.members;
            continue;
        }
        // Z_BUF_ERROR says that no progress was possible, which is no failure when the output is
        // full.
        if (r != Z_OK && !(r == Z_BUF_ERROR && s.zs.avail_out == 0)) {
            s.fault = r == Z_MEM_ERROR ? FileFault::no_memory : FileFault::gzip_corrupt;
            std::snprintf(s.error, sizeof s.error, "the gzip data is corrupt (%s)",
                          s.zs.msg ? s.zs.msg : "zlib could not inflate it");
            return -1;
        }
    }
    return n - s.zs.avail_out;
}

// With 65536 bytes read and 1000 of them still in the buffer, 64536 are used.
int64_t Gunzip::raw_used() const { return state_ ? state_->raw_read - state_->zs.avail_in : 0; }

FileFault Gunzip::fault() const { return state_ ? state_->fault : FileFault::no_memory; }

const char* Gunzip::error() const { return state_ ? state_->error : "not enough memory for zlib"; }

// Looks at the first two bytes to choose between plain and gzip, then seeks back so that the
// reader gets them too. A file shorter than two bytes is plain, and an input that cannot seek is
// refused as cannot_open. A negative max_line becomes 0.
FileBytes::FileBytes(const char* path, int64_t max_line)
    : file_(std::fopen(path, "rb")), max_line_(max_line > 0 ? max_line : 0) {
    if (!file_) {
        fault_ = FileFault::cannot_open;
        std::snprintf(error_, sizeof error_, "cannot open the file: %s", std::strerror(errno));
        return;
    }
    struct stat st;
    if (fstat(fileno(file_), &st) == 0) size_ = static_cast<int64_t>(st.st_size);
    unsigned char magic[2] = {0, 0};
    const size_t got = std::fread(magic, 1, 2, file_);
    gzip_ = got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    if (fseeko(file_, 0, SEEK_SET) != 0) {
        fault_ = FileFault::cannot_open;
        std::snprintf(error_, sizeof error_, "cannot open the file: %s", std::strerror(errno));
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    if (gzip_) {
        gunzip_ = new (std::nothrow) Gunzip(SvmBytes{read_raw, this});
        if (!gunzip_ || !gunzip_->ok()) {
            fault_ = FileFault::no_memory;
            std::snprintf(error_, sizeof error_, "not enough memory to decompress the file");
        }
    }
}

FileBytes::~FileBytes() {
    delete gunzip_;
    if (file_) std::fclose(file_);
}

// Bytes delivered before an error are still returned. The stream's error flag stays set, so a
// later call that gets nothing reports the failure.
int64_t FileBytes::read_raw(void* context, char* buf, int64_t n) {
    auto& f = *static_cast<FileBytes*>(context);
    const size_t got = std::fread(buf, 1, static_cast<size_t>(n), f.file_);
    if (got == 0 && std::ferror(f.file_)) {
        f.fault_ = FileFault::read_failed;
        std::snprintf(f.error_, sizeof f.error_, "reading the file failed: %s",
                      std::strerror(errno));
        return -1;
    }
    f.raw_read_ += static_cast<int64_t>(got);
    return static_cast<int64_t>(got);
}

int64_t FileBytes::read_content(char* buf, int64_t n) {
    if (!gzip_) return read_raw(this, buf, n);
    const SvmBytes in = gunzip_->bytes();
    return in.read(in.context, buf, n);
}

// The content with the line limit: the bytes handed out are scanned for
// line ends, so the length of the line under way is known after each read.
int64_t FileBytes::read_limited(void* context, char* buf, int64_t n) {
    auto& f = *static_cast<FileBytes*>(context);
    if (f.fault_ == FileFault::line_too_long) return -1;
    const int64_t got = f.read_content(buf, n);
    if (got <= 0 || f.max_line_ == 0) return got;
    const char* p = buf;
    const char* end = buf + got;
    for (;;) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
        const int64_t len = (nl ? static_cast<const char*>(nl) : end) - p;
        // With max_line_ 5, a read of "abc" leaves line_bytes_ at 3; if "defg\n" comes next, 3 + 4
        // = 7 fails. The "\n" is not counted, so a line of exactly 5 bytes passes.
        if (f.line_bytes_ + len > f.max_line_) {
            f.fault_ = FileFault::line_too_long;
            if (f.line_ > 0)
                std::snprintf(f.error_, sizeof f.error_, "line %lld is longer than %lld bytes",
                              static_cast<long long>(f.line_),
                              static_cast<long long>(f.max_line_));
            else
                std::snprintf(f.error_, sizeof f.error_, "a line is longer than %lld bytes",
                              static_cast<long long>(f.max_line_));
            return -1;
        }
        if (!nl) {
            f.line_bytes_ += len;
            return got;
        }
        f.line_bytes_ = 0;
        // 0 means that skip() lost the number, and it must stay 0.
        if (f.line_ > 0) ++f.line_;
        p = static_cast<const char*>(nl) + 1;
    }
}

SvmBytes FileBytes::bytes() { return SvmBytes{read_limited, this}; }

// A plain file seeks to n from its start, while gzip reads and drops n bytes from where it stands,
// so the two agree only before the first read. Running out of gzip content early still returns
// true.
bool FileBytes::skip(int64_t n) {
    if (!gzip_) {
        if (fseeko(file_, static_cast<off_t>(n), SEEK_SET) != 0) {
            std::snprintf(error_, sizeof error_, "cannot open the file: %s", std::strerror(errno));
            return false;
        }
        raw_read_ = n;
        // The line count does not survive a seek: errors then say "a line".
        line_bytes_ = 0;
        line_ = n > 0 ? 0 : 1;
        return true;
    }
    char buf[1 << 12];
    const SvmBytes in = bytes();
    while (n > 0) {
        const int64_t got = in.read(in.context, buf, n < int64_t{sizeof buf} ? n : sizeof buf);
        if (got <= 0) return got == 0;
        n -= got;
    }
    return true;
}

int64_t FileBytes::used() const { return gzip_ ? gunzip_->raw_used() : raw_read_; }

FileFault FileBytes::fault() const {
    if (fault_ != FileFault::none || !gzip_ || !gunzip_) return fault_;
    return gunzip_->fault();
}

// error_ goes first because read_raw() puts the system's reason there, while Gunzip only knows
// that its read failed.
const char* FileBytes::error() const {
    if (error_[0] || !gzip_ || !gunzip_) return error_;
    return gunzip_->error();
}

FileFault file_fault(const char* path, int64_t max_line, char* message, size_t size) {
    FileBytes file(path, max_line);
    // snprintf accepts a size of 0, but this direct write needs the test.
    if (size > 0) message[0] = '\0';
    if (file.ok()) {
        const SvmBytes in = file.bytes();
        char* buf = static_cast<char*>(std::malloc(1 << 16));
        if (!buf) {
            std::snprintf(message, size, "not enough memory to read the file");
            return FileFault::no_memory;
        }
        int64_t got;
        // The content is dropped: a cut member or a long line shows only when the read reaches it.
        while ((got = in.read(in.context, buf, 1 << 16)) > 0) {}
        std::free(buf);
        if (got == 0) return FileFault::none;
    }
    std::snprintf(message, size, "%s", file.error());
    return file.fault() == FileFault::none ? FileFault::read_failed : file.fault();
}

}  // namespace zendrel
