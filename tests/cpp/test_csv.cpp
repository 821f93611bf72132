// The CSV record reader on a table of hostile files, each with its exact
// outcome (the records of each chunk, or the line and message of the
// error), plain and gzip; the byte reader's gzip faults (cuts at many
// offsets, corrupt data, trailing bytes, several members) and its line
// limit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "csv.h"
#include "file_bytes.h"

namespace {

// A file under /tmp that lives as long as the object: the constructor creates it empty and the
// destructor removes it. Copying is deleted because two owners would remove the same path.
class TempFile {
  public:
    TempFile() {
        // mkstemp fills in the X characters of path_ in place and creates the file, so path_ must
        // be a writable array. The descriptor is closed at once because write() opens the file
        // again by name.
        const int fd = mkstemp(path_);
        EXPECT_GE(fd, 0);
        close(fd);
    }
    ~TempFile() { std::remove(path_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* path() const { return path_; }
    // Replaces the file's content, since "wb" truncates. An ASSERT that fails returns from this
    // method alone, and the calling test goes on with whatever was written.
    void write(const std::string& bytes) const {
        std::FILE* f = std::fopen(path_, "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }

  private:
    char path_[40] = "/tmp/zendrel-csv-XXXXXX";
};

// `text` gzip-compressed, in as many members as `parts` cuts it into.
std::string gzip(const std::string& text, int parts = 1) {
    std::string out;
    // Rounded up, so there are at most `parts` members and sometimes fewer: 24 bytes in 2 parts
    // give a step of 13 and members of 13 and 11 bytes, but 12 bytes in 4 parts give a step of 4
    // and just 3 members.
    const size_t step = text.size() / parts + 1;
    // The second condition gives an empty text one pass, so it becomes a complete member that
    // holds no bytes instead of an empty file.
    for (size_t at = 0; at < text.size() || out.empty(); at += step) {
        z_stream zs{};
        // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its
        // own format.
        EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        const size_t n = std::min(step, text.size() - at);
        // deflateBound is the largest size the output can reach, so a single deflate call with
        // Z_FINISH has room to end the stream. The buffer is cut to the bytes really written
        // afterwards.
        std::string member(deflateBound(&zs, n) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = reinterpret_cast<Bytef*>(&member[0]);
        zs.avail_out = static_cast<uInt>(member.size());
        EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        member.resize(zs.total_out);
        deflateEnd(&zs);
        out += member;
        if (text.empty()) break;
    }
    return out;
}

// What read_all() saw of one file. After an error, chunks and starts still hold what was delivered
// before it, and the error itself is in status, bad_line and message.
struct Read {
    std::vector<std::string> chunks;        // the text of each chunk
    std::vector<std::vector<int64_t>> starts;  // each row's first line
    zendrel::CsvStatus status = zendrel::CsvStatus::ok;
    int64_t bad_line = 0;
    std::string message;
    // The number of the last line of the last chunk kept, with skipped header lines counted.
    int64_t lines = 0;
    double fraction = 0;
    std::vector<std::string> spilled;  // each chunk's spill file: "name=content"
};

// The file's bytes, or "(none)" when it cannot be opened, which lets a test assert that a file is
// gone.
std::string contents(const char* path) {
    std::string out;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return "(none)";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Every chunk of the file through the threaded reader, until the end or an
// error.
Read read_all(const char* path, int64_t skip, int64_t rows, zendrel::CsvOptions opts = {}) {
    Read r;
    char why[200] = {};
    zendrel::CsvStream* s = zendrel::csv_stream_open(path, opts, skip, rows, why, sizeof why);
    // A failed open gives no stream, so there is nothing to close. It is reported as cannot_read
    // with the text from `why`, in the same form as an error met while reading.
    if (!s) {
        r.status = zendrel::CsvStatus::cannot_read;
        r.message = why;
        return r;
    }
    for (;;) {
        const zendrel::CsvChunk* c = zendrel::csv_stream_take(s);
        // The status is looked at before the records, so an error chunk adds no text to the
        // result.
        if (c->status != zendrel::CsvStatus::ok) {
            r.status = c->status;
            r.bad_line = c->bad_line;
            r.message = c->message;
            break;
        }
        r.fraction = c->fraction;
        // A chunk that is ok but has no records marks the end. The fraction is stored before this
        // check, so the one left in the result is that of the end marker, even for a file with
        // nothing but a header.
        if (c->records == 0) break;
        // first_line is the number of lines before the chunk, so it must equal the line reached by
        // the chunk before. A gap or an overlap in the line count shows up here.
        if (!r.chunks.empty()) {
            EXPECT_EQ(c->first_line, r.lines);
        }
        // The text is copied by its byte count while the chunk is held, before csv_stream_next()
        // moves on. The spill file is read here for the same reason: the two files are used in
        // turn, so a later chunk replaces its content.
        r.chunks.emplace_back(c->text, static_cast<size_t>(c->bytes));
        if (c->file) r.spilled.push_back(std::string(c->file) + "=" + contents(c->file));
        std::vector<int64_t> starts;
        for (int64_t k = 0; k < c->rows; ++k)
            starts.push_back(c->row_line ? c->row_line[k] : c->first_line + 1 + k);
        r.starts.push_back(starts);
        r.lines = c->first_line + c->lines;
        zendrel::csv_stream_next(s);
    }
    // Reached both at the end and after an error, so a stream that was opened is closed exactly
    // once.
    zendrel::csv_stream_close(s);
    return r;
}

// Puts `sep` between the items but not before the first. An empty list and a list of one empty
// string both give an empty result, so tests that need to tell them apart must look at the size.
std::string joined(const std::vector<std::string>& v, const char* sep = "|") {
    std::string out;
    for (size_t k = 0; k < v.size(); ++k) out += (k ? sep : "") + v[k];
    return out;
}

struct Case {
    const char* name;
    std::string text;
    int64_t rows;                 // records per chunk
    std::string chunks;           // the chunks' text joined by "|", or the error
    zendrel::CsvStatus status;
    int64_t bad_line;
    std::string starts;           // each row's first line, as "1,2,4"
};

// Flattens the chunks into one list, so the borders between chunks do not show: {2}, {}, {5} gives
// "2,5".
std::string starts_of(const Read& r) {
    std::string out;
    for (const auto& c : r.starts)
        for (int64_t s : c) out += (out.empty() ? "" : ",") + std::to_string(s);
    return out;
}

using zendrel::CsvStatus;

const std::vector<Case>& cases() {
    // An open quote is reported at the line where it was opened, not at the end of the file where
    // it is noticed. A NUL byte in the header is still a fault although the header is skipped.
    static const std::vector<Case> all = {
        {"records cut at line ends", "a,b\n1,x\n2,y\n3,z\n", 2, "1,x\n2,y\n|3,z\n", CsvStatus::ok,
         0, "2,3,4"},
        {"no line end at the end", "a,b\n1,x\n2,y", 5, "1,x\n2,y\n", CsvStatus::ok, 0, "2,3"},
        {"blank lines are records but not rows", "a,b\n1,x\n\n\r\n2,y\n\n", 1,
         "1,x\n|\n|\r\n|2,y\n|\n", CsvStatus::ok, 0, "2,5"},
        {"CRLF line ends", "a,b\r\n1,x\r\n2,y\r\n", 1, "1,x\r\n|2,y\r\n", CsvStatus::ok, 0, "2,3"},
        {"a quoted line break is one field", "a,b\n1,\"red\nx\"\n2,y\n", 1,
         "1,\"red\nx\"\n|2,y\n", CsvStatus::ok, 0, "2,4"},
        {"doubled quotes inside quotes", "a,b\n1,\"say \"\"hi\"\"\n!\"\n2,y\n", 5,
         "1,\"say \"\"hi\"\"\n!\"\n2,y\n", CsvStatus::ok, 0, "2,4"},
        {"a quote left open", "a,b\n1,x\n2,\"y\n3,z\n", 1, "a quoted field opened here is not "
         "closed by the end of the file", CsvStatus::bad_record, 3, ""},
        {"a NUL byte", std::string("a,b\n1,x\nblue,2,0\0junk\n3,z\n", 24), 1,
         "a NUL byte (the file is binary or corrupt)", CsvStatus::bad_record, 3, ""},
        {"a NUL byte in the header", std::string("a\0,b\n1,x\n", 9), 1,
         "a NUL byte (the file is binary or corrupt)", CsvStatus::bad_record, 1, ""},
        {"a record longer than the limit", "a,b\n1,x\n" + std::string(100, 'q') + "\n2,y\n", 10,
         "a record longer than 64 bytes", CsvStatus::bad_record, 3, ""},
        {"an open quote runs into the limit", "a,b\n1,\"x\n" + std::string(100, 'q') + "\n", 10,
         "a record longer than 64 bytes (a quoted field may be left open)",
         CsvStatus::bad_record, 2, ""},
        {"only a header", "a,b\n", 3, "", CsvStatus::ok, 0, ""},
        {"empty", "", 3, "", CsvStatus::ok, 0, ""},
    };
    return all;
}

TEST(Csv, HostileFilesGiveTheirRecordsOrTheLineOfTheirFault) {
    zendrel::CsvOptions opts;
    // Low enough that the lines of 100 bytes in the table break the limit, while the table's other
    // records stay well under it.
    opts.max_line = 64;
    for (const Case& c : cases()) {
        for (bool packed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (packed ? " (gzip)" : ""));
            TempFile f;
            // Two members put a gzip border in the middle of the longer texts. The expected
            // outcome is the same as for the plain file, so that border must not show in records,
            // line numbers or messages.
            f.write(packed ? gzip(c.text, 2) : c.text);
            const Read r = read_all(f.path(), 1, c.rows, opts);
            EXPECT_EQ(r.status, c.status);
            if (c.status == CsvStatus::ok) {
                EXPECT_EQ(joined(r.chunks), c.chunks);
                EXPECT_EQ(starts_of(r), c.starts);
                EXPECT_EQ(r.fraction, 1.0);
            } else {
                EXPECT_EQ(r.message, c.chunks);
                EXPECT_EQ(r.bad_line, c.bad_line);
            }
        }
    }
}

TEST(Csv, ChunksAreTheRecordsWhateverTheirSize) {
    // A fixed seed, so that a failure can be run again.
    std::mt19937 rng(20261226);
    std::string text = "a,b,c\n";
    std::vector<std::string> records;
    for (int k = 0; k < 5000; ++k) {
        // About one record in seven has a line break inside its quoted field, so records and lines
        // are counted differently and a cut at a bare line end would be wrong.
        std::string r = std::to_string(rng() % 1000) + ",\"" + std::string(rng() % 40, 'x') +
                        (rng() % 7 == 0 ? "\n" : "") + "\"," + std::to_string(k) + "\n";
        records.push_back(r);
        text += r;
    }
    for (int64_t rows : {int64_t{1}, int64_t{7}, int64_t{4999}, int64_t{100000}}) {
        SCOPED_TRACE(rows);
        TempFile f;
        f.write(text);
        const Read r = read_all(f.path(), 1, rows);
        ASSERT_EQ(r.status, CsvStatus::ok);
        // The division rounds up, since the last chunk may be short: 7 rows per chunk give 5006 /
        // 7 = 715 chunks, 4999 give 2, the second with one record, and 100000 give 1.
        EXPECT_EQ(r.chunks.size(), static_cast<size_t>((5000 + rows - 1) / rows));
        // The header "a,b,c\n" is 6 bytes. The chunks put together must be the rest of the file
        // byte for byte, with nothing lost or repeated at a border.
        EXPECT_EQ(joined(r.chunks, ""), text.substr(6));
        EXPECT_EQ(r.chunks[0].substr(0, records[0].size()), records[0]);
        const int64_t newlines = std::count(text.begin(), text.end(), '\n');
        // The line count takes in the header and the line breaks inside quotes, so it is larger
        // than the number of records.
        EXPECT_EQ(r.lines, newlines);
    }
}

// Reads one text under three sets of options and expects different records from each, then checks
// that a NUL byte is still refused when it follows a backslash.
TEST(Csv, BackslashEscapesAndNoQuotingChangeWhereRecordsEnd) {
    const std::string text = "a,b\n1,\\\"x\n2,\"y\nz\"\n";
    struct Way {
        const char* name;
        char quote;
        bool escape;
        CsvStatus status;
        std::string chunks;
        int64_t bad_line;
    };
    const Way ways[] = {
        {"escaped quote", '"', true, CsvStatus::ok, "1,\\\"x\n|2,\"y\nz\"\n", 0},
        {"no escapes: the quote opens", '"', false, CsvStatus::bad_record, "1,\\\"x\n2,\"y\n", 4},
        {"no quoting", '\0', false, CsvStatus::ok, "1,\\\"x\n|2,\"y\n|z\"\n", 0},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        zendrel::CsvOptions opts;
        opts.quote = w.quote;
        opts.escape_backslash = w.escape;
        TempFile f;
        f.write(text);
        const Read r = read_all(f.path(), 1, 1, opts);
        EXPECT_EQ(r.status, w.status);
        EXPECT_EQ(joined(r.chunks), w.chunks);
        EXPECT_EQ(r.bad_line, w.bad_line);
    }
    zendrel::CsvOptions opts;
    opts.escape_backslash = true;
    TempFile f;
    // The length of 10 keeps the NUL byte and what follows it in the string.
    f.write(std::string("a,b\n1,\\\0x\n", 10));
    const Read r = read_all(f.path(), 1, 1, opts);
    EXPECT_EQ(r.status, CsvStatus::bad_record);
    EXPECT_EQ(r.bad_line, 2);
    EXPECT_EQ(r.message, "a NUL byte (the file is binary or corrupt)");
}

// Checks that each chunk's spill file holds the chunk's own text, that the names alternate between
// the prefix with 1 and with 2, and that closing the stream removes both.
TEST(Csv, SpilledChunksAreTheirTextInTwoFilesInTurnRemovedOnClose) {
    TempFile f;
    f.write("a,b\n1,2\n3,\"4\n5\"\n6,7\n8,9\n");
    char dir[40] = "/tmp/zendrel-spill-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string prefix = std::string(dir) + "/chunk";
    zendrel::CsvOptions opts;
    // The option is a bare pointer into `prefix`, so the string must stay unchanged until the read
    // is over.
    opts.spill = prefix.c_str();
    const Read r = read_all(f.path(), 1, 1, opts);
    ASSERT_EQ(r.status, CsvStatus::ok);
    EXPECT_EQ(joined(r.chunks), "1,2\n|3,\"4\n5\"\n|6,7\n|8,9\n");
    const std::string one = prefix + "1=", two = prefix + "2=";
    EXPECT_EQ(joined(r.spilled),
              one + "1,2\n|" + two + "3,\"4\n5\"\n|" + one + "6,7\n|" + two + "8,9\n");
    EXPECT_EQ(contents((prefix + "1").c_str()), "(none)");
    EXPECT_EQ(contents((prefix + "2").c_str()), "(none)");
    // rmdir fails on a directory that is not empty, so this also shows that no other file was left
    // behind.
    EXPECT_EQ(rmdir(dir), 0);

    // The directory does not exist, so the first spill file cannot be created. read_all() gives a
    // failed open and an error chunk the same form, so the test holds whichever of the two reports
    // the fault.
    opts.spill = "/nonexistent/zendrel-chunk";
    const Read bad = read_all(f.path(), 1, 1, opts);
    EXPECT_EQ(bad.status, CsvStatus::cannot_read);
    EXPECT_EQ(bad.message,
              "cannot write a chunk to /nonexistent/zendrel-chunk1 (No such file or directory)");
    EXPECT_TRUE(bad.chunks.empty());
}

// The first chunk of `text` read with level columns `levels` of `ncol`
// fields and a spill file: its level values as "u,v,NA|..." (one group per
// level column), the spill file's text, or "unsplit" and the spill file.
std::string split_chunk(const std::string& text, int64_t ncol, std::vector<int> levels) {
    TempFile f;
    f.write(text);
    char dir[40] = "/tmp/zendrel-split-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string prefix = std::string(dir) + "/chunk";
    zendrel::CsvOptions opts;
    // The options hold pointers into `prefix` and `levels`, both of which outlive the stream that
    // is closed below.
    opts.spill = prefix.c_str();
    opts.ncol = ncol;
    opts.level_cols = levels.data();
    opts.nlevel = static_cast<int64_t>(levels.size());
    char why[200] = {};
    // No lines are skipped, so the first line is already a row. At 100 records per chunk, the
    // short texts of the tests fit in the first chunk.
    zendrel::CsvStream* s = zendrel::csv_stream_open(f.path(), opts, 0, 100, why, sizeof why);
    EXPECT_NE(s, nullptr);
    const zendrel::CsvChunk* c = zendrel::csv_stream_take(s);
    EXPECT_EQ(c->status, CsvStatus::ok);
    std::string out;
    // A null `levels` says that the chunk was not split and that its spill file holds the text as
    // it was.
    if (!c->levels) {
        out = "unsplit";
    } else {
        EXPECT_EQ(c->nlevel, static_cast<int64_t>(levels.size()));
        for (int64_t m = 0; m < c->nlevel; ++m) {
            out += m ? "|" : "";
            for (int64_t k = 0; k < c->rows; ++k) {
                // The codes lie one level column after the other, c->rows of them for each: with 3
                // rows, row 2 of the second level column is codes[5].
                const int32_t j = c->codes[m * c->rows + k];
                // A code counts from the first level of its own column, so level_first[m] turns it
                // into an index into the tables that the columns share. For a negative code, a
                // missing value, the index is computed but not used.
                const int64_t at = c->level_first[m] + j;
                out += (k ? "," : "") +
                       (j < 0 ? std::string("NA")
                              : std::string(c->level_text + c->level_start[at],
                                            static_cast<size_t>(c->level_length[at])));
            }
        }
    }
    // Must come before the close, which removes the spill file. The close in turn must come before
    // rmdir, which needs an empty directory.
    out += " / " + contents(c->file);
    zendrel::csv_stream_close(s);
    rmdir(dir);
    return out;
}

// A split chunk has its level columns taken out of the spill file and given as codes, and the
// remaining fields are left there to parse. Text that is not plain enough must come back whole,
// marked "unsplit".
TEST(Csv, PlainChunksGiveTheirLevelColumnsSplitAndTheRestToParse) {
    struct Split {
        const char* name;
        std::string text;
        int64_t ncol;
        std::vector<int> levels;
        std::string out;
    };
    const std::string rest = "1,x\n2,y\n";
    // In the first case the blank record vanishes, an empty level and NA both count as missing,
    // and NA in another column stays as text. A space stops the split at the edge of a level but
    // not inside it. In the last two cases, taking the level out of "v," would leave a blank line,
    // which does not count as a row.
    const Split cases[] = {
        {"plain, blank records and missing values",
         "u,1,a b\nv,2,x\n\nu,,y\nNA,3,z\n,4,w\nv,5,NA", 3, {0},
         "u,v,u,NA,NA,v / 1,a b\n2,x\n,y\n3,z\n4,w\n5,NA\n"},
        {"two level columns, values repeated", "a,1,b\nb,2,a\na,3,a\n", 3, {0, 2},
         "a,b,a|b,a,a / 1\n2\n3\n"},
        {"a quote", "u,1,x\n\"v\",2,y\n", 3, {0}, "unsplit / u,1,x\n\"v\",2,y\n"},
        {"a backslash", "u,1,x\nv\\w,2,y\n", 3, {0}, "unsplit / u,1,x\nv\\w,2,y\n"},
        {"a carriage return", "u,1,x\r\nv,2,y\r\n", 3, {0}, "unsplit / u,1,x\r\nv,2,y\r\n"},
        {"a byte past ASCII", "u,1,x\n\xc3\xa9,2,y\n", 3, {0}, "unsplit / u,1,x\n\xc3\xa9,2,y\n"},
        {"a tab", "u,1,x\nv\tw,2,y\n", 3, {0}, "unsplit / u,1,x\nv\tw,2,y\n"},
        {"a field short", "u,1,x\nv,2\n", 3, {0}, "unsplit / u,1,x\nv,2\n"},
        {"a field too many", "u,1,x\nv,2,y,z\n", 3, {0}, "unsplit / u,1,x\nv,2,y,z\n"},
        {"a space before a level", "u,1,x\n v,2,y\n", 3, {0}, "unsplit / u,1,x\n v,2,y\n"},
        {"a space after a level", "u,1,x\nv ,2,y\n", 3, {0}, "unsplit / u,1,x\nv ,2,y\n"},
        {"a space inside a level", "u,1,x\nv w,2,y\n", 3, {0}, "u,v w / " + rest},
        {"the other fields blank", "u,1\nv,\n", 2, {0}, "unsplit / u,1\nv,\n"},
        {"the other fields spaces", "u,1\nv, \n", 2, {0}, "unsplit / u,1\nv, \n"},
    };
    for (const Split& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_chunk(c.text, c.ncol, c.levels), c.out);
    }
}

// The open itself fails here, so the message is the one csv_stream_open() wrote into `why`, with
// the system's text for the error after the colon.
TEST(Csv, AMissingFileCannotBeOpened) {
    const Read r = read_all("/nonexistent/zendrel.csv", 1, 10);
    EXPECT_EQ(r.status, CsvStatus::cannot_read);
    EXPECT_EQ(r.message, "cannot open the file: No such file or directory");
}

// Reads the whole file through FileBytes.
zendrel::FileFault drain(const std::string& bytes, std::string* message, int64_t* got,
                         int64_t max_line = zendrel::kMaxLineBytes) {
    TempFile f;
    f.write(bytes);
    char why[200];
    // The whole read goes through a callback and its context, taken from bytes(), in pieces of up
    // to 4096 bytes. A positive result is a byte count, 0 is the end and a negative one is a
    // fault.
    zendrel::FileBytes file(f.path(), max_line);
    EXPECT_TRUE(file.ok());
    const zendrel::SvmBytes in = file.bytes();
    char buf[4096];
    int64_t n;
    *got = 0;
    while ((n = in.read(in.context, buf, sizeof buf)) > 0) *got += n;
    // file_fault() gets the path, not the open reader, so its verdict can be compared with what
    // the reads above met: the same fault and message if they failed, none if they reached the
    // end.
    const zendrel::FileFault fault = zendrel::file_fault(f.path(), max_line, why, sizeof why);
    *message = why;
    EXPECT_EQ(fault, n < 0 ? file.fault() : zendrel::FileFault::none);
    if (n < 0) {
        EXPECT_EQ(*message, file.error());
    }
    return fault;
}

TEST(FileBytes, EveryCutOfAGzipFileIsAnErrorThatSaysSo) {
    std::mt19937 rng(7);
    std::string text;
    for (int k = 0; k < 3000; ++k) text += std::to_string(rng()) + "," + std::to_string(k) + "\n";
    const std::string packed = gzip(text, 3);
    std::string message;
    int64_t got;
    // The uncut file must read without a fault first, or the failures below would prove nothing
    // about the cuts.
    ASSERT_EQ(drain(packed, &message, &got), zendrel::FileFault::none);
    EXPECT_EQ(got, static_cast<int64_t>(text.size()));
    // Cuts at 40 offsets across the members, headers and trailers
    // included: never a quiet end.
    for (int k = 1; k <= 40; ++k) {
        // Dividing by 41 keeps the cuts off both ends of the file, for k = 1 as well as k = 40. A
        // cut exactly between two members would leave a complete gzip file and no fault, so a
        // change to the text, the seed or the number of cuts must not put one there.
        const size_t at = packed.size() * k / 41;
        SCOPED_TRACE(at);
        EXPECT_EQ(drain(packed.substr(0, at), &message, &got), zendrel::FileFault::gzip_cut);
        EXPECT_EQ(message, "the gzip data ends early (the file is cut short)");
    }
    // One byte short, the compressed data is complete and just the trailer is cut, so the reader
    // must not stop checking once it has the text.
    EXPECT_EQ(drain(packed.substr(0, packed.size() - 1), &message, &got),
              zendrel::FileFault::gzip_cut);
}

TEST(FileBytes, CorruptAndTrailingBytesEachHaveTheirMessage) {
    const std::string text = "a,b\n1,x\n2,y\n";
    const std::string packed = gzip(text);
    std::string flipped = packed;
    // The gzip header that zlib writes by default is 10 bytes long, so byte 12 lies in the
    // compressed data behind it.
    flipped[12] ^= 0x55;
    struct Fault {
        const char* name;
        std::string bytes;
        zendrel::FileFault fault;
        std::string message;
    };
    // The bad method keeps the two bytes that mark a gzip file and has text where the method
    // belongs. The offset in the trailing-bytes messages counts compressed bytes from 0, so it
    // equals the size of the member before them. A second member that has begun and then stops is
    // a cut, not trailing bytes.
    const Fault faults[] = {
        {"a flipped byte in the data", flipped, zendrel::FileFault::gzip_corrupt, ""},
        {"a bad method", "\x1f\x8bthis is text\n", zendrel::FileFault::gzip_corrupt,
         "the gzip data is corrupt (unknown compression method)"},
        {"text after the member", packed + "3,z\n", zendrel::FileFault::gzip_trailing,
         "bytes that are not gzip data follow the gzip data (at byte " +
             std::to_string(packed.size()) + " of the file)"},
        {"zeros after the member", packed + std::string(8, '\0'),
         zendrel::FileFault::gzip_trailing,
         "bytes that are not gzip data follow the gzip data (at byte " +
             std::to_string(packed.size()) + " of the file)"},
        {"a member, then a cut one", packed + packed.substr(0, 15), zendrel::FileFault::gzip_cut,
         "the gzip data ends early (the file is cut short)"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        std::string message;
        int64_t got;
        EXPECT_EQ(drain(f.bytes, &message, &got), f.fault);
        // The wording in brackets depends on where decoding trips, so the fault listed without a
        // message is checked by how its message starts. rfind from position 0 matches at the start
        // or not at all.
        if (!f.message.empty()) {
            EXPECT_EQ(message, f.message);
        } else {
            EXPECT_EQ(message.rfind("the gzip data is corrupt (", 0), 0u) << message;
        }
    }
    // Members one after the other read as their texts one after the other.
    std::string message;
    int64_t got;
    // Five members in all, since 12 bytes cut by 4 give three. Their texts add up to 12 + 4 + 12 =
    // 28 bytes.
    EXPECT_EQ(drain(packed + gzip("3,z\n") + gzip(text, 4), &message, &got),
              zendrel::FileFault::none);
    EXPECT_EQ(got, static_cast<int64_t>(2 * text.size() + 4));
}

TEST(FileBytes, ALineLongerThanTheLimitStopsTheReadAndNamesItsLine) {
    const std::string text = "short\n" + std::string(5000, 'x') + "\nshort\n";
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed);
        std::string message;
        int64_t got;
        EXPECT_EQ(drain(packed ? gzip(text) : text, &message, &got, 1000),
                  zendrel::FileFault::line_too_long);
        EXPECT_EQ(message, "line 2 is longer than 1000 bytes");
        // Fewer bytes than the long line has were delivered, so the read stopped inside that line
        // and did not first pass it on whole.
        EXPECT_LT(got, 5000);
        // A line of exactly the limit is allowed, and its line end is not counted: 5000 bytes pass
        // under a limit of 5000.
        EXPECT_EQ(drain(packed ? gzip(text) : text, &message, &got, 5000),
                  zendrel::FileFault::none);
        EXPECT_EQ(got, static_cast<int64_t>(text.size()));
    }
}

}  // namespace
