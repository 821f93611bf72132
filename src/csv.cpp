#include "csv.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "read_ahead.h"

namespace zendrel {

namespace {

uint64_t hash_bytes(const char* p, int64_t n) {
    uint64_t h = 1469598103934665603ull;
    for (int64_t k = 0; k < n; ++k) h = (h ^ static_cast<unsigned char>(p[k])) * 1099511628211ull;
    // Mixed so that the low bits, which pick the slot, hang on every byte.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

// The distinct values of one level column in a chunk, in order of first
// sight: their bytes, and an open-addressing table of their numbers that
// grows with them, so that it stays small enough for the cache.
struct Distinct {
    std::string bytes;
    std::vector<int64_t> start;
    std::vector<int32_t> length;
    std::vector<uint64_t> hash;
    std::vector<int32_t> slots;

    void clear() {
        bytes.clear();
        start.clear();
        length.clear();
        hash.clear();
        slots.assign(1024, -1);
    }

    void place(int32_t j) {
        const uint64_t mask = slots.size() - 1;
        uint64_t i = hash[static_cast<size_t>(j)] & mask;
        while (slots[i] >= 0) i = (i + 1) & mask;
        slots[i] = j;
    }

    // The number of the value p[0 .. n), numbered now if it is new.
    int32_t code(const char* p, int64_t n) {
        const uint64_t h = hash_bytes(p, n);
        const uint64_t mask = slots.size() - 1;
        for (uint64_t i = h & mask; slots[i] >= 0; i = (i + 1) & mask) {
            const size_t j = static_cast<size_t>(slots[i]);
            if (hash[j] == h && length[j] == n &&
                std::memcmp(bytes.data() + start[j], p, static_cast<size_t>(n)) == 0)
                return slots[i];
        }
        const int32_t j = static_cast<int32_t>(start.size());
        start.push_back(static_cast<int64_t>(bytes.size()));
        bytes.append(p, static_cast<size_t>(n));
        length.push_back(static_cast<int32_t>(n));
        hash.push_back(h);
        if (2 * start.size() > slots.size()) {
            slots.assign(2 * slots.size(), -1);
            for (int32_t k = 0; k <= j; ++k) place(k);
        } else {
            place(j);
        }
        return j;
    }
};

}  // namespace

namespace {
void parse_chunk(void* stream);
}  // namespace

struct CsvStream {
    CsvStream(const char* path, const CsvOptions& o, int64_t skip, int64_t rows)
        : file(path, 0), in(file.bytes()), opts(o), to_skip(skip), max_rows(rows),
          ahead(parse_chunk, this) {
        std::memset(special, 0, sizeof special);
        special[static_cast<unsigned char>('\n')] = 1;
        special[0] = 1;
        if (opts.quote) special[static_cast<unsigned char>(opts.quote)] = 1;
        if (opts.escape_backslash) special[static_cast<unsigned char>('\\')] = 1;
        if (o.nlevel > 0 && o.ncol > 0) {
            level_of.assign(static_cast<size_t>(o.ncol), -1);
            for (int64_t m = 0; m < o.nlevel; ++m)
                if (o.level_cols[m] >= 0 && o.level_cols[m] < o.ncol)
                    level_of[static_cast<size_t>(o.level_cols[m])] = static_cast<int>(m);
            nlevel = o.nlevel;
        }
        if (o.spill) {
            spill[0] = std::string(o.spill) + "1";
            spill[1] = std::string(o.spill) + "2";
        }
    }
    CsvStream(const CsvStream&) = delete;
    CsvStream& operator=(const CsvStream&) = delete;
    ~CsvStream() {
        ahead.stop();
        std::free(buf);
        std::free(row_line);
        for (const std::string& f : spill)
            if (!f.empty()) std::remove(f.c_str());
    }

