// The svmlight reader on a table of inputs, each with its exact outcome:
// the rows, labels, columns and values read, or the line and message of
// the first malformed line; then chunking, positions and the zero scan.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "bits.h"
#include "svmlight.h"

namespace {

struct Text {
    std::string s;
    size_t at = 0;
    int64_t step = 1 << 20;  // the most bytes one read gives
};

int64_t read_text(void* context, char* buf, int64_t n) {
    Text& t = *static_cast<Text*>(context);
    int64_t k = static_cast<int64_t>(t.s.size() - t.at);
    if (k > n) k = n;
    if (k > t.step) k = t.step;
    std::memcpy(buf, t.s.data() + t.at, static_cast<size_t>(k));
    t.at += static_cast<size_t>(k);
    return k;
}

struct Chunk {
    zendrel::SvmResult res;
    std::vector<int> p, j;
    std::vector<double> x, y;
};

// Counts, then fills, as the door does.
Chunk read(const std::string& s, bool zero_based, int64_t max_rows = 1000, int64_t step = 1 << 20,
           size_t from = 0, int64_t first_line = 0) {
    Text t{s, from, step};
    const zendrel::SvmResult count =
        zendrel::svmlight_read(zendrel::SvmBytes{read_text, &t}, zero_based, max_rows, first_line,
                               zendrel::SvmOut{});
    Chunk c;
    c.p.assign(static_cast<size_t>(count.rows + 1), -7);
    c.j.assign(static_cast<size_t>(count.values), -7);
    c.x.assign(static_cast<size_t>(count.values), -7);
    c.y.assign(static_cast<size_t>(count.rows), -7);
    zendrel::SvmOut out;
    out.p = c.p.data();
    out.j = c.j.data();
    out.x = c.x.data();
    out.y = c.y.data();
    out.max_rows = count.rows;
    out.max_values = count.values;
    Text u{s, from, step};
    c.res = zendrel::svmlight_read(zendrel::SvmBytes{read_text, &u}, zero_based, max_rows,
                                   first_line, out);
    if (c.res.status == zendrel::SvmStatus::ok) {
        EXPECT_EQ(c.res.bytes, count.bytes);
        EXPECT_EQ(c.res.lines, count.lines);
        EXPECT_EQ(c.res.values, count.values);
    }
    return c;
}

struct Case {
    const char* name;
    std::string text;
    bool zero_based;
    // Accepted: the rows, as p / j / x / y; rejected: the line and message.
    std::vector<int> p, j;
    std::vector<double> x, y;
    int64_t bad_line;
    const char* message;
};

TEST(Svmlight, ReadsOrRejectsEachLineExactly) {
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
        for (int64_t step : {int64_t{1} << 20, int64_t{1}, int64_t{3}}) {
            SCOPED_TRACE(step);
            const Chunk got = read(c.text, c.zero_based, 1000, step);
            if (c.bad_line == 0) {
                ASSERT_EQ(got.res.status, zendrel::SvmStatus::ok) << got.res.message;
                EXPECT_EQ(got.p, c.p);
                EXPECT_EQ(got.j, c.j);
                EXPECT_TRUE(zendrel_test::SameBits(got.x, c.x));
                EXPECT_EQ(got.y, c.y);
                EXPECT_EQ(got.res.bytes, static_cast<int64_t>(c.text.size()));
            } else {
                EXPECT_EQ(got.res.status, zendrel::SvmStatus::bad_line);
                EXPECT_EQ(got.res.bad_line, c.bad_line);
                EXPECT_STREQ(got.res.message, c.message);
            }
        }
    }
}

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
            const Chunk c = read(text, false, rows, 2, at, line);
            ASSERT_EQ(c.res.status, zendrel::SvmStatus::ok);
            at += static_cast<size_t>(c.res.bytes);
            line += c.res.lines;
            if (c.res.rows == 0) {
                EXPECT_EQ(at, text.size());
                break;
            }
            y.insert(y.end(), c.y.begin(), c.y.end());
            x.insert(x.end(), c.x.begin(), c.x.end());
            j.insert(j.end(), c.j.begin(), c.j.end());
        }
        EXPECT_EQ(y, all.y);
        EXPECT_EQ(x, all.x);
        EXPECT_EQ(j, all.j);
    }
    // The line number of a bad line counts from the start of the file.
    const std::string bad = "1 1:1\n\n1 1:1\n1 0:1\n";
    const Chunk first = read(bad, false, 1);
    const Chunk second = read(bad, false, 5, 1 << 20, static_cast<size_t>(first.res.bytes),
                              first.res.lines);
    EXPECT_EQ(first.res.lines, 1);
    EXPECT_EQ(second.res.status, zendrel::SvmStatus::bad_line);
    EXPECT_EQ(second.res.bad_line, 4);
}

TEST(Svmlight, ScansForIndexZero) {
    struct Z {
        const char* text;
        int want;
    };
    const Z cases[] = {{"1 1:1 2:2\n", 0}, {"1 1:1\n0 0:1\n", 1}, {"1 00:1\n", 1},
                       {"0 10:1 # 0:1\n", 0}, {"0:1\n", 0}, {"", 0}, {"1 100:0\n", 0}};
    for (const Z& c : cases) {
        SCOPED_TRACE(c.text);
        Text t{c.text};
        EXPECT_EQ(zendrel::svmlight_has_zero_index(zendrel::SvmBytes{read_text, &t}), c.want);
    }
}

TEST(Svmlight, ReadsAFileFromAnOffset) {
    char path[] = "/tmp/zendrel-svmlight-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "1 1:1\n0 0:2\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    zendrel::SvmResult r = zendrel::svmlight_read_file(path, 6, true, 10, 1, zendrel::SvmOut{});
    EXPECT_EQ(r.status, zendrel::SvmStatus::ok);
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(r.values, 1);
    EXPECT_EQ(zendrel::svmlight_file_has_zero_index(path), 1);
    std::remove(path);
    r = zendrel::svmlight_read_file(path, 0, true, 10, 0, zendrel::SvmOut{});
    EXPECT_EQ(r.status, zendrel::SvmStatus::cannot_read);
    EXPECT_STREQ(r.message, "cannot open the file: No such file or directory");
    EXPECT_EQ(zendrel::svmlight_file_has_zero_index(path), -1);
}

}  // namespace
