/*
 * Generates reproducible sparse and dense training sets and moves them to and from directories of
 * raw arrays. Random draws come from one seeded stream per set, while the true weights are hashed
 * from the feature number, so sets made with different seeds share one ground truth. A sparse set
 * is built row by row, and its column layout is then derived from the finished rows. On disk the
 * arrays carry no header: their lengths come from info.txt, which the readers load first. Failures
 * are reported as std::runtime_error.
 */
#include "data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace zendrel_bench {
namespace {

// Each step can be undone (adding a constant, xor with a right shift, multiplying by an odd
// number), so different inputs give different outputs. The added constant keeps 0 from mapping to
// 0.
uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// xoshiro256**: a small, fast stream whose output is fixed by its seed on
// every platform (the standard library's distributions are not).
struct Rng {
    // All four words must not be zero together, or the stream would stay at zero. The seeding
    // rules that out, since mix64(0) is not 0.
    uint64_t s[4];
    explicit Rng(uint64_t seed) {
        // Chained: each word is the mix of the one before, so nearby seeds still start from
        // unrelated states.
        for (auto& v : s) v = seed = mix64(seed);
    }
    // k must lie in 1 to 63, because a shift by 64 is undefined; the callers use 7 and 45.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
        // Both values are taken from s[1] before the updates below change it. The order of those
        // updates is part of the generator, and changing it would change every data set.
        const uint64_t out = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return out;
    }
    // In (0, 1): never 0, so its logarithm is finite.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1p-53; }
};

constexpr double kPi = 3.14159265358979323846;

// A standard normal that depends on h alone, by the cosine half of Box-Muller, with the second
// uniform drawn from mix64(h). Adding 0.5 keeps u1 above 0, so the logarithm is finite.
double normal_from(uint64_t h) {
    const double u1 = (static_cast<double>(h >> 11) + 0.5) * 0x1p-53;
    const double u2 = (static_cast<double>(mix64(h) >> 11) + 0.5) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// A field's vocabulary: 10 values for field 0 up to 10^6 for the last.
double vocabulary(int f) { return std::floor(std::pow(10.0, 1.0 + 5.0 * f / (kFields - 1))); }

// A rank in 1 .. v with probability roughly proportional to rank^-1.1
// (the inverse of the continuous Zipf distribution's CDF).
int64_t zipf_rank(double v, double u) {
    constexpr double t = 1.0 - 1.1;
    // With v = 10, u near 0 gives rank 1, u = 0.5 gives r of about 3.09 and so rank 3, and u near
    // 1 approaches 11.
    const double r = std::pow(1.0 + u * (std::pow(v + 1.0, t) - 1.0), 1.0 / t);
    // Needed at the ends: u close to 1 can truncate to v + 1, and rounding could fall below 1.
    return std::clamp<int64_t>(static_cast<int64_t>(r), 1, static_cast<int64_t>(v));
}

// The ground truth: a bias of -1.2 and one feature in five with a
// standard-normal weight.
double true_weight(int64_t j, int64_t nfeat) {
    // Feature 0 is in every row, so this sets the base rate: a row with no other weighted feature
    // has label 1 with probability of about 0.23.
    if (j == 0) return -1.2;
    // The weight is recomputed from j and nfeat on each call, so no table is stored.
    const uint64_t h = mix64(static_cast<uint64_t>(j) * 0x2545F4914F6CDD1DULL ^
                             static_cast<uint64_t>(nfeat) ^ 0x7A3D5E1BULL);
    if ((h >> 32) % 5 != 0) return 0.0;
    return normal_from(h);
}

// Takes 64 bits so that the caller's product arrives whole: 79536431 rows of 27 give 2147483637
// and pass, one row more gives 2147483664 and throws.
void check_fits_int32(int64_t n, const char* what) {
    if (n > 2147483647) throw std::runtime_error(std::string(what) + " exceeds 32-bit offsets");
}

// For "a/b" this makes "a" and then "a/b". Starting at 1 skips a leading slash. Results are
// ignored because a directory that exists already is fine; if one could not be made, opening the
// first file in it throws.
void mkdirs(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
}

template <typename T>
void write_array(const std::string& path, const std::vector<T>& v) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    const size_t n = std::fwrite(v.data(), sizeof(T), v.size(), f);
    // fclose is tested as well as the count, since buffered data may fail to reach the disk only
    // at that point. It stands first so that the file is closed even after a short write.
    if (std::fclose(f) != 0 || n != v.size()) throw std::runtime_error("short write " + path);
}