    FileBytes file;
    SvmBytes in;
    const CsvOptions opts;
    int64_t to_skip;
    const int64_t max_rows;
    unsigned char special[256];
    // The content from byte bytes_before on: buf[0 .. len) read, of which
    // [0 .. cut) is the chunk handed out last. One buffer, reused: it grows
    // to the largest chunk (plus one read) and no further.
    char* buf = nullptr;
    int64_t cap = 0, len = 0, cut = 0, bytes_before = 0;
    bool eof = false;
    int64_t lines_before = 0;
    int64_t* row_line = nullptr;
    int64_t line_cap = 0;
    // The two spill files (empty: none), written in turn; spilled counts
    // the chunks written.
    std::string spill[2];
    int64_t spilled = 0;
    // The level columns: level_of[field] is the field's level column or -1;
    // the chunk's codes and distinct values, and one hash table per column,
    // reused chunk after chunk.
    std::vector<int> level_of;
    int64_t nlevel = 0;
    std::vector<Distinct> distinct;
    std::vector<int32_t> codes, lengths;
    std::vector<int64_t> firsts, starts;
    std::string pool;  // every level column's distinct values, one after the other
    std::string rest;  // a split chunk's other fields, for its spill file
    CsvChunk chunk;
    ReadAhead ahead;
};

namespace {

constexpr int64_t kReadBytes = int64_t{1} << 20;

// Room for `need` more bytes after buf[0 .. len).
bool room(CsvStream* s, int64_t need) {
    if (s->len + need <= s->cap) return true;
    int64_t c = s->cap ? s->cap : kReadBytes;
    while (c < s->len + need) c *= 2;
    char* grown = static_cast<char*>(std::realloc(s->buf, static_cast<size_t>(c)));
    if (!grown) return false;
    s->buf = grown;
    s->cap = c;
    return true;
}

bool note_record(CsvStream* s, int64_t k, int64_t line) {
    if (k >= s->line_cap) {
        const int64_t c = s->line_cap ? 2 * s->line_cap : 1024;
        void* grown = std::realloc(s->row_line, static_cast<size_t>(c) * sizeof(int64_t));
        if (!grown) return false;
        s->row_line = static_cast<int64_t*>(grown);
        s->line_cap = c;
    }
    s->row_line[k] = line;
    return true;
}

void fail(CsvChunk& c, CsvStatus status, int64_t line, const char* what) {
    c.status = status;
    c.bad_line = line;
    std::snprintf(c.message, sizeof c.message, "%s", what);
}

// Reads up to `want` records into the chunk: drops the chunk before,
// then scans the buffer, reading more as it runs out. Each record's end
// is a "\n" outside quotes.
void read_records(CsvStream* s, int64_t want) {
    CsvChunk& c = s->chunk;
    c = CsvChunk();
    if (s->cut > 0) {
        std::memmove(s->buf, s->buf + s->cut, static_cast<size_t>(s->len - s->cut));
        s->len -= s->cut;
        s->bytes_before += s->cut;
        s->cut = 0;
    }
    c.first_line = s->lines_before;
    int64_t line = s->lines_before + 1;  // the line under way
    int64_t start_line = line;           // the line on which the record under way starts
    int64_t pos = 0, start = 0, quote_line = 0;
    bool in_quote = false;
    const char quote = s->opts.quote;
    const int64_t max_line = s->opts.max_line;
    const char* no_memory = "not enough memory for a chunk; try a smaller `chunk_rows`";
    while (c.records < want && !s->ahead.stop_flag()->load(std::memory_order_relaxed)) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(s->buf);
        while (pos < s->len && c.records < want) {
            while (pos < s->len && !s->special[b[pos]]) ++pos;
            if (pos == s->len) break;
            // The length first, so that a record too long is that error
            // whatever else it holds and however the reads fell.
            if (pos - start > max_line) break;
            const char ch = static_cast<char>(b[pos]);
            if (ch == '\n') {
                if (!in_quote) {
                    const bool blank = pos == start || (pos == start + 1 && b[start] == '\r');
                    if (!blank && !note_record(s, c.rows++, start_line)) {
                        fail(c, CsvStatus::no_memory, 0, no_memory);
                        return;
                    }
                    ++c.records;
                    start = pos + 1;
                    start_line = line + 1;
                }
                ++line;
            } else if (ch == '\0') {
                fail(c, CsvStatus::bad_record, line, "a NUL byte (the file is binary or corrupt)");
                return;
            } else if (ch == '\\') {
                // The next byte is taken literally (a NUL is still refused);
                // read more first if it is not here yet.
                if (pos + 1 == s->len) {
                    if (!s->eof) break;
                } else if (b[pos + 1] != '\0') {
                    if (b[pos + 1] == '\n') ++line;
                    ++pos;
                }
            } else if (ch == quote) {
                in_quote = !in_quote;
                if (in_quote) quote_line = line;
            }
            ++pos;
        }
        if (c.records == want) break;
        if (pos - start > max_line) {
            c.status = CsvStatus::bad_record;
            c.bad_line = start_line;
            std::snprintf(c.message, sizeof c.message, "a record longer than %lld bytes%s",
                          static_cast<long long>(max_line),
                          in_quote ? " (a quoted field may be left open)" : "");
            return;
        }
        if (s->eof) {
            if (start < s->len) {
                if (in_quote) {
                    fail(c, CsvStatus::bad_record, quote_line,
                         "a quoted field opened here is not closed by the end of the file");
                    return;
                }
                // The last record, without a line end: given one.
                const bool blank = pos == start + 1 && s->buf[start] == '\r';
                if (!room(s, 1) || (!blank && !note_record(s, c.rows++, start_line))) {
                    fail(c, CsvStatus::no_memory, 0, no_memory);
                    return;
                }
                s->buf[s->len++] = '\n';
                ++line;
                start_line = line;
                ++c.records;
                start = pos = s->len;
            }
            break;
        }
        if (!room(s, kReadBytes)) {
            fail(c, CsvStatus::no_memory, 0, no_memory);
            return;
        }
        const int64_t got = s->in.read(s->in.context, s->buf + s->len, kReadBytes);
        if (got < 0) {
            c.status = CsvStatus::cannot_read;
            std::snprintf(c.message, sizeof c.message, "%s", s->file.error());
            return;
        }
        if (got == 0) s->eof = true;
        s->len += got;
    }
    s->cut = start;
    // The lines through the last record's end.
    c.lines = start_line - 1 - s->lines_before;
    s->lines_before = start_line - 1;
    bool shifted = false;
    for (int64_t k = 0; k < c.rows && !shifted; ++k)
        shifted = s->row_line[k] != c.first_line + 1 + k;
    c.row_line = shifted ? s->row_line : nullptr;
    c.text = s->buf;
    c.bytes = s->cut;
    if (c.bytes >= INT32_MAX) {
        c.status = CsvStatus::too_large;
        std::snprintf(c.message, sizeof c.message, "a chunk of 2^31 bytes or more");
    }
}

// Splits the chunk's records into fields and codes the fields of the level
// columns (CsvChunk::levels); false, with nothing given, when a record is
// not plain.
bool split_levels(CsvStream* s) {
    CsvChunk& c = s->chunk;
    const char* text = c.text;
    const char* end = text + c.bytes;
    const int64_t rows = c.rows, nl = s->nlevel, ncol = s->opts.ncol;
    const char delim = s->opts.delim;
    const char quote = s->opts.quote;
    s->codes.resize(static_cast<size_t>(nl * rows));
    s->distinct.resize(static_cast<size_t>(nl));
    for (Distinct& d : s->distinct) d.clear();
    s->rest.clear();
    const bool spill = !s->spill[0].empty();
    int64_t k = 0;
    for (const char* p = text; p < end;) {
        const char* e =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!e) return false;
        if (e == p) {
            p = e + 1;
            continue;
        }
        if (k >= rows) return false;
        int64_t field = 0;
        const char* from = p;
        const size_t row_from = s->rest.size();
        bool others = false, seen = false;  // fields of other columns; one not blank
        for (const char* q = p;; ++q) {
            const bool last = q == e;
            if (!last && *q != delim) {
                const unsigned char b = static_cast<unsigned char>(*q);
                if (b < 0x20 || b > 0x7e || *q == '"' || *q == quote || *q == '\\') return false;
                continue;
            }
            if (field >= ncol) return false;
            const int m = s->level_of[static_cast<size_t>(field)];
            if (m >= 0) {
                const int64_t n = q - from;
                int32_t code = -1;
                if (n > 0 && !(n == 2 && from[0] == 'N' && from[1] == 'A')) {
                    if (from[0] == ' ' || q[-1] == ' ') return false;
                    code = s->distinct[static_cast<size_t>(m)].code(from, n);
                }
                s->codes[static_cast<size_t>(m * rows + k)] = code;
            } else if (spill) {
                if (others) s->rest.push_back(delim);
                s->rest.append(from, static_cast<size_t>(q - from));
                others = true;
            }
            ++field;
            from = q + 1;
            if (last) break;
        }
        if (field != ncol) return false;
        if (spill) {
            for (size_t j = row_from; j < s->rest.size() && !seen; ++j) seen = s->rest[j] != ' ';
            if (!seen) return false;
            s->rest.push_back('\n');
        }
        ++k;
        p = e + 1;
    }
    if (k != rows) return false;
    s->firsts.assign(1, 0);
    s->starts.clear();
    s->lengths.clear();
    s->pool.clear();
    for (const Distinct& d : s->distinct) {
        const int64_t at = static_cast<int64_t>(s->pool.size());
        s->pool += d.bytes;
        for (int64_t st : d.start) s->starts.push_back(at + st);
        s->lengths.insert(s->lengths.end(), d.length.begin(), d.length.end());
        s->firsts.push_back(static_cast<int64_t>(s->starts.size()));
    }
    c.levels = true;
    c.nlevel = nl;
    c.codes = s->codes.data();
    c.level_first = s->firsts.data();
    c.level_text = s->pool.data();
    c.level_start = s->starts.data();
    c.level_length = s->lengths.data();
    return true;
}

// Writes the chunk's text to the next spill file, replacing what it held.
void spill_chunk(CsvStream* s) {
    CsvChunk& c = s->chunk;
    const std::string& name = s->spill[s->spilled % 2];
    // errno is read only after a call that failed.
    int err = 0;
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) {
        err = errno;
    } else {
        const char* text = c.levels ? s->rest.data() : c.text;
        const size_t n = c.levels ? s->rest.size() : static_cast<size_t>(c.bytes);
        if (std::fwrite(text, 1, n, f) != n) err = errno ? errno : EIO;
        if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
    }
    if (err) {
        c.status = CsvStatus::cannot_read;
        std::snprintf(c.message, sizeof c.message, "cannot write a chunk to %s (%s)",
                      name.c_str(), std::strerror(err));
        return;
    }
    c.file = name.c_str();
    ++s->spilled;
}

