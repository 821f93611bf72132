// The svmlight reader on any bytes: it must not crash, read past its
// buffers or overflow; and what it accepts must read the same whichever way
// it is cut: in chunks of any number of rows, through reads of any size,
// written back out as text, and gzip-compressed. The bytes themselves, read
// as gzip data, must be read or rejected without a crash. The input's first byte picks the numbering
// (bit 0), the rows per chunk (bits 1-3, plus one) and the read size (bits
// 4-7, plus one); the rest is the text.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "decode.h"
#include "file_bytes.h"
#include "svmlight.h"

namespace {

struct Text {
    const char* s;
    size_t size, at;
    int64_t step;
};

int64_t read_text(void* context, char* buf, int64_t n) {
    Text& t = *static_cast<Text*>(context);
    int64_t k = static_cast<int64_t>(t.size - t.at);
    if (k > n) k = n;
    if (k > t.step) k = t.step;
    if (k > 0) std::memcpy(buf, t.s + t.at, static_cast<size_t>(k));
    t.at += static_cast<size_t>(k);
    return k;
}

struct Rows {
    zendrel::SvmResult res;
    std::vector<int> p, j;
    std::vector<double> x, y;
};

Rows copy_rows(const zendrel::SvmChunk& c) {
    Rows r;
    r.res = c.res;
    if (c.res.status == zendrel::SvmStatus::ok) {
        r.p.assign(c.p, c.p + c.res.rows + 1);
        r.j.assign(c.j, c.j + c.res.values);
        r.x.assign(c.x, c.x + c.res.values);
        r.y.assign(c.y, c.y + c.res.rows);
    }
    return r;
}

// The first chunk of max_rows rows from byte `from`; through gzip
// decompression when `packed`.
Rows read(const char* s, size_t size, size_t from, bool zero, int64_t max_rows, int64_t step,
          int64_t line, bool packed = false) {
    Text t{s, size, from, step};
    zendrel::Gunzip gz(zendrel::SvmBytes{read_text, &t});
    const zendrel::SvmBytes in = packed ? gz.bytes() : zendrel::SvmBytes{read_text, &t};
    zendrel::SvmReader* reader = zendrel::svmlight_reader_open(in, zero, max_rows, line);
    if (!reader) zendrel_fuzz::fail("no memory for a reader", "");
    Rows r = copy_rows(*zendrel::svmlight_reader_next(reader));
    zendrel::svmlight_reader_close(reader);
    return r;
}

void same(const Rows& a, const std::vector<int>& j, const std::vector<double>& x,
          const std::vector<double>& y, const char* how) {
    if (a.j != j || a.y != y || a.x.size() != x.size())
        zendrel_fuzz::fail("the rows differ", how);
    for (size_t k = 0; k < x.size(); ++k)
        if (zendrel_fuzz::bits_of(a.x[k]) != zendrel_fuzz::bits_of(x[k]))
            zendrel_fuzz::fail("a value differs", how);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool zero = data[0] & 1;
    const int64_t chunk = ((data[0] >> 1) & 7) + 1;
    const int64_t step = ((data[0] >> 4) & 15) + 1;
    // An exact copy, so that a read past the text's end is seen.
    const std::vector<char> text(data + 1, data + size);
    const char* s = text.data();
    const size_t n = text.size();

    // The bytes as gzip data: read or rejected, nothing else.
    read(s, n, 0, zero, INT64_MAX, step, 0, true);

    const Rows all = read(s, n, 0, zero, INT64_MAX, 1 << 20, 0);
    if (all.res.status != zendrel::SvmStatus::ok) {
        if (all.res.status == zendrel::SvmStatus::bad_line &&
            (all.res.bad_line < 1 || all.res.message[0] == 0))
            zendrel_fuzz::fail("a rejection without its line or reason", all.res.message);
        return 0;
    }
    if (all.res.bytes != static_cast<int64_t>(n)) zendrel_fuzz::fail("accepted text left unread", "");

    // In chunks, each where the last stopped, through small reads.
    std::vector<int> j;
    std::vector<double> x, y;
    size_t at = 0;
    int64_t line = 0;
    Text t{s, n, 0, step};
    zendrel::SvmReader* reader =
        zendrel::svmlight_reader_open(zendrel::SvmBytes{read_text, &t}, zero, chunk);
    if (!reader) zendrel_fuzz::fail("no memory for a reader", "");
    for (;;) {
        const Rows c = copy_rows(*zendrel::svmlight_reader_next(reader));
        if (c.res.status != zendrel::SvmStatus::ok) zendrel_fuzz::fail("a chunk was rejected", c.res.message);
        at += static_cast<size_t>(c.res.bytes);
        line += c.res.lines;
        if (c.res.rows == 0) break;
        j.insert(j.end(), c.j.begin(), c.j.end());
        x.insert(x.end(), c.x.begin(), c.x.end());
        y.insert(y.end(), c.y.begin(), c.y.end());
    }
    zendrel::svmlight_reader_close(reader);
    same(all, j, x, y, "in chunks");
    if (at != n || line != all.res.lines) zendrel_fuzz::fail("chunks ended elsewhere", "");

    // Written back out: every value in full precision, one row a line.
    std::string out;
    char buf[64];
    for (int64_t r = 0; r < all.res.rows; ++r) {
        out += all.y[r] == 1 ? "1" : "-1";
        for (int k = all.p[r]; k < all.p[r + 1]; ++k) {
            std::snprintf(buf, sizeof buf, " %lld:%.17g",
                          static_cast<long long>(all.j[k]) + (zero ? 0 : 1), all.x[k]);
            out += buf;
        }
        out += "\n";
    }
    const Rows again = read(out.data(), out.size(), 0, zero, INT64_MAX, 1 << 20, 0);
    if (again.res.status != zendrel::SvmStatus::ok) zendrel_fuzz::fail("written rows rejected", again.res.message);
    same(again, all.j, all.x, all.y, "written back");
    if (again.p != all.p) zendrel_fuzz::fail("row offsets differ written back", "");

    // gzip-compressed, in two members, read through small reads.
    std::string packed;
    for (int half = 0; half < 2; ++half) {
        const size_t from = half ? n / 2 : 0, to = half ? n : n / 2;
        z_stream zs{};
        if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            zendrel_fuzz::fail("zlib has no memory", "");
        std::string member(deflateBound(&zs, to - from) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s + from));
        zs.avail_in = static_cast<uInt>(to - from);
        zs.next_out = reinterpret_cast<Bytef*>(&member[0]);
        zs.avail_out = static_cast<uInt>(member.size());
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END) zendrel_fuzz::fail("deflate failed", "");
        member.resize(zs.total_out);
        deflateEnd(&zs);
        packed += member;
    }
    const Rows unpacked = read(packed.data(), packed.size(), 0, zero, INT64_MAX, step, 0, true);
    if (unpacked.res.status != zendrel::SvmStatus::ok)
        zendrel_fuzz::fail("compressed rows rejected", unpacked.res.message);
    same(unpacked, all.j, all.x, all.y, "compressed");
    if (unpacked.p != all.p) zendrel_fuzz::fail("row offsets differ compressed", "");
    return 0;
}