// n comes from info.txt, and a file with fewer elements throws rather than leaving zeros at the
// end.
template <typename T>
std::vector<T> read_array(const std::string& path, int64_t n) {
    std::vector<T> v(static_cast<size_t>(n));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot read " + path);
    const size_t got = std::fread(v.data(), sizeof(T), v.size(), f);
    // Closed before the count is tested, so the throw does not leak the handle.
    std::fclose(f);
    if (got != v.size()) throw std::runtime_error("short read " + path);
    return v;
}

struct Info {
    std::string kind;
    int64_t nrow = 0, ncol = 0, nnz = 0;
};

// Keys may come in any order. A missing one leaves its default, so a file without a kind fails the
// kind test in read_sparse and read_dense.
Info read_info(const std::string& dir) {
    std::ifstream in(dir + "/info.txt");
    if (!in) throw std::runtime_error("cannot read " + dir + "/info.txt");
    Info info;
    std::string key;
    while (in >> key) {
        if (key == "kind") in >> info.kind;
        else if (key == "nrow") in >> info.nrow;
        else if (key == "ncol") in >> info.ncol;
        else if (key == "nnz") in >> info.nnz;
        else throw std::runtime_error("unknown key " + key + " in " + dir + "/info.txt");
    }
    return info;
}

void write_info(const std::string& dir, const char* kind, int64_t nrow, int64_t ncol, int64_t nnz) {
    std::ofstream out(dir + "/info.txt");
    out << "kind " << kind << "\nnrow " << nrow << "\nncol " << ncol << "\nnnz " << nnz << "\n";
    // Stream errors persist, so this one test also catches a failed open.
    if (!out) throw std::runtime_error("cannot write " + dir + "/info.txt");
}

}  // namespace

// nfeat must be well above 27: a row needs 26 different features besides the bias, and with too
// few the probing loop below could not end.
SparseSet make_ctr(int64_t nrow, int64_t nfeat, uint64_t seed) {
    check_fits_int32(nrow * kValuesPerRow, "stored values");
    SparseSet s;
    s.nrow = nrow;
    s.ncol = nfeat;
    s.row_ptr.reserve(static_cast<size_t>(nrow) + 1);
    s.row_col.reserve(static_cast<size_t>(nrow * kValuesPerRow));
    s.y.reserve(static_cast<size_t>(nrow));
    s.row_ptr.push_back(0);
    // One stream serves the whole set with 27 draws per row, 26 ranks and a label; probing takes
    // none. Adding or reordering draws changes all the data that follows.
    Rng rng(seed);
    std::vector<double> vocab(kFields);
    for (int f = 0; f < kFields; ++f) vocab[f] = vocabulary(f);
    int32_t row[kValuesPerRow];
    for (int64_t i = 0; i < nrow; ++i) {
        int k = 0;
        row[k++] = 0;
        for (int f = 0; f < kFields; ++f) {
            const int64_t rank = zipf_rank(vocab[f], rng.uniform());
            // Ranks stay at or below 10^6, far under 2^40, so the field number and the rank do not
            // overlap and each pair has its own hash.
            uint64_t h = mix64(static_cast<uint64_t>(f) << 40 ^ static_cast<uint64_t>(rank));
            int32_t j;
            // Two fields hashed onto one feature: probe on, so every row
            // stores exactly kValuesPerRow distinct features.
            for (;;) {
                // Falls in 1 to nfeat - 1, which keeps id 0 for the bias.
                j = static_cast<int32_t>(1 + h % static_cast<uint64_t>(nfeat - 1));
                if (std::find(row, row + k, j) == row + k) break;
                h = mix64(h);
            }
            row[k++] = j;
        }
        // Ascending columns give the row layout one definite order, the same that a walk over the
        // columns rebuilds. It also fixes the order in which the score is summed.
        std::sort(row, row + k);
        double score = 0.0;
        for (int a = 0; a < k; ++a) score += true_weight(row[a], nfeat);
        const double p = 1.0 / (1.0 + std::exp(-score));
        s.row_col.insert(s.row_col.end(), row, row + k);
        s.row_ptr.push_back(static_cast<int32_t>(s.row_col.size()));
        s.y.push_back(rng.uniform() < p ? 1.0 : 0.0);
    }
    // Must come before fill_columns, because nnz() is the size of row_val.
    s.row_val.assign(s.row_col.size(), 1.0);
    fill_columns(s);
    return s;
}

