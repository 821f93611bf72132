#include "file_bytes.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <zlib.h>

namespace zendrel {

struct Gunzip::State {
    z_stream zs{};
    SvmBytes raw;
    bool raw_end = false;
    bool in_member = false;  // some of a member read, and not its end
    int64_t raw_read = 0;
    char error[160] = {};
    unsigned char in[1 << 16];
};

Gunzip::Gunzip(SvmBytes raw) : state_(new (std::nothrow) State) {
    if (!state_) return;
    state_->raw = raw;
    // 16 + MAX_WBITS: gzip headers and trailers only, not raw zlib streams.
    if (inflateInit2(&state_->zs, 16 + MAX_WBITS) != Z_OK) {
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

int64_t Gunzip::read(void* context, char* buf, int64_t n) {
    if (!context) return -1;
    auto& s = *static_cast<Gunzip::State*>(context);
    if (s.error[0]) return -1;
    if (n > INT_MAX) n = INT_MAX;
    s.zs.next_out = reinterpret_cast<Bytef*>(buf);
    s.zs.avail_out = static_cast<uInt>(n);
    while (s.zs.avail_out > 0) {
        if (s.zs.avail_in == 0) {
            if (s.raw_end) {
                if (s.in_member) {
                    std::snprintf(s.error, sizeof s.error,
                                  "the gzip data ends early (the file is cut short)");
                    return -1;
                }
                break;
            }
            const int64_t got = s.raw.read(s.raw.context, reinterpret_cast<char*>(s.in), sizeof s.in);
            if (got < 0) {
                std::snprintf(s.error, sizeof s.error, "reading the file failed");
                return -1;
            }
            s.raw_end = got == 0;
            s.raw_read += got;
            s.zs.next_in = s.in;
            s.zs.avail_in = static_cast<uInt>(got);
            continue;
        }
        s.in_member = true;
        const int r = inflate(&s.zs, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            // Another member may follow.
            inflateReset(&s.zs);
            s.in_member = false;
            continue;
        }
        if (r != Z_OK) {
            std::snprintf(s.error, sizeof s.error, "the gzip data is corrupt (%s)",
                          s.zs.msg ? s.zs.msg : "zlib could not inflate it");
            return -1;
        }
    }
    return n - s.zs.avail_out;
}

int64_t Gunzip::raw_used() const { return state_ ? state_->raw_read - state_->zs.avail_in : 0; }

const char* Gunzip::error() const { return state_ ? state_->error : "not enough memory for zlib"; }

FileBytes::FileBytes(const char* path) : file_(std::fopen(path, "rb")) {
    if (!file_) {
        std::snprintf(error_, sizeof error_, "cannot open the file: %s", std::strerror(errno));
        return;
    }
    struct stat st;
    if (fstat(fileno(file_), &st) == 0) size_ = static_cast<int64_t>(st.st_size);
    unsigned char magic[2] = {0, 0};
    const size_t got = std::fread(magic, 1, 2, file_);
    gzip_ = got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    if (fseeko(file_, 0, SEEK_SET) != 0) {
        std::snprintf(error_, sizeof error_, "cannot open the file: %s", std::strerror(errno));
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    if (gzip_) {
        gunzip_ = new (std::nothrow) Gunzip(SvmBytes{read_raw, this});
        if (!gunzip_ || !gunzip_->ok())
            std::snprintf(error_, sizeof error_, "not enough memory to decompress the file");
    }
}

FileBytes::~FileBytes() {
    delete gunzip_;
    if (file_) std::fclose(file_);
}

int64_t FileBytes::read_raw(void* context, char* buf, int64_t n) {
    auto& f = *static_cast<FileBytes*>(context);
    const size_t got = std::fread(buf, 1, static_cast<size_t>(n), f.file_);
    if (got == 0 && std::ferror(f.file_)) {
        std::snprintf(f.error_, sizeof f.error_, "reading the file failed: %s",
                      std::strerror(errno));
        return -1;
    }
    f.raw_read_ += static_cast<int64_t>(got);
    return static_cast<int64_t>(got);
}

SvmBytes FileBytes::bytes() { return gzip_ ? gunzip_->bytes() : SvmBytes{read_raw, this}; }

bool FileBytes::skip(int64_t n) {
    if (!gzip_) {
        if (fseeko(file_, static_cast<off_t>(n), SEEK_SET) != 0) {
            std::snprintf(error_, sizeof error_, "cannot open the file: %s", std::strerror(errno));
            return false;
        }
        raw_read_ = n;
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

const char* FileBytes::error() const {
    if (error_[0] || !gzip_ || !gunzip_) return error_;
    return gunzip_->error();
}

}  // namespace zendrel
