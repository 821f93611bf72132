// The svmlight parser on a table of inputs, each with its exact outcome:
// the rows, labels, columns and values read, or the line and message of
// the first malformed line; then chunking, positions and the zero scan;
// gzip files, read as their plain text; and the threaded reader, chunk for
// chunk the parser run in the caller's thread.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "bits.h"
#include "file_bytes.h"
#include "svmlight.h"

namespace {

// A cursor over a string, the in-memory source that read_text serves. `at` only moves forward, so
// one Text gives one pass over its bytes, and it has to outlive the reader that holds its address.
struct Text {
    std::string s;
    size_t at = 0;
    int64_t step = 1 << 20;  // the most bytes one read gives
};

// Gives the smallest of what is left, what the caller has room for and `step`, and 0 once the text
// is used up. With 5 bytes left, room for 4096 and a step of 3, successive calls return 3, 2 and
// 0.
int64_t read_text(void* context, char* buf, int64_t n) {
    Text& t = *static_cast<Text*>(context);
    // `at` must not pass the end of the string: the subtraction is unsigned and would wrap instead
    // of giving a count below zero.
    int64_t k = static_cast<int64_t>(t.s.size() - t.at);
    if (k > n) k = n;
    if (k > t.step) k = t.step;
    std::memcpy(buf, t.s.data() + t.at, static_cast<size_t>(k));
    t.at += static_cast<size_t>(k);
    return k;
}

// One parsed chunk that owns its data, so it can be kept and compared after the reader has moved
// on or been closed. The vectors stay empty unless the status is ok; `res` is filled either way.
struct Chunk {
    zendrel::SvmResult res;
    std::vector<int> p, j;
    std::vector<double> x, y;
};

// A chunk copied out of the reader's buffers.
Chunk copy_chunk(const zendrel::SvmChunk& c) {
    Chunk k;
    k.res = c.res;
    if (c.res.status == zendrel::SvmStatus::ok) {
        // p holds one offset more than there are rows: row r has its values at p[r] up to p[r +
        // 1]. A chunk of no rows therefore copies {0} and not an empty vector, which is what the
        // empty input case expects.
        k.p.assign(c.p, c.p + c.res.rows + 1);
        k.j.assign(c.j, c.j + c.res.values);
        k.x.assign(c.x, c.x + c.res.values);
        k.y.assign(c.y, c.y + c.res.rows);
    }
    return k;
}

// The first chunk of max_rows rows of s from byte `from`, first_line lines
// into it, each read giving at most `step` bytes.
Chunk read(const std::string& s, bool zero_based, int64_t max_rows = 1000, int64_t step = 1 << 20,
           size_t from = 0, int64_t first_line = 0) {
    // The reader is handed the address of this local, so it must be closed before the function
    // returns.
    Text t{s, from, step};
    zendrel::SvmReader* r = zendrel::svmlight_reader_open(zendrel::SvmBytes{read_text, &t},
                                                          zero_based, max_rows, first_line);
    EXPECT_NE(r, nullptr);
    if (!r) return Chunk{};
    // The copy comes before the close because the chunk points into buffers that belong to the
    // reader.
    const Chunk c = copy_chunk(*zendrel::svmlight_reader_next(r));
    zendrel::svmlight_reader_close(r);
    return c;
}

// One input and its outcome. Accepted and rejected inputs share the type, and bad_line tells them
// apart; the fields of the other kind are left empty.
struct Case {
    const char* name;
    std::string text;
    bool zero_based;
    // Accepted: the rows, as p / j / x / y; rejected: the line and message.
    std::vector<int> p, j;
    std::vector<double> x, y;
    // 0 means the text is accepted. Lines count from 1, so 0 can't be a real line number.
    int64_t bad_line;
    const char* message;
};

TEST(Svmlight, ReadsOrRejectsEachLineExactly) {
    // Columns are wanted zero-based whatever the text uses: index 3 of a one-based file is column
    // 2, index 5 of a zero-based file stays 5. Labels -1 and 0 both become 0. The largest index
    // taken, 2147483646, becomes column 2147483645, and one more is rejected.
    const Case cases[] = {
        {"one row", "1 1:0.5 3:2\n", false, {0, 2}, {0, 2}, {0.5, 2}, {1}, 0, ""},
        {"labels -1, 0, +1, 1.0", "-1 2:1\n0 2:1\n+1 2:1\n1.0 2:1\n", false,
         {0, 1, 2, 3, 4}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 1, 1}, 0, ""},
        {"zero-based", "1 0:1 5:-2.5e-3\n", true, {0, 2}, {0, 5}, {1, -2.5e-3}, {1}, 0, ""},
        {"a row of no features", "0\n1 # nothing\n", false, {0, 0, 0}, {}, {}, {0, 1}, 0, ""},
        {"stored zero kept", "1 4:0\n", false, {0, 1}, {3}, {0}, {1}, 0, ""},
        {"blank and comment lines skipped", "\n# head\n  \t\n1 1:1 # tail\n\n", false,
         {0, 1}, {0}, {1}, {1}, 0, ""},
        {"windows line ends", "1 1:1\r\n0 2:2\r\n", false, {0, 1, 2}, {0, 1}, {1, 2}, {1, 0},
         0, ""},
        {"no final newline", "1 1:1\n0 2:3", false, {0, 1, 2}, {0, 1}, {1, 3}, {1, 0}, 0, ""},
        {"no final newline, windows", "0 2:3\r", false, {0, 1}, {1}, {3}, {0}, 0, ""},
        {"tabs and runs of spaces", "\t1\t 1:1   2:+2\t\n", false, {0, 2}, {0, 1}, {1, 2}, {1},
         0, ""},
        {"largest index", "1 2147483646:1\n", false, {0, 1}, {2147483645}, {1}, {1}, 0, ""},
        {"comment glued to a value", "1 1:2#x:y\n", false, {0, 1}, {0}, {2}, {1}, 0, ""},
        {"empty input", "", false, {0}, {}, {}, {}, 0, ""},
        {"missing label", "1 1:1\n3:1 4:2\n", false, {}, {}, {}, {}, 2,
         "missing label: the line starts with the pair `3:1`"},
        {"bad label 2", "2 1:1\n", false, {}, {}, {}, {}, 1,
         "bad label `2`: labels must be -1, 0 or 1"},
        {"bad label text", "yes 1:1\n", false, {}, {}, {}, {}, 1,
         "bad label `yes`: labels must be -1, 0 or 1"},
        {"index 0, one-based", "1 0:1\n", false, {}, {}, {}, {}, 1,
         "index 0 in a one-based file"},
        {"decreasing indices", "\n1 3:1 2:1\n", false, {}, {}, {}, {}, 2,
         "indices not increasing: 2 after 3"},
        {"repeated index", "1 3:1 3:1\n", false, {}, {}, {}, {}, 1,
         "indices not increasing: 3 after 3"},
        {"repeated index, zero-based", "1 0:1 0:1\n", true, {}, {}, {}, {}, 1,
         "indices not increasing: 0 after 0"},
        {"non-numeric value", "1 1:abc\n", false, {}, {}, {}, {}, 1,
         "the value `abc` is not a number"},
        {"NaN", "1 1:nan\n", false, {}, {}, {}, {}, 1,
         "the value `nan` is not finite (NaN, Inf or too large)"},
        {"Inf", "1 1:-inf\n", false, {}, {}, {}, {}, 1,
         "the value `-inf` is not finite (NaN, Inf or too large)"},
        {"overflowing value", "1 1:1e999\n", false, {}, {}, {}, {}, 1,
         "the value `1e999` is not finite (NaN, Inf or too large)"},
        {"overflowing value, digits before the exponent", "1 1:-0.00123e312\n", false, {}, {},
         {}, {}, 1, "the value `-0.00123e312` is not finite (NaN, Inf or too large)"},
        {"underflowing values read as the zeros they round to",
         "1 1:1e-400 2:-1e-400 3:123456e-330 4:0.000001e-320 5:4e-324\n", false, {0, 5},
         {0, 1, 2, 3, 4}, {0.0, -0.0, 0.0, 0.0, 4.9406564584124654e-324}, {1}, 0, ""},
        {"huge index", "1 2147483647:1\n", false, {}, {}, {}, {}, 1,
         "the index `2147483647` is beyond 2^31 - 2"},
        {"negative index", "1 -1:1\n", false, {}, {}, {}, {}, 1,
         "the index `-1` is not a whole number >= 0"},
        {"a token without a colon", "1 1:1 7\n", false, {}, {}, {}, {}, 1,
         "the token `7` is not an index:value pair"},
        {"missing value", "1 1:\n", false, {}, {}, {}, {}, 1, "missing value in `1:`"},
        {"missing index", "1 :2\n", false, {}, {}, {}, {}, 1, "missing index in `:2`"},
        {"two colons", "1 1:2:3\n", false, {}, {}, {}, {}, 1, "the value `2:3` is not a number"},
        {"carriage return inside a line", "1 1:1\r 2:1\n", false, {}, {}, {}, {}, 1,
         "the value `1\r` is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome must not depend on how the bytes arrive. Reads of 1 and 3 bytes split
        // labels, numbers and \r\n pairs between calls, which a single large read of these short
        // texts never does.
        for (int64_t step : {int64_t{1} << 20, int64_t{1}, int64_t{3}}) {
            SCOPED_TRACE(step);
            const Chunk got = read(c.text, c.zero_based, 1000, step);
            if (c.bad_line == 0) {
                // Fatal, because the arrays were not copied if the status is anything else; the
                // parser's own message is printed to explain the failure.
                ASSERT_EQ(got.res.status, zendrel::SvmStatus::ok) << got.res.message;
                EXPECT_EQ(got.p, c.p);
                EXPECT_EQ(got.j, c.j);
                // The == of doubles holds 0.0 and -0.0 equal, so EXPECT_EQ could not check that
                // -1e-400 is read as -0.0 and 1e-400 as 0.0.
                EXPECT_TRUE(zendrel_test::SameBits(got.x, c.x));
                EXPECT_EQ(got.y, c.y);
                // Trailing comments, blank lines and line ends count as consumed too, even where
                // no row follows them.
                EXPECT_EQ(got.res.bytes, static_cast<int64_t>(c.text.size()));
            } else {
                EXPECT_EQ(got.res.status, zendrel::SvmStatus::bad_line);
                EXPECT_EQ(got.res.bad_line, c.bad_line);
                EXPECT_STREQ(got.res.message, c.message);
            }
        }
    }
}

// Reads a text of three rows in chunks of 1 to 4 rows, opening a new reader for each chunk. The
// limits cover a chunk smaller than the file, one that just holds it and one that is never filled.
TEST(Svmlight, ChunksResumeWhereTheLastStopped) {
    const std::string text = "# head\n1 1:1\n\n0 2:2 # c\n# mid\n1 3:3\r\n\n";
    const Chunk all = read(text, false);
    for (int64_t rows = 1; rows <= 4; ++rows) {
        SCOPED_TRACE(rows);
        std::vector<double> y, x;
        std::vector<int> j;
        size_t at = 0;
        int64_t line = 0;
        for (;;) {
            // The new reader knows nothing of the last one: the place to go on from is only in
            // `at` and `line`, summed from the bytes and lines that each chunk reports.
            const Chunk c = read(text, false, rows, 2, at, line);
            ASSERT_EQ(c.res.status, zendrel::SvmStatus::ok);
            at += static_cast<size_t>(c.res.bytes);
            line += c.res.lines;
            // A chunk of no rows marks the end. Only here must the sum of the bytes equal the text
            // size, since the blank line after the last row belongs to no row.
            if (c.res.rows == 0) {
                EXPECT_EQ(at, text.size());
                break;
            }
            y.insert(y.end(), c.y.begin(), c.y.end());
            x.insert(x.end(), c.x.begin(), c.x.end());
            j.insert(j.end(), c.j.begin(), c.j.end());
        }
        // p is left out because its offsets start again from 0 in each chunk, so appending them
        // would not give the offsets of the whole.
        EXPECT_EQ(y, all.y);
        EXPECT_EQ(x, all.x);
        EXPECT_EQ(j, all.j);
    }
    // The line number of a bad line counts from the start of the file.
    const std::string bad = "1 1:1\n\n1 1:1\n1 0:1\n";
    const Chunk first = read(bad, false, 1);
    const Chunk second = read(bad, false, 5, 1 << 20, static_cast<size_t>(first.res.bytes),
                              first.res.lines);
    // The chunk ends with its last row: the blank line after it is left for the next chunk to
    // count.
    EXPECT_EQ(first.res.lines, 1);
    EXPECT_EQ(second.res.status, zendrel::SvmStatus::bad_line);
    // One line went to the first chunk, and the bad line is the third of the remaining text, so
    // the number is 1 + 3 = 4.
    EXPECT_EQ(second.res.bad_line, 4);
}

TEST(Svmlight, ScansForIndexZero) {
    struct Z {
        const char* text;
        int want;
    };
    // Only an index whose value is zero counts: 00 does, while 10, 100, a zero value as in 100:0,
    // a pair inside a comment and a pair standing in the label's place do not.
    const Z cases[] = {{"1 1:1 2:2\n", 0}, {"1 1:1\n0 0:1\n", 1}, {"1 00:1\n", 1},
                       {"0 10:1 # 0:1\n", 0}, {"0:1\n", 0}, {"", 0}, {"1 100:0\n", 0}};
    for (const Z& c : cases) {
        SCOPED_TRACE(c.text);
        Text t{c.text};
        EXPECT_EQ(zendrel::svmlight_has_zero_index(zendrel::SvmBytes{read_text, &t}), c.want);
    }
}

TEST(Svmlight, ScansAFileForIndexZero) {
    char path[] = "/tmp/zendrel-svmlight-XXXXXX";
    // mkstemp creates the file and writes its name over the X's, so `path` has to be a writable
    // array.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "1 1:1\n0 0:2\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EQ(zendrel::svmlight_file_has_zero_index(path), 1);
    std::remove(path);
    // The file is gone by now, and a file that can't be opened gives -1, distinct from the 0 of a
    // file without index zero.
    EXPECT_EQ(zendrel::svmlight_file_has_zero_index(path), -1);
}

// A file of its own for each test, removed at the end.
class TempFile {
  public:
    // Keeps only the name: the descriptor is closed at once, leaving an empty file that write()
    // opens again by path. The check is not fatal because gtest's fatal assertions can't be used
    // in a constructor.
    TempFile() {
        const int fd = mkstemp(path_);
        EXPECT_GE(fd, 0);
        close(fd);
    }
    ~TempFile() { std::remove(path_); }
    // A copy would hold the same path, and the first of the two destroyed would remove the file
    // under the other.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* path() const { return path_; }
    // Replaces the whole content, as "wb" truncates. A failed assertion ends this method alone,
    // and the calling test runs on.
    void write(const std::string& bytes) const {
        std::FILE* f = std::fopen(path_, "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }

  private:
    char path_[40] = "/tmp/zendrel-svmlight-XXXXXX";
};

// `text` gzip-compressed, in as many members as `parts` cuts it into.
std::string gzip(const std::string& text, int parts = 1) {
    std::string out;
    // The added 1 makes the pieces long enough that there are never more than `parts` of them: 10
    // bytes in 3 parts give a step of 4 and pieces of 4, 4 and 2. A very short text can give
    // fewer.
    const size_t step = text.size() / parts + 1;
    // The second half of the condition lets an empty text through once, so it still becomes a gzip
    // member, one that holds no data.
    for (size_t at = 0; at < text.size() || (at == 0 && out.empty()); at += step) {
        z_stream zs{};
        // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its
        // own zlib wrapper.
        EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        const size_t n = std::min(step, text.size() - at);
        // The room must hold the whole member, since deflate is called just once below.
        // deflateBound needs the stream already set up, hence its place after deflateInit2.
        std::string member(deflateBound(&zs, n) + 64, '\0');
        // zlib declares the input pointer without const, but deflate does not write through it.
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = reinterpret_cast<Bytef*>(&member[0]);
        zs.avail_out = static_cast<uInt>(member.size());
        EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        // Cuts off the unused room. Stray zero bytes between members would no longer be a plain
        // run of gzip members.
        member.resize(zs.total_out);
        deflateEnd(&zs);
        out += member;
        if (text.empty()) break;
    }
    return out;
}

// Random svmlight text of `rows` rows, with comments, blank lines and
// "\r\n" line ends between them.
std::string random_text(int rows, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s = "# made by the tests\n";
    char buf[64];
    for (int r = 0; r < rows; ++r) {
        s += rng() % 2 ? "+1" : "-1";
        int index = 0;
        // From 0 to 5 values, so rows of no features occur too.
        const int k = static_cast<int>(rng() % 6);
        for (int v = 0; v < k; ++v) {
            index += 1 + static_cast<int>(rng() % 50);
            // Seventeen significant digits are enough for a double to survive being printed and
            // read back.
            std::snprintf(buf, sizeof buf, " %d:%.17g", index,
                          static_cast<double>(rng() % 20001) / 997.0 - 10);
            s += buf;
        }
        // One line end in eight is \r\n on average, and one in eight is a comment with a colon in
        // it followed by a blank line, which shifts line numbers against row numbers.
        switch (rng() % 8) {
            case 0: s += "\r\n"; break;
            case 1: s += " # c:1\n\n"; break;
            default: s += "\n";
        }
    }
    return s;
}

// The chunks of the parser run in this thread on the file's bytes, each
// from where the last stopped, through the end or the first error (a
// failed read says why, as the threaded reader does).
std::vector<Chunk> sync_chunks(const char* path, int64_t rows) {
    std::vector<Chunk> out;
    zendrel::FileBytes file(path);
    EXPECT_TRUE(file.ok()) << file.error();
    if (!file.ok()) return out;
    zendrel::SvmReader* r = zendrel::svmlight_reader_open(file.bytes(), false, rows);
    for (;;) {
        Chunk c = copy_chunk(*zendrel::svmlight_reader_next(r));
        if (c.res.status == zendrel::SvmStatus::cannot_read)
            std::snprintf(c.res.message, sizeof c.res.message, "%s", file.error());
        out.push_back(c);
        // The chunk that ends the loop is kept, so a list ends with either an empty ok chunk or
        // the error. That is why 300 rows read with a limit of 1000 give two chunks.
        if (c.res.status != zendrel::SvmStatus::ok || c.res.rows == 0) break;
    }
    // The end, or the error, stays.
    const zendrel::SvmChunk* again = zendrel::svmlight_reader_next(r);
    EXPECT_EQ(again->res.status, out.back().res.status);
    EXPECT_EQ(again->res.rows, out.back().res.rows);
    zendrel::svmlight_reader_close(r);
    return out;
}

// The chunks of the threaded reader, taken as the glue to R takes them; the
// fractions read beside them.
std::vector<Chunk> stream_chunks(const char* path, int64_t rows, std::vector<double>* fractions) {
    std::vector<Chunk> out;
    char why[200];
    zendrel::SvmStream* s = zendrel::svmlight_stream_open(path, false, rows, why, sizeof why);
    EXPECT_NE(s, nullptr) << why;
    if (!s) return out;
    EXPECT_TRUE(zendrel::svmlight_stream_ours(s));
    for (;;) {
        const zendrel::SvmChunk* c = zendrel::svmlight_stream_take(s);
        const Chunk k = copy_chunk(*c);
        // The fraction is taken from the chunk itself, as Chunk has no field for it, and before
        // the next call gives the buffers back to the thread.
        fractions->push_back(c->fraction);
        out.push_back(k);
        // The chunk is the thread's again once the next is asked for.
        const bool last = c->res.status != zendrel::SvmStatus::ok || c->res.rows == 0;
        // Called after the last chunk as well, so that the take below the loop really asks for
        // something past the end.
        zendrel::svmlight_stream_next(s);
        if (last) break;
    }
    // The end, or the error, stays.
    const zendrel::SvmChunk* again = zendrel::svmlight_stream_take(s);
    EXPECT_EQ(again->res.status, out.back().res.status);
    EXPECT_EQ(again->res.rows, out.back().res.rows);
    EXPECT_STREQ(again->res.message, out.back().res.message);
    zendrel::svmlight_stream_close(s);
    return out;
}

void expect_same_chunks(const std::vector<Chunk>& got, const std::vector<Chunk>& want) {
    // Fatal, because the loop indexes both lists by the same k.
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(got[k].res.status, want[k].res.status);
        EXPECT_EQ(got[k].res.rows, want[k].res.rows);
        EXPECT_EQ(got[k].res.max_index, want[k].res.max_index);
        EXPECT_EQ(got[k].res.bad_line, want[k].res.bad_line);
        EXPECT_STREQ(got[k].res.message, want[k].res.message);
        // Chunks with any other status carry no arrays, so the status, line and message compared
        // above are all there is.
        if (want[k].res.status != zendrel::SvmStatus::ok) continue;
        EXPECT_EQ(got[k].p, want[k].p);
        EXPECT_EQ(got[k].j, want[k].j);
        EXPECT_TRUE(zendrel_test::SameBits(got[k].x, want[k].x));
        EXPECT_EQ(got[k].y, want[k].y);
    }
}

TEST(Svmlight, GzipFilesReadAsTheirText) {
    const std::string text = random_text(300, 7);
    const Chunk all = read(text, false, 1000);
    ASSERT_EQ(all.res.status, zendrel::SvmStatus::ok);
    for (int parts : {1, 3}) {
        SCOPED_TRACE(parts);
        TempFile f;
        f.write(gzip(text, parts));
        const std::vector<Chunk> got = sync_chunks(f.path(), 1000);
        // The limit of 1000 is above the 300 rows: one chunk has them all and the second is the
        // empty one that marks the end.
        ASSERT_EQ(got.size(), 2u);
        expect_same_chunks({got[0]}, {all});
        EXPECT_EQ(zendrel::svmlight_file_has_zero_index(f.path()), 0);
    }
    // A bad line in gzip data has its number in the text; the zero scan
    // reads gzip too.
    TempFile bad;
    bad.write(gzip("1 1:1\n\n0 2:1 1:1\n"));
    const Chunk r = sync_chunks(bad.path(), 10)[0];
    EXPECT_EQ(r.res.status, zendrel::SvmStatus::bad_line);
    EXPECT_EQ(r.res.bad_line, 3);
    EXPECT_STREQ(r.res.message, "indices not increasing: 1 after 2");
    TempFile zero;
    zero.write(gzip("1 3:1\n0 0:1\n"));
    EXPECT_EQ(zendrel::svmlight_file_has_zero_index(zero.path()), 1);
}

TEST(Svmlight, BrokenGzipIsAnErrorOfReading) {
    const std::string packed = gzip(random_text(50, 8));
    struct Broken {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // `packed` is a single member, so the appended text starts at byte packed.size(). That
    // position counts compressed bytes in the file, not bytes of the text.
    const Broken cases[] = {
        {"cut short", packed.substr(0, packed.size() / 2),
         "the gzip data ends early (the file is cut short)"},
        {"only the magic", "\x1f\x8b", "the gzip data ends early (the file is cut short)"},
        {"not gzip after the magic", "\x1f\x8bthis is text\n",
         "the gzip data is corrupt (unknown compression method)"},
        {"garbage after a member", packed + "1 1:1\n",
         "bytes that are not gzip data follow the gzip data (at byte " +
             std::to_string(packed.size()) + " of the file)"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile f;
        f.write(c.bytes);
        // The first chunk is already the error: 50 rows don't fill a chunk of 1000, so the parser
        // reads on into the broken part, and rows read before it are not given out.
        const Chunk r = sync_chunks(f.path(), 1000)[0];
        EXPECT_EQ(r.res.status, zendrel::SvmStatus::cannot_read);
        EXPECT_EQ(std::string(r.res.message), c.message);
        std::vector<double> fractions;
        const std::vector<Chunk> s = stream_chunks(f.path(), 1000, &fractions);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back().res.status, zendrel::SvmStatus::cannot_read);
        EXPECT_EQ(std::string(s.back().res.message), c.message);
    }
}

TEST(Svmlight, TheThreadedReaderGivesTheParsersChunks) {
    const std::string text = random_text(200, 9);
    // The same rows with a malformed line near the end.
    const std::string bad = text + "1 1:1\n0 5:1 5:2\n1 2:2\n";
    for (const std::string* t : {&text, &bad}) {
        for (bool packed : {false, true}) {
            TempFile f;
            f.write(packed ? gzip(*t, 2) : *t);
            // For the 200 good rows these give 200, 29 and 1 chunks with rows, plus the empty one
            // at the end; with 7, the 29th chunk holds the 4 rows left after 28 * 7 = 196.
            for (int64_t rows : {int64_t{1}, int64_t{7}, int64_t{1000}}) {
                SCOPED_TRACE(std::to_string(rows) + (packed ? " rows, gzip" : " rows") +
                             (t == &bad ? ", a bad line" : ""));
                std::vector<double> fractions;
                const std::vector<Chunk> got = stream_chunks(f.path(), rows, &fractions);
                expect_same_chunks(got, sync_chunks(f.path(), rows));
                // The parser's own chunks have no fractions to compare with, so these are checked
                // for order and range alone: never falling, and within 0 and 1.
                for (size_t k = 1; k < fractions.size(); ++k)
                    EXPECT_LE(fractions[k - 1], fractions[k]);
                EXPECT_GE(fractions.front(), 0);
                // Only the good text must end at exactly 1. For the bad one the value is compared
                // with itself, which leaves the upper bound below as its check.
                EXPECT_EQ(fractions.back(), t == &text ? 1.0 : fractions.back());
                EXPECT_LE(fractions.back(), 1.0);
            }
        }
    }
    char why[200];
    EXPECT_EQ(zendrel::svmlight_stream_open("/tmp/zendrel-no-such-file", false, 5, why, sizeof why),
              nullptr);
    EXPECT_STREQ(why, "cannot open the file: No such file or directory");
}

TEST(Svmlight, ThreadedReadersCloseMidChunkAndRunSideBySide) {
    TempFile f;
    f.write(random_text(20000, 10));
    // Closed while the first chunk is being parsed, and after one chunk.
    for (int taken = 0; taken < 2; ++taken) {
        char why[200];
        zendrel::SvmStream* s = zendrel::svmlight_stream_open(f.path(), false, 5000, why, sizeof why);
        ASSERT_NE(s, nullptr);
        // Asks for the next chunk without taking the first, so the close comes with most of the
        // 20000 rows still to be parsed.
        if (taken) zendrel::svmlight_stream_next(s);
        zendrel::svmlight_stream_close(s);
    }
    // Readers of one file in several threads at once read alike.
    std::vector<double> fractions;
    const std::vector<Chunk> want = stream_chunks(f.path(), 3000, &fractions);
    // Both vectors get their full size before a thread starts. Each thread then writes only its
    // own element and nothing is moved, so no lock is needed.
    std::vector<std::vector<Chunk>> got(4);
    std::vector<std::vector<double>> seen(4);
    std::vector<std::thread> threads;
    // t is captured by value, since the loop changes it while the threads run. The rest is
    // captured by reference and must live until the joins.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { got[t] = stream_chunks(f.path(), 3000, &seen[t]); });
    // All threads are joined before the results are looked at, as a running thread may still be
    // writing its element.
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        expect_same_chunks(got[t], want);
        // The fractions must match exactly, so they may depend on the file and the chunk but not
        // on how the threads were timed.
        EXPECT_EQ(seen[t], fractions);
    }
}

}  // namespace
