#include <algorithm>
#include <cstdint>

#include "step.h"
#include "zendrel.h"

using zendrel::Coord;
using zendrel::Model;

namespace {

// Rows are read in blocks, transposed into a small row-major buffer: each
// cache line of the column-major matrix is then fetched once, instead of
// once for every row that it holds.
constexpr int64_t kBlockRows = 16;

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
    auto* coord = zendrel::allocate<Coord>(p);
    auto* feat = zendrel::allocate<int32_t>(p);
    auto* val = zendrel::allocate<double>(p);
    auto* scratch = zendrel::allocate<double>(3 * p);
    auto* block = zendrel::allocate<double>(kBlockRows * p);
    if (coord && feat && val && scratch && block) {
        for (int64_t j = 0; j < p; ++j) coord[j] = Coord{w[j], z[j], sqgrad[j]};
        Model m{coord, {*alpha, *beta, *lambda1, *lambda2}, zendrel::count_nonfinite(w, p),
                scratch, scratch + p, scratch + 2 * p};
        int64_t r = 0, block_begin = 0, block_end = 0;
        for (int64_t i = 0; i < steps; ++i) {
            if (r == block_end) {
                block_begin = r;
                block_end = std::min(r + kBlockRows, n);
                const int64_t rows = block_end - block_begin;
                for (int64_t j = 0; j < p; ++j) {
                    const double* col = X + j * n + block_begin;
                    for (int64_t t = 0; t < rows; ++t) block[t * p + j] = col[t];
                }
            }
            // The row's active features: every value other than +0 and -0
            // (NaN compares unequal to 0, so it is active).
            const double* row = block + (r - block_begin) * p;
            int64_t k = 0;
            for (int64_t j = 0; j < p; ++j) {
                const double v = row[j];
                if (v != 0.0) {
                    feat[k] = static_cast<int32_t>(j);
                    val[k] = v;
                    ++k;
                }
            }
            const double prob = zendrel::train_step(m, feat, val, k, y[r]);
            if (keep_loss) loss[i] = zendrel::log_loss(prob, y[r]);
            if (++r == n) r = block_end = 0;
        }
        // Features that no row activated get their own values back unchanged.
        for (int64_t j = 0; j < p; ++j) {
            w[j] = coord[j].w;
            z[j] = coord[j].z;
            sqgrad[j] = coord[j].n;
        }
    }
    zendrel::release(coord);
    zendrel::release(feat);
    zendrel::release(val);
    zendrel::release(scratch);
    zendrel::release(block);
}
