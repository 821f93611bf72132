// The benchmark's data: generated from fixed seeds, held in memory in both
// compressed-sparse forms (rows for the yardstick and scikit-learn, columns
// for the library and R's dgCMatrix), and written to a directory of raw
// little-endian arrays that C++, Python (numpy.fromfile) and R (readBin)
// read alike, so every contestant trains on the same bits.

#ifndef ZENDREL_BENCH_DATA_H
#define ZENDREL_BENCH_DATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace zendrel_bench {

// A sparse data set in both layouts, zero-based, 32-bit offsets.
struct SparseSet {
    int64_t nrow = 0, ncol = 0;
    std::vector<int32_t> row_ptr, row_col;  // CSR: nrow + 1 offsets, column of each value
    std::vector<double> row_val;
    std::vector<int32_t> col_ptr, col_row;  // CSC: ncol + 1 offsets, row of each value
    std::vector<double> col_val;
    std::vector<double> y;
    int64_t nnz() const { return static_cast<int64_t>(row_val.size()); }
};

// A dense data set, column-major (row r, feature j at r + j * nrow).
struct DenseSet {
    int64_t nrow = 0, ncol = 0;
    std::vector<double> x;
    std::vector<double> y;
};

// Click-through-like rows: a bias feature (id 0) plus one value per
// categorical field, each field's value drawn with a Zipf-like skew over its
// own vocabulary and hashed into 1 .. nfeat - 1, all values 1.0. Labels come
// from a logistic ground truth over the hashed features, with a sparse true
// weight vector that depends on nfeat alone, so a training stream and its
// holdout (another seed) share it. Row i depends only on (seed, nfeat, i's
// predecessors), so the first n rows of a longer set are the set of n rows.
constexpr int kFields = 26;
constexpr int kValuesPerRow = kFields + 1;
SparseSet make_ctr(int64_t nrow, int64_t nfeat, uint64_t seed);

// Gaussian features, a logistic ground truth with every fifth weight
// non-zero, scaled so the score has standard deviation 2 whatever ncol.
DenseSet make_dense(int64_t nrow, int64_t ncol, uint64_t seed);

// The first n rows of a sparse set.
SparseSet head(const SparseSet& s, int64_t n);

// Fills the column layout from the row layout.
void fill_columns(SparseSet& s);

// Files: info.txt ("kind sparse|dense", "nrow", "ncol", "nnz" lines), y.f64,
// and csr_ptr.i32 csr_idx.i32 csr_val.f64 csc_ptr.i32 csc_idx.i32
// csc_val.f64 for sparse sets, x.f64 (column-major) for dense ones.
void write_sparse(const SparseSet& s, const std::string& dir);
void write_dense(const DenseSet& d, const std::string& dir);
// rows / cols: whether to read the CSR / CSC arrays (the other stay empty).
SparseSet read_sparse(const std::string& dir, bool rows = true, bool cols = true);
DenseSet read_dense(const std::string& dir);
// "sparse" or "dense", from info.txt.
std::string read_kind(const std::string& dir);

// The fixed seeds of the benchmark's streams.
constexpr uint64_t kSeedCtrTrain = 20240601, kSeedCtrTest = 20240602;
constexpr uint64_t kSeedDenseTrain = 20240611, kSeedDenseTest = 20240612;

}  // namespace zendrel_bench

#endif
