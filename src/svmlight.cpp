#include "svmlight.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zendrel {
namespace {

// The input cut into lines, through one buffer that grows only when a line
// is longer than it: memory stays bounded by the longest line, not the file.
class Lines {
  public:
    explicit Lines(SvmBytes in) : in_(in) {}
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    ~Lines() { std::free(buf_); }

    // The next line in [*b, *e), its line end ("\n" or "\r\n") left out, and
    // in *used the bytes it took with its line end. Returns 1 for a line, 0
    // at the end of the input, -1 when reading failed, -2 without memory.
    int next(const char** b, const char** e, int64_t* used) {
        for (;;) {
            const char* start = buf_ + begin_;
            const void* nl = begin_ < end_ ? std::memchr(start, '\n', end_ - begin_) : nullptr;
            if (nl || (eof_ && begin_ < end_)) {
                const char* stop = nl ? static_cast<const char*>(nl) : buf_ + end_;
                *used = (stop - start) + (nl ? 1 : 0);
                begin_ += *used;
                if (stop > start && stop[-1] == '\r') --stop;
                *b = start;
                *e = stop;
                return 1;
            }
            if (eof_) return 0;
            if (begin_ > 0) {
                std::memmove(buf_, buf_ + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            if (end_ == cap_) {
                const int64_t cap = cap_ ? 2 * cap_ : int64_t{1} << 20;
                char* grown = static_cast<char*>(std::realloc(buf_, cap));
                if (!grown) return -2;
                buf_ = grown;
                cap_ = cap;
            }
            const int64_t got = in_.read(in_.context, buf_ + end_, cap_ - end_);
            if (got < 0) return -1;
            if (got == 0) eof_ = true;
            end_ += got;
        }
    }

  private:
    SvmBytes in_;
    char* buf_ = nullptr;
    int64_t cap_ = 0, begin_ = 0, end_ = 0;
    bool eof_ = false;
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

const char* skip_space(const char* p, const char* e) {
    while (p < e && is_space(*p)) ++p;
    return p;
}

const char* token_end(const char* p, const char* e) {
    while (p < e && !is_space(*p)) ++p;
    return p;
}

// The line without its comment.
const char* comment_start(const char* b, const char* e) {
    const void* hash = std::memchr(b, '#', e - b);
    return hash ? static_cast<const char*>(hash) : e;
}

// A decimal number filling [b, e) exactly, a leading '+' allowed; false
// when it is not one. Locale-free, unlike strtod.
bool parse_double(const char* b, const char* e, double* v, bool* in_range) {
    if (b < e && *b == '+' && e - b > 1 && b[1] != '-') ++b;
    const auto r = std::from_chars(b, e, *v);
    *in_range = r.ec != std::errc::result_out_of_range;
    return r.ptr == e && (r.ec == std::errc() || r.ec == std::errc::result_out_of_range);
}

// Writes "what `token`" into msg, the token cut to 40 bytes.
void say(char* msg, size_t size, const char* what, const char* b, const char* e,
         const char* after = "") {
    const int n = e - b > 40 ? 40 : static_cast<int>(e - b);
    std::snprintf(msg, size, "%s `%.*s%s`%s", what, n, b, e - b > 40 ? "..." : "", after);
}

// Parses a data line [b, e) (comment already cut, not blank) into row `row`
// of out, its values from out.p[row]. Returns false with msg set when the
// line is malformed.
bool parse_row(const char* b, const char* e, bool zero_based, const SvmOut& out, int64_t row,
               int64_t* max_index, bool* full, char* msg, size_t size) {
    const char* p = skip_space(b, e);
    const char* t = token_end(p, e);
    if (std::memchr(p, ':', t - p)) {
        say(msg, size, "missing label: the line starts with the pair", p, t);
        return false;
    }
    double label;
    bool in_range;
    if (!parse_double(p, t, &label, &in_range) || !(label == 1 || label == 0 || label == -1)) {
        say(msg, size, "bad label", p, t, ": labels must be -1, 0 or 1");
        return false;
    }
    out.y[row] = label == 1 ? 1.0 : 0.0;
    int64_t k = out.p[row];
    int64_t prev = -1;
    for (p = skip_space(t, e); p < e; p = skip_space(t, e)) {
        t = token_end(p, e);
        const char* colon = static_cast<const char*>(std::memchr(p, ':', t - p));
        if (!colon) {
            say(msg, size, "the token", p, t, " is not an index:value pair");
            return false;
        }
        int64_t index = 0;
        if (colon == p) {
            say(msg, size, "missing index in", p, t);
            return false;
        }
        for (const char* c = p; c < colon; ++c) {
            if (*c < '0' || *c > '9') {
                say(msg, size, "the index", p, colon, " is not a whole number >= 0");
                return false;
            }
            index = index * 10 + (*c - '0');
            if (index > kSvmMaxIndex) {
                say(msg, size, "the index", p, colon, " is beyond 2^31 - 2");
                return false;
            }
        }
        if (index == 0 && !zero_based) {
            std::snprintf(msg, size, "index 0 in a one-based file");
            return false;
        }
        const int64_t column = zero_based ? index : index - 1;
        if (column <= prev) {
            std::snprintf(msg, size, "indices not increasing: %lld after %lld",
                          static_cast<long long>(index),
                          static_cast<long long>(zero_based ? prev : prev + 1));
            return false;
        }
        prev = column;
        double value;
        if (colon + 1 == t) {
            say(msg, size, "missing value in", p, t);
            return false;
        }
        if (!parse_double(colon + 1, t, &value, &in_range)) {
            say(msg, size, "the value", colon + 1, t, " is not a number");
            return false;
        }
        if (!in_range || !std::isfinite(value)) {
            say(msg, size, "the value", colon + 1, t, " is not finite (NaN, Inf or too large)");
            return false;
        }
        if (k == out.max_values) {
            *full = true;
            return false;
        }
        out.j[k] = static_cast<int>(column);
        out.x[k] = value;
        ++k;
        if (index > *max_index) *max_index = index;
    }
    out.p[row + 1] = static_cast<int>(k);
    return true;
}

int64_t read_file(void* context, char* buf, int64_t n) {
    std::FILE* f = static_cast<std::FILE*>(context);
    const size_t got = std::fread(buf, 1, static_cast<size_t>(n), f);
    if (got == 0 && std::ferror(f)) return -1;
    return static_cast<int64_t>(got);
}

// The file, opened and placed at offset, closed when the call ends.
class File {
  public:
    File(const char* path, int64_t offset) : f_(std::fopen(path, "rb")) {
        if (f_ && offset > 0 && fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0) {
            const int saved = errno;
            std::fclose(f_);
            f_ = nullptr;
            errno = saved;
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (f_) std::fclose(f_);
    }
    std::FILE* get() const { return f_; }

  private:
    std::FILE* f_;
};

}  // namespace

SvmResult svmlight_read(SvmBytes in, bool zero_based, int64_t max_rows, int64_t first_line,
                        const SvmOut& out) {
    SvmResult res;
    Lines lines(in);
    const bool fill = out.p != nullptr;
    if (fill) out.p[0] = 0;
    while (res.rows < max_rows) {
        const char* b;
        const char* e;
        int64_t used;
        const int got = lines.next(&b, &e, &used);
        if (got == 0) break;
        if (got < 0) {
            res.status = got == -1 ? SvmStatus::cannot_read : SvmStatus::no_memory;
            if (got == -1) std::snprintf(res.message, sizeof res.message, "reading failed");
            return res;
        }
        res.bytes += used;
        ++res.lines;
        e = comment_start(b, e);
        if (skip_space(b, e) == e) continue;
        if (!fill) {
            for (const char* c = b; c < e; ++c) res.values += *c == ':';
            ++res.rows;
            continue;
        }
        if (res.rows == out.max_rows) {
            res.status = SvmStatus::changed;
            return res;
        }
        bool full = false;
        if (!parse_row(b, e, zero_based, out, res.rows, &res.max_index, &full, res.message,
                       sizeof res.message)) {
            res.status = full ? SvmStatus::changed : SvmStatus::bad_line;
            res.bad_line = first_line + res.lines;
            return res;
        }
        res.values = out.p[res.rows + 1];
        ++res.rows;
    }
    return res;
}

int svmlight_has_zero_index(SvmBytes in) {
    Lines lines(in);
    for (;;) {
        const char* b;
        const char* e;
        int64_t used;
        const int got = lines.next(&b, &e, &used);
        if (got == 0) return 0;
        if (got < 0) return -1;
        e = comment_start(b, e);
        // The label first, then the pairs.
        const char* p = token_end(skip_space(b, e), e);
        for (p = skip_space(p, e); p < e; p = skip_space(p, e)) {
            const char* t = token_end(p, e);
            const char* c = p;
            while (c < t && *c == '0') ++c;
            if (c > p && c < t && *c == ':') return 1;
            p = t;
        }
    }
}

SvmResult svmlight_read_file(const char* path, int64_t offset, bool zero_based, int64_t max_rows,
                             int64_t first_line, const SvmOut& out) {
    File file(path, offset);
    if (!file.get()) {
        SvmResult res;
        res.status = SvmStatus::cannot_read;
        std::snprintf(res.message, sizeof res.message, "cannot open the file: %s",
                      std::strerror(errno));
        return res;
    }
    SvmResult res = svmlight_read(SvmBytes{read_file, file.get()}, zero_based, max_rows,
                                  first_line, out);
    if (res.status == SvmStatus::cannot_read)
        std::snprintf(res.message, sizeof res.message, "reading the file failed: %s",
                      std::strerror(errno));
    return res;
}

int svmlight_file_has_zero_index(const char* path) {
    File file(path, 0);
    if (!file.get()) return -1;
    return svmlight_has_zero_index(SvmBytes{read_file, file.get()});
}

}  // namespace zendrel
