#include "svmlight.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "file_bytes.h"
#include "read_ahead.h"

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

// Where a row is written, with the capacities it must stay within.
struct SvmOut {
    int* p = nullptr;       // rows + 1 row offsets (p[0] = 0)
    int* j = nullptr;       // the 0-based column of each value
    double* x = nullptr;    // the values
    double* y = nullptr;    // the 0/1 label of each row
    int64_t max_rows = 0;   // the lengths of y and of p less one
    int64_t max_values = 0; // the lengths of j and x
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

// Whether a decimal number [b, e) that from_chars found out of range is
// below 1 in magnitude (it underflows; otherwise it overflows): the power
// of ten of its first non-zero digit is negative.
bool below_one(const char* b, const char* e) {
    if (b < e && (*b == '-' || *b == '+')) ++b;
    int64_t order = 0;
    bool seen = false, point = false;
    for (; b < e && *b != 'e' && *b != 'E'; ++b) {
        if (*b == '.') {
            point = true;
        } else if (!seen && *b == '0') {
            if (point) --order;
        } else if (!seen) {
            seen = true;
            if (point) --order;
        } else if (!point) {
            ++order;
        }
    }
    int64_t exp10 = 0;
    bool negative = false;
    if (b < e) ++b;
    if (b < e && (*b == '-' || *b == '+')) negative = *b++ == '-';
    for (; b < e && exp10 < 100000; ++b) exp10 = exp10 * 10 + (*b - '0');
    return order + (negative ? -exp10 : exp10) < 0;
}

// A decimal number filling [b, e) exactly, a leading '+' allowed; false
// when it is not one. Locale-free, unlike strtod. A number too small for a
// double reads as the zero it rounds to, as strtod reads it; `in_range` is
// false for one too large.
bool parse_double(const char* b, const char* e, double* v, bool* in_range) {
    if (b < e && *b == '+' && e - b > 1 && b[1] != '-') ++b;
    const auto r = std::from_chars(b, e, *v);
    *in_range = r.ec != std::errc::result_out_of_range;
    if (!*in_range && r.ptr == e && below_one(b, e)) {
        *v = *b == '-' ? -0.0 : 0.0;
        *in_range = true;
    }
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

}  // namespace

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

int svmlight_file_has_zero_index(const char* path, int64_t max_line) {
    FileBytes file(path, max_line > 0 ? max_line : kMaxLineBytes);
    if (!file.ok()) return -1;
    return svmlight_has_zero_index(file.bytes());
}

struct SvmReader {
    SvmReader(SvmBytes in, bool zero, int64_t rows, int64_t first_line)
        : lines(in), zero_based(zero), max_rows(rows), lines_before(first_line) {}
    SvmReader(const SvmReader&) = delete;
    SvmReader& operator=(const SvmReader&) = delete;
    ~SvmReader() {
        std::free(p);
        std::free(j);
        std::free(x);
        std::free(y);
    }

    Lines lines;
    const bool zero_based;
    const int64_t max_rows;
    int64_t lines_before = 0, bytes_before = 0;
    // The chunk's slots, grown by realloc (nothing zero-filled): p has
    // room for row_cap + 1 offsets, y for row_cap labels.
    int* p = nullptr;
    int* j = nullptr;
    double* x = nullptr;
    double* y = nullptr;
    int64_t row_cap = 0, value_cap = 0;
    SvmChunk chunk;
    // The last chunk was the end or an error: it is given again.
    bool over = false;
};

namespace {
void parse_chunk(void* stream);
}  // namespace

struct SvmStream {
    SvmStream(const char* path, bool zero, int64_t rows, int64_t max_line)
        : file(path, max_line > 0 ? max_line : kMaxLineBytes),
          reader(file.bytes(), zero, rows, 0),
          ahead(parse_chunk, this) {}
    SvmStream(const SvmStream&) = delete;
    SvmStream& operator=(const SvmStream&) = delete;

