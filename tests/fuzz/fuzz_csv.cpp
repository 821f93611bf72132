// The CSV record reader on any bytes: it must not crash or read past its
// buffers; what it accepts must be the same records whatever the chunk
// size and whether the file is gzip-compressed, and the records joined
// must be the text itself (a last line end added where it has none). The input's first byte
// picks the quoting (bit 0: none), backslash escapes (bit 1) and the
// records per chunk (bits 2-7, plus one); the rest is the text.
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>
#include <zlib.h>

#include "csv.h"

namespace {

struct Read {
    std::string text;
    zendrel::CsvStatus status = zendrel::CsvStatus::ok;
    int64_t bad_line = 0, lines = 0, records = 0;
};

Read read_file(const char* path, const zendrel::CsvOptions& opts, int64_t rows) {
    Read r;
    char why[200];
    zendrel::CsvStream* s = zendrel::csv_stream_open(path, opts, 0, rows, why, sizeof why);
    if (!s) __builtin_trap();
    for (;;) {
        const zendrel::CsvChunk* c = zendrel::csv_stream_take(s);
        if (c->status != zendrel::CsvStatus::ok) {
            r.status = c->status;
            r.bad_line = c->bad_line;
            break;
        }
        if (c->records == 0) break;
        if (c->records > rows || c->rows > c->records) __builtin_trap();
        r.text.append(c->text, static_cast<size_t>(c->bytes));
        r.records += c->records;
        r.lines = c->first_line + c->lines;
        zendrel::csv_stream_next(s);
    }
    zendrel::csv_stream_close(s);
    return r;
}

bool write_file(const char* path, const std::string& bytes) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::string gzip(const std::string& text) {
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    std::string out(deflateBound(&zs, text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    zendrel::CsvOptions opts;
    opts.quote = data[0] & 1 ? '\0' : '"';
    opts.escape_backslash = (data[0] & 2) != 0;
    opts.max_line = 256;
    const int64_t rows = (data[0] >> 2) + 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    char path[] = "/tmp/zendrel-fuzz-csv-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    close(fd);
    if (write_file(path, text)) {
        const Read once = read_file(path, opts, 1000000);
        const Read chunked = read_file(path, opts, rows);
        if (once.status != chunked.status || once.bad_line != chunked.bad_line) __builtin_trap();
        if (once.status == zendrel::CsvStatus::ok) {
            if (once.text != chunked.text || once.lines != chunked.lines) __builtin_trap();
            // A last line end is added where the last record has none (an
            // escaped one at the end does not end it).
            const bool added = once.text.size() == text.size() + 1 && once.text.back() == '\n';
            if (once.text.compare(0, text.size(), text) != 0 ||
                (once.text.size() != text.size() && !added))
                __builtin_trap();
            if (!text.empty() && text.back() != '\n' && !added) __builtin_trap();
        }
        if (write_file(path, gzip(text))) {
            const Read packed = read_file(path, opts, rows);
            if (packed.status != chunked.status || packed.bad_line != chunked.bad_line ||
                packed.text != chunked.text)
                __builtin_trap();
        }
    }
    std::remove(path);
    return 0;
}