DenseSet make_dense(int64_t nrow, int64_t ncol, uint64_t seed) {
    DenseSet d;
    d.nrow = nrow;
    d.ncol = ncol;
    d.x.resize(static_cast<size_t>(nrow * ncol));
    d.y.resize(static_cast<size_t>(nrow));
    std::vector<double> truth(static_cast<size_t>(ncol), 0.0);
    // The integer division counts the weighted features: 100 columns give 20 and a scale of about
    // 0.447, so 20 terms of expected variance 0.2 add up to 4, a standard deviation of 2.
    const double scale = 2.0 / std::sqrt(static_cast<double>((ncol + 4) / 5));
    for (int64_t j = 0; j < ncol; j += 5)
        truth[j] = scale * normal_from(mix64(static_cast<uint64_t>(j) ^ 0x51ED2701ULL));
    Rng rng(seed);
    for (int64_t r = 0; r < nrow; ++r) {
        double score = 0.0;
        for (int64_t j = 0; j < ncol; j += 2) {
            // Box-Muller: one pair of uniforms gives two normals.
            const double rad = std::sqrt(-2.0 * std::log(rng.uniform()));
            const double ang = 2.0 * kPi * rng.uniform();
            const double a = rad * std::cos(ang), b = rad * std::sin(ang);
            d.x[r + j * nrow] = a;
            score += truth[j] * a;
            // With an odd ncol the last pair's second normal is computed and dropped, so the last
            // column is not overrun.
            if (j + 1 < ncol) {
                d.x[r + (j + 1) * nrow] = b;
                score += truth[j + 1] * b;
            }
        }
        const double p = 1.0 / (1.0 + std::exp(-score));
        d.y[r] = rng.uniform() < p ? 1.0 : 0.0;
    }
    return d;
}

// n must lie in 0 to s.nrow, and s must have its row layout filled, as everything is cut from
// that.
SparseSet head(const SparseSet& s, int64_t n) {
    SparseSet h;
    h.nrow = n;
    h.ncol = s.ncol;
    const int64_t end = s.row_ptr[n];
    h.row_ptr.assign(s.row_ptr.begin(), s.row_ptr.begin() + n + 1);
    h.row_col.assign(s.row_col.begin(), s.row_col.begin() + end);
    h.row_val.assign(s.row_val.begin(), s.row_val.begin() + end);
    h.y.assign(s.y.begin(), s.y.begin() + n);
    // Rebuilt rather than cut, because dropping rows shortens columns throughout the set.
    fill_columns(h);
    return h;
}