    FileBytes file;
    SvmReader reader;
    // Last: its thread stops before the reader and the file go.
    ReadAhead ahead;
};

namespace {

// A capacity of at least `need`, doubling from `cap`.
int64_t doubled(int64_t cap, int64_t need) {
    int64_t c = cap > 1024 ? cap : 1024;
    while (c < need) c *= 2;
    return c;
}

// Room in the reader's buffers for `rows` rows and `values` values. When an
// array cannot grow, the capacities stay what they were (an array grown
// before it just has room to spare).
bool reserve(SvmReader* s, int64_t rows, int64_t values) {
    if (rows > s->row_cap) {
        const int64_t c = doubled(s->row_cap, rows);
        void* y = std::realloc(s->y, static_cast<size_t>(c) * sizeof(double));
        if (!y) return false;
        s->y = static_cast<double*>(y);
        void* p = std::realloc(s->p, static_cast<size_t>(c + 1) * sizeof(int));
        if (!p) return false;
        s->p = static_cast<int*>(p);
        s->row_cap = c;
    }
    if (values > s->value_cap) {
        const int64_t c = doubled(s->value_cap, values);
        void* x = std::realloc(s->x, static_cast<size_t>(c) * sizeof(double));
        if (!x) return false;
        s->x = static_cast<double*>(x);
        void* j = std::realloc(s->j, static_cast<size_t>(c) * sizeof(int));
        if (!j) return false;
        s->j = static_cast<int*>(j);
        s->value_cap = c;
    }
    return true;
}

// The reader's next chunk, parsed in one pass, room made before each line
// for what it can hold; until `stop` is set, when given.
void parse_next(SvmReader* s, const std::atomic<bool>* stop) {
    if (s->over) return;
    SvmResult& res = s->chunk.res;
    res = SvmResult();
    const int64_t first_line = s->lines_before;
    if (!reserve(s, 1, 0)) res.status = SvmStatus::no_memory;
    else s->p[0] = 0;
    while (res.status == SvmStatus::ok && res.rows < s->max_rows &&
           !(stop && stop->load(std::memory_order_relaxed))) {
        const char* b;
        const char* e;
        int64_t used;
        const int got = s->lines.next(&b, &e, &used);
        if (got == 0) break;
        if (got < 0) {
            res.status = got == -1 ? SvmStatus::cannot_read : SvmStatus::no_memory;
            if (got == -1) std::snprintf(res.message, sizeof res.message, "reading failed");
            break;
        }
        res.bytes += used;
        ++res.lines;
        e = comment_start(b, e);
        if (skip_space(b, e) == e) continue;
        // A pair takes 3 bytes and a space at least, so a line of n bytes
        // holds fewer than n / 3 + 1 of them.
        const int64_t k = s->p[res.rows];
        const int64_t room = k + (e - b) / 3 + 1;
        if (!reserve(s, res.rows + 1, room < INT_MAX ? room : INT_MAX)) {
            res.status = SvmStatus::no_memory;
            break;
        }
        SvmOut out;
        out.p = s->p;
        out.j = s->j;
        out.x = s->x;
        out.y = s->y;
        out.max_rows = s->row_cap;
        out.max_values = s->value_cap < INT_MAX ? s->value_cap : INT_MAX;
        bool full = false;
        if (!parse_row(b, e, s->zero_based, out, res.rows, &res.max_index, &full, res.message,
                       sizeof res.message)) {
            res.status = full ? SvmStatus::too_many : SvmStatus::bad_line;
            if (!full) res.bad_line = first_line + res.lines;
            break;
        }
        res.values = s->p[res.rows + 1];
        ++res.rows;
    }
    s->lines_before += res.lines;
    s->bytes_before += res.bytes;
    SvmChunk& c = s->chunk;
    c.p = s->p;
    c.j = s->j;
    c.x = s->x;
    c.y = s->y;
    s->over = res.status != SvmStatus::ok || res.rows == 0;
}

// The stream's next chunk, and how much of the file is read through it.
void parse_chunk(void* stream) {
    auto* s = static_cast<SvmStream*>(stream);
    parse_next(&s->reader, s->ahead.stop_flag());
    SvmChunk& c = s->reader.chunk;
    const SvmResult& res = c.res;
    if (res.status == SvmStatus::cannot_read)
        std::snprintf(c.res.message, sizeof c.res.message, "%s", s->file.error());
    const int64_t size = s->file.size();
    const int64_t done = s->file.gzip() ? s->file.used() : s->reader.bytes_before;
    if (res.status == SvmStatus::ok && res.rows == 0) c.fraction = 1;
    else c.fraction = size > 0 ? static_cast<double>(done < size ? done : size) / size : 0;
}

}  // namespace

SvmStream* svmlight_stream_open(const char* path, bool zero_based, int64_t max_rows, char* message,
                                size_t size, int64_t max_line) {
    return start_stream(
        new (std::nothrow) SvmStream(path, zero_based, max_rows < 1 ? 1 : max_rows, max_line),
        message, size);
}

const SvmChunk* svmlight_stream_take(SvmStream* s) {
    s->ahead.wait();
    return &s->reader.chunk;
}

void svmlight_stream_next(SvmStream* s) {
    const SvmChunk* c = svmlight_stream_take(s);
    if (c->res.status == SvmStatus::ok && c->res.rows > 0) s->ahead.start();
}

bool svmlight_stream_ours(const SvmStream* s) { return s->ahead.ours(); }

SvmReader* svmlight_reader_open(SvmBytes in, bool zero_based, int64_t max_rows,
                                int64_t first_line) {
    return new (std::nothrow) SvmReader(in, zero_based, max_rows < 1 ? 1 : max_rows, first_line);
}

const SvmChunk* svmlight_reader_next(SvmReader* r) {
    parse_next(r, nullptr);
    return &r->chunk;
}

void svmlight_reader_close(SvmReader* r) { delete r; }

void svmlight_stream_close(SvmStream* s) {
    s->ahead.stop();
    delete s;
}

}  // namespace zendrel
