#include <cstdint>
#include <cstdlib>

#include "step.h"
#include "zendrel.h"

using zendrel::Model;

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
    const size_t cap = static_cast<size_t>(p > 0 ? p : 1);
    auto* feat = static_cast<int32_t*>(std::malloc(cap * sizeof(int32_t)));
    auto* val = static_cast<double*>(std::malloc(cap * sizeof(double)));
    auto* wbuf = static_cast<double*>(std::malloc(cap * sizeof(double)));
    if (feat && val && wbuf) {
        Model m{w, z, sqgrad, p, *alpha, *beta, *lambda1, *lambda2,
                zendrel::count_nonfinite(w, p)};
        int64_t r = 0;
        for (int64_t i = 0; i < steps; ++i) {
            // The row's active features: every value other than +0 and -0
            // (NaN compares unequal to 0, so it is active).
            int64_t k = 0;
            const double* x = X + r;
            for (int64_t j = 0; j < p; ++j) {
                const double v = x[j * n];
                if (v != 0.0) {
                    feat[k] = static_cast<int32_t>(j);
                    val[k] = v;
                    ++k;
                }
            }
            const double prob = zendrel::train_step(m, feat, val, k, y[r], wbuf);
            if (keep_loss) loss[i] = zendrel::log_loss(prob, y[r]);
            if (++r == n) r = 0;
        }
    }
    std::free(feat);
    std::free(val);
    std::free(wbuf);
}