void parse_chunk(void* stream) {
    auto* s = static_cast<CsvStream*>(stream);
    if (s->to_skip > 0) {
        read_records(s, s->to_skip);
        s->to_skip = 0;
        if (s->chunk.status != CsvStatus::ok) return;
    }
    read_records(s, s->max_rows);
    CsvChunk& c = s->chunk;
    if (c.status == CsvStatus::ok && c.rows > 0 && s->nlevel > 0) {
        // Memory short for the codes: the chunk is given unsplit.
        try {
            split_levels(s);
        } catch (const std::bad_alloc&) {
        }
    }
    if (c.status == CsvStatus::ok && c.records > 0 && !s->spill[0].empty()) spill_chunk(s);
    const int64_t size = s->file.size();
    const int64_t done = s->file.gzip() ? s->file.used() : s->bytes_before + s->cut;
    if (c.status == CsvStatus::ok && c.records == 0) c.fraction = 1;
    else c.fraction = size > 0 ? static_cast<double>(done < size ? done : size) / size : 0;
}

}  // namespace

CsvStream* csv_stream_open(const char* path, const CsvOptions& opts, int64_t skip,
                           int64_t max_rows, char* message, size_t size) {
    CsvOptions o = opts;
    if (o.max_line < 1) o.max_line = kMaxLineBytes;
    return start_stream(new (std::nothrow) CsvStream(path, o, skip < 0 ? 0 : skip,
                                                     max_rows < 1 ? 1 : max_rows),
                        message, size);
}

const CsvChunk* csv_stream_take(CsvStream* s) {
    s->ahead.wait();
#if defined(__GLIBC__)
    // What the caller freed of the chunks before (R's vectors of a parsed
    // chunk, freed chunk after chunk across malloc's arenas) goes back to
    // the system: without it a stream's peak crept up with the file's
    // length (+13% at 10^7 rows over 10^6), with it the peak stays flat.
    malloc_trim(0);
#endif
    return &s->chunk;
}

void csv_stream_next(CsvStream* s) {
    const CsvChunk* c = csv_stream_take(s);
    if (c->status == CsvStatus::ok && c->records > 0) s->ahead.start();
}

bool csv_stream_ours(const CsvStream* s) { return s->ahead.ours(); }

void csv_stream_close(CsvStream* s) {
    s->ahead.stop();
    delete s;
}

}  // namespace zendrel
