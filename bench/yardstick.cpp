/*
 * Trains a logistic model one row at a time with the FTRL-proximal rule, over compressed rows or a
 * dense column-major matrix. For each row the weights are derived from the accumulators z and
 * sqgrad, the row is scored with them, and its gradient then updates the accumulators, so the next
 * row depends on this one and row order matters. The sparse trainers differ in how they lay out
 * that state in memory, not in the arithmetic. Two helpers complete it: a pass that only reads the
 * state, and the conversion from compressed columns to the compressed rows the sparse trainers
 * need.
 */
#include "yardstick.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

// Every loop below is written out in its function: no helper is called but
// exp, log and the square root (an instruction here, with -fno-math-errno).
#define ZENDREL_CLONES __attribute__((target_clones("avx2", "default")))

namespace zendrel_bench {

// How far ahead the prefetching variant touches the state: two rows measured
// best here (one row is too late, four evict what is still needed).
constexpr int64_t kAhead = 2;

// z and sqgrad are read and updated in place, so training continues from whatever they hold. w is
// only written here: a feature found in no row keeps the weight the caller put there.
ZENDREL_CLONES
void yardstick_sparse(const int32_t* row_ptr, const int32_t* row_col, const double* row_val,
                      const double* y, int64_t nrow, double* w, double* z, double* sqgrad,
                      double* loss, int64_t epochs, Hyper h, bool save_loss, bool prefetch) {
    const double alpha = h.alpha, beta = h.beta, lambda1 = h.lambda1, lambda2 = h.lambda2;
    // Starting at 1 keeps the malloc below from asking for zero bytes, which may return null and
    // would look like a failed allocation, when all rows are empty.
    int64_t widest = 1;
    for (int64_t r = 0; r < nrow; ++r) widest = std::max<int64_t>(widest, row_ptr[r + 1] - row_ptr[r]);
    // A row's weights, accumulators and sums, gathered once: each row's
    // features are distinct, so the update can work on these copies and
    // scatter them back.
    auto* buf = static_cast<double*>(std::malloc(3 * widest * sizeof(double)));
    if (!buf) throw std::bad_alloc();
    double* __restrict wb = buf;
    double* __restrict zb = buf + widest;
    double* __restrict nb = buf + 2 * widest;
    // Runs on across epochs, so with save_loss the caller's loss array needs nrow * epochs
    // entries; without it loss is never touched.
    int64_t i = 0;
    for (int64_t e = 0; e < epochs; ++e) {
        for (int64_t r = 0; r < nrow; ++r, ++i) {
            const int64_t b = row_ptr[r], k = row_ptr[r + 1] - b;
            const int32_t* __restrict col = row_col + b;
            const double* __restrict val = row_val + b;
            // The last kAhead rows of an epoch have no row that far ahead, and the test keeps
            // row_ptr from being read past its end.
            if (prefetch && r + kAhead < nrow) {
                const int32_t* next = row_col + row_ptr[r + kAhead];
                for (int64_t a = 0, kn = row_ptr[r + kAhead + 1] - row_ptr[r + kAhead]; a < kn; ++a) {
                    __builtin_prefetch(z + next[a], 1);
                    __builtin_prefetch(sqgrad + next[a], 1);
                    __builtin_prefetch(w + next[a], 1);
                }
            }
            for (int64_t a = 0; a < k; ++a) {
                const int32_t j = col[a];
                const double zj = z[j], n = sqgrad[j];
                const double s = zj < 0 ? -1.0 : 1.0;
                // With alpha 0.1, beta, lambda1 and lambda2 all 1, z = -3 and n = 4, this is 2 /
                // ((1 + 2) / 0.1 + 1) = 2/31, about 0.065. The next line replaces it by 0 when |z|
                // is at most lambda1, as for z = 0.5.
                const double wf = -(zj - s * lambda1) / ((beta + std::sqrt(n)) / alpha + lambda2);
                wb[a] = lambda1 >= std::fabs(zj) ? 0.0 : wf;
                zb[a] = zj;
                nb[a] = n;
            }
            // Stored before the accumulators change, so after training w holds the weights used at
            // each feature's last row, not ones recomputed from the final z.
            for (int64_t a = 0; a < k; ++a) w[col[a]] = wb[a];
            double score = 0.0;
            for (int64_t a = 0; a < k; ++a) score += val[a] * wb[a];
            const double p = 1.0 / (std::exp(-score) + 1.0);
            const double yr = y[r];
            // The loss is taken from the prediction made before this row updates the model.
            if (save_loss) loss[i] = (-yr) * std::log(p) - std::log(1.0 - p) * (1.0 - yr);
            const double d = p - yr;
            for (int64_t a = 0; a < k; ++a) {
                const double g = d * val[a];
                const double q = g * g;
                const double n = nb[a];
                // With alpha 0.1, n = 0, weight 0, p = 0.5, label 1 and value 1, g is -0.5 and q
                // is 0.25, so sigma is 5, z moves by -0.5 and n becomes 0.25. n must be the sum
                // before this row, hence nb is updated last.
                const double sigma = (std::sqrt(n + q) - std::sqrt(n)) / alpha;
                zb[a] = (g - sigma * wb[a]) + zb[a];
                nb[a] = q + n;
            }
            for (int64_t a = 0; a < k; ++a) {
                z[col[a]] = zb[a];
                sqgrad[col[a]] = nb[a];
            }
        }
    }
    std::free(buf);
}

namespace {
// The padding fills 32 bytes, so two records fit a 64-byte cache line and none straddles two; one
// prefetch then brings in a feature's whole state.
struct alignas(32) State {
    double z, n, w, pad;
};
}  // namespace

// Does the arithmetic of yardstick_sparse on one array of records. The caller's z, sqgrad and w
// are copied in first and written back only after the last epoch, which is why nfeat is needed
// here.
ZENDREL_CLONES
void yardstick_sparse_interleaved(const int32_t* row_ptr, const int32_t* row_col,
                                  const double* row_val, const double* y, int64_t nrow,
                                  int64_t nfeat, double* w, double* z, double* sqgrad,
                                  double* loss, int64_t epochs, Hyper h, bool save_loss) {
    const double alpha = h.alpha, beta = h.beta, lambda1 = h.lambda1, lambda2 = h.lambda2;
    int64_t widest = 1;
    for (int64_t r = 0; r < nrow; ++r) widest = std::max<int64_t>(widest, row_ptr[r + 1] - row_ptr[r]);
    // aligned_alloc wants a size that is a multiple of the alignment, so the bytes are rounded up:
    // 3 features take 96 bytes and get 128.
    auto* st = static_cast<State*>(std::aligned_alloc(64, ((nfeat * sizeof(State) + 63) / 64) * 64));
    auto* buf = static_cast<double*>(std::malloc(3 * widest * sizeof(double)));
    if (!st || !buf) throw std::bad_alloc();
    for (int64_t j = 0; j < nfeat; ++j) st[j] = State{z[j], sqgrad[j], w[j], 0.0};
    double* __restrict wb = buf;
    double* __restrict zb = buf + widest;
    double* __restrict nb = buf + 2 * widest;
    int64_t i = 0;
    for (int64_t e = 0; e < epochs; ++e) {
        for (int64_t r = 0; r < nrow; ++r, ++i) {
            const int64_t b = row_ptr[r], k = row_ptr[r + 1] - b;
            const int32_t* __restrict col = row_col + b;
            const double* __restrict val = row_val + b;
            if (r + kAhead < nrow) {
                const int32_t* next = row_col + row_ptr[r + kAhead];
                for (int64_t a = 0, kn = row_ptr[r + kAhead + 1] - row_ptr[r + kAhead]; a < kn; ++a)
                    __builtin_prefetch(st + next[a], 1);
            }
            for (int64_t a = 0; a < k; ++a) {
                const State& f = st[col[a]];
                const double zj = f.z, n = f.n;
                const double s = zj < 0 ? -1.0 : 1.0;
                const double wf = -(zj - s * lambda1) / ((beta + std::sqrt(n)) / alpha + lambda2);
                wb[a] = lambda1 >= std::fabs(zj) ? 0.0 : wf;
                zb[a] = zj;
                nb[a] = n;
            }
            double score = 0.0;
            for (int64_t a = 0; a < k; ++a) score += val[a] * wb[a];
            const double p = 1.0 / (std::exp(-score) + 1.0);
            const double yr = y[r];
            if (save_loss) loss[i] = (-yr) * std::log(p) - std::log(1.0 - p) * (1.0 - yr);
            const double d = p - yr;
            for (int64_t a = 0; a < k; ++a) {
                const double g = d * val[a];
                const double q = g * g;
                const double n = nb[a];
                const double sigma = (std::sqrt(n + q) - std::sqrt(n)) / alpha;
                zb[a] = (g - sigma * wb[a]) + zb[a];
                nb[a] = q + n;
            }
            // The weight stored is the one this row was scored with, while z and n already include
            // its update.
            for (int64_t a = 0; a < k; ++a) st[col[a]] = State{zb[a], nb[a], wb[a], 0.0};
        }
    }
    for (int64_t j = 0; j < nfeat; ++j) {
        z[j] = st[j].z;
        sqgrad[j] = st[j].n;
        w[j] = st[j].w;
    }
    std::free(st);
    std::free(buf);
}

// X is column-major. Blocks of rows are transposed into scratch so that each row can be walked
// contiguously; blocks and their rows run in ascending order, so the block size does not alter the
// training order.
ZENDREL_CLONES
void yardstick_dense(const double* X, const double* y, int64_t nrow, int64_t ncol, double* w,
                     double* z, double* sqgrad, double* loss, int64_t epochs, Hyper h,
                     bool save_loss) {
    const double alpha = h.alpha, beta = h.beta, lambda1 = h.lambda1, lambda2 = h.lambda2;
    // Rows per block: about 64 KiB of scratch, at least 8 rows (one cache
    // line of every column) and at most 256; measured, the size matters
    // little beyond that.
    const int64_t block = std::clamp<int64_t>((8192 / std::max<int64_t>(ncol, 1)) / 8 * 8, 8, 256);
    auto* xb = static_cast<double*>(std::malloc(block * std::max<int64_t>(ncol, 1) * sizeof(double)));
    if (!xb) throw std::bad_alloc();
    double* __restrict wr = w;
    double* __restrict zr = z;
    double* __restrict sr = sqgrad;
    int64_t i = 0;
    for (int64_t e = 0; e < epochs; ++e) {
        for (int64_t r0 = 0; r0 < nrow; r0 += block) {
            const int64_t nb = std::min(block, nrow - r0);
            for (int64_t j = 0; j < ncol; ++j) {
                const double* src = X + r0 + j * nrow;
                for (int64_t b = 0; b < nb; ++b) xb[b * ncol + j] = src[b];
            }
            for (int64_t b = 0; b < nb; ++b, ++i) {
                const double* __restrict x = xb + b * ncol;
                // The lazy weights and, in the same pass (one walk over the
                // state instead of two, measured faster), the full product
                // in ascending order: an inactive feature adds +0 or -0
                // while its weight is finite and NaN when it is not, as the
                // library's score does.
                double score = 0.0;
                for (int64_t j = 0; j < ncol; ++j) {
                    const double zj = zr[j], n = sr[j];
                    const double s = zj < 0 ? -1.0 : 1.0;
                    const double wf = -(zj - s * lambda1) / ((beta + std::sqrt(n)) / alpha + lambda2);
                    const double wl = lambda1 >= std::fabs(zj) ? 0.0 : wf;
                    // A feature that is zero in this row keeps its stored weight, so w is read
                    // here, unlike in the sparse trainers, and must be initialised by the caller.
                    const double wj = x[j] != 0.0 ? wl : wr[j];
                    wr[j] = wj;
                    score += x[j] * wj;
                }
                const double p = 1.0 / (std::exp(-score) + 1.0);
                const double yr = y[r0 + b];
                if (save_loss) loss[i] = (-yr) * std::log(p) - std::log(1.0 - p) * (1.0 - yr);
                const double d = p - yr;
                for (int64_t j = 0; j < ncol; ++j) {
                    const double g = d * x[j];
                    const double q = g * g;
                    const double n = sr[j];
                    const double sigma = (std::sqrt(n + q) - std::sqrt(n)) / alpha;
                    const double zn = (g - sigma * wr[j]) + zr[j];
                    const bool active = x[j] != 0.0;
                    // For a zero value the old state is selected rather than the computed one, so
                    // a NaN in d or a non-finite weight cannot spread to features the row does not
                    // use.
                    zr[j] = active ? zn : zr[j];
                    sr[j] = active ? q + n : n;
                }
            }
        }
    }
    std::free(xb);
}

// Visits the state in the order a training epoch does, but writes nothing. The sum is returned so
// that the loads have a use and cannot be optimised away.
ZENDREL_CLONES
double state_read(const int32_t* row_ptr, const int32_t* row_col, int64_t nrow, const double* w,
                  const double* z, const double* sqgrad) {
    double total = 0.0;
    for (int64_t r = 0; r < nrow; ++r) {
        double acc = 0.0;
        for (int64_t k = row_ptr[r]; k < row_ptr[r + 1]; ++k) {
            const int32_t j = row_col[k];
            acc += w[j] + z[j] + sqgrad[j];
        }
        total += acc;
    }
    return total;
}

// A counting sort by row. Columns are visited in ascending order, so features ascend within each
// row. row_ptr needs nrow + 1 entries, and row_col and row_val one for each stored value.
void csc_to_csr(const int32_t* col_ptr, const int32_t* col_row, const double* col_val,
                int64_t nrow, int64_t ncol, int32_t* row_ptr, int32_t* row_col, double* row_val) {
    const int64_t nnz = col_ptr[ncol];
    std::memset(row_ptr, 0, (nrow + 1) * sizeof(int32_t));
    // Counts go one slot up, so the running sum leaves each row's start in its own slot: rows {1,
    // 0, 1} give {0, 1, 2}, then {0, 1, 3}.
    for (int64_t k = 0; k < nnz; ++k) ++row_ptr[col_row[k] + 1];
    for (int64_t r = 0; r < nrow; ++r) row_ptr[r + 1] += row_ptr[r];
    for (int64_t j = 0; j < ncol; ++j) {
        for (int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
            // The row's start doubles as its write cursor and ends at the start of the next row.
            const int32_t pos = row_ptr[col_row[k]]++;
            row_col[pos] = static_cast<int32_t>(j);
            row_val[pos] = col_val[k];
        }
    }
    // Moving the cursors up one slot restores the starts: {1, 3, 3} becomes {0, 1, 3}. The ranges
    // overlap, hence memmove.
    std::memmove(row_ptr + 1, row_ptr, nrow * sizeof(int32_t));
    row_ptr[0] = 0;
}

}  // namespace zendrel_bench