// A counting sort by column. Rows {0, 2} and {0, 1} over 3 columns give the counts 0, 2, 1, 1,
// which sum to offsets 0, 2, 3, 4, and col_row becomes 0, 1, 1, 0.
void fill_columns(SparseSet& s) {
    const int64_t nnz = s.nnz();
    s.col_ptr.assign(static_cast<size_t>(s.ncol) + 1, 0);
    for (int64_t k = 0; k < nnz; ++k) ++s.col_ptr[s.row_col[k] + 1];
    for (int64_t j = 0; j < s.ncol; ++j) s.col_ptr[j + 1] += s.col_ptr[j];
    s.col_row.resize(static_cast<size_t>(nnz));
    s.col_val.resize(static_cast<size_t>(nnz));
    // A copy of the column starts to advance while placing values, so that col_ptr keeps the
    // offsets.
    std::vector<int32_t> next(s.col_ptr.begin(), s.col_ptr.end() - 1);
    // Going through the rows in order leaves the row numbers ascending within each column.
    for (int64_t r = 0; r < s.nrow; ++r) {
        for (int64_t k = s.row_ptr[r]; k < s.row_ptr[r + 1]; ++k) {
            const int32_t pos = next[s.row_col[k]]++;
            s.col_row[pos] = static_cast<int32_t>(r);
            s.col_val[pos] = s.row_val[k];
        }
    }
}

void write_sparse(const SparseSet& s, const std::string& dir) {
    mkdirs(dir);
    write_array(dir + "/y.f64", s.y);
    write_array(dir + "/csr_ptr.i32", s.row_ptr);
    write_array(dir + "/csr_idx.i32", s.row_col);
    write_array(dir + "/csr_val.f64", s.row_val);
    write_array(dir + "/csc_ptr.i32", s.col_ptr);
    write_array(dir + "/csc_idx.i32", s.col_row);
    write_array(dir + "/csc_val.f64", s.col_val);
    // Written last, so in a new directory a failed array write leaves no info.txt and the readers
    // refuse the set.
    write_info(dir, "sparse", s.nrow, s.ncol, s.nnz());
}

void write_dense(const DenseSet& d, const std::string& dir) {
    mkdirs(dir);
    write_array(dir + "/y.f64", d.y);
    write_array(dir + "/x.f64", d.x);
    write_info(dir, "dense", d.nrow, d.ncol, d.nrow * d.ncol);
}

// With rows false, row_val stays empty and nnz() returns 0, so callers that load columns alone
// must take the count from col_val.
SparseSet read_sparse(const std::string& dir, bool rows, bool cols) {
    const Info info = read_info(dir);
    if (info.kind != "sparse") throw std::runtime_error(dir + " is not a sparse set");
    SparseSet s;
    s.nrow = info.nrow;
    s.ncol = info.ncol;
    s.y = read_array<double>(dir + "/y.f64", info.nrow);
    if (rows) {
        s.row_ptr = read_array<int32_t>(dir + "/csr_ptr.i32", info.nrow + 1);
        s.row_col = read_array<int32_t>(dir + "/csr_idx.i32", info.nnz);
        s.row_val = read_array<double>(dir + "/csr_val.f64", info.nnz);
    }
    if (cols) {
        s.col_ptr = read_array<int32_t>(dir + "/csc_ptr.i32", info.ncol + 1);
        s.col_row = read_array<int32_t>(dir + "/csc_idx.i32", info.nnz);
        s.col_val = read_array<double>(dir + "/csc_val.f64", info.nnz);
    }
    return s;
}

DenseSet read_dense(const std::string& dir) {
    const Info info = read_info(dir);
    if (info.kind != "dense") throw std::runtime_error(dir + " is not a dense set");
    DenseSet d;
    d.nrow = info.nrow;
    d.ncol = info.ncol;
    d.y = read_array<double>(dir + "/y.f64", info.nrow);
    // The length is computed from the shape; the nnz line is not used for dense sets.
    d.x = read_array<double>(dir + "/x.f64", info.nrow * info.ncol);
    return d;
}

std::string read_kind(const std::string& dir) { return read_info(dir).kind; }

}  // namespace zendrel_bench
