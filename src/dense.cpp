#include <algorithm>
#include <cstdint>

#include "step.h"
#include "zendrel.h"

using zendrel::Model;

namespace {

// Rows are read in blocks, transposed into a row-major buffer of about
// kBlockBytes: each cache line of the column-major matrix is then fetched
// once, instead of once for every row that it holds, and a long run of rows
// per column lets the hardware prefetch it.
constexpr int64_t kBlockBytes = 256 * 1024;

int64_t block_rows(int64_t nfeat) {
    const int64_t rows = kBlockBytes / 8 / (nfeat > 0 ? nfeat : 1);
    return rows < 8 ? 8 : rows > 1024 ? 1024 : rows;
}

}  // namespace

void lognet_qorvax(const double* X, double* w, const double* y, const int* nobs,
                   const int* nfeat, double* z, double* sqgrad, double* loss,
                   const int* epochs, const double* alpha, const double* beta,
                   const double* lambda1, const double* lambda2, const int* save_loss) {
    const int64_t n = *nobs, p = *nfeat, e = *epochs;
    if (n <= 0 || p < 0 || e <= 0) return;
    // Formed in 64 bits: at most (2^31 - 1)^2, which cannot overflow.
    const int64_t steps = e * n;
    const bool keep_loss = *save_loss != 0;

    // All scratch before the first step, so a failed allocation leaves every
    // output as it came.
    auto* feat = zendrel::allocate<int32_t>(p);
    auto* val = zendrel::allocate<double>(p);
    auto* scratch = zendrel::allocate<double>(3 * p);
    const int64_t block_size = std::min(block_rows(p), n);
    auto* block = zendrel::allocate<double>(block_size * p);
    if (feat && val && scratch && block) {
        Model m{{*alpha, *beta, *lambda1, *lambda2}, zendrel::count_nonfinite(w, p),
                scratch, scratch + p, scratch + 2 * p};
        int64_t r = 0, block_begin = 0, block_end = 0;
        for (int64_t i = 0; i < steps; ++i) {
            if (r == block_end) {
                block_begin = r;
                block_end = std::min(r + block_size, n);
                const int64_t rows = block_end - block_begin;
                for (int64_t j = 0; j < p; ++j) {
                    const double* col = X + j * n + block_begin;
                    for (int64_t t = 0; t < rows; ++t) block[t * p + j] = col[t];
                }
            }
            // The row's active features: every value other than +0 and -0
            // (NaN compares unequal to 0, so it is active). A row without
            // zeros is its own list of values.
            const double* row = block + (r - block_begin) * p;
            int64_t k = zendrel::count_nonzero(row, p);
            const double* values = row;
            if (k < p) {
                k = 0;
                for (int64_t j = 0; j < p; ++j) {
                    const double v = row[j];
                    feat[k] = static_cast<int32_t>(j);
                    val[k] = v;
                    k += v != 0.0;
                }
                values = val;
            }
            const double prob = zendrel::train_step(m, w, z, sqgrad, p, feat, values, k, y[r]);
            if (keep_loss) loss[i] = zendrel::log_loss(prob, y[r]);
            if (++r == n) r = block_end = 0;
        }
    }
    zendrel::release(feat);
    zendrel::release(val);
    zendrel::release(scratch);
    zendrel::release(block);
}
