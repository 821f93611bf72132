#include "step.h"

#include <cmath>
#include <limits>

#include "zendrel.h"

namespace zendrel {

int64_t count_nonfinite(const double* w, int64_t nfeat) {
    int64_t n = 0;
    for (int64_t j = 0; j < nfeat; ++j) n += !std::isfinite(w[j]);
    return n;
}

double log_loss(double p, double y) {
    return (-y) * std::log(p) - std::log(1.0 - p) * (1.0 - y);
}

double train_step(Model& m, const int32_t* feat, const double* val, int64_t k, double y,
                  double* wbuf) {
    double* const w = m.w;
    double* const z = m.z;
    double* const sqgrad = m.sqgrad;
    const double alpha = m.alpha, beta = m.beta, lambda1 = m.lambda1, lambda2 = m.lambda2;

    // Lazy weights, from z and sqgrad as they stand before this step.
    int64_t active_nonfinite = 0;
    for (int64_t a = 0; a < k; ++a) {
        const int32_t j = feat[a];
        const double zj = z[j];
        double wj;
        // An ordered comparison: false for a NaN lambda1 or z, which then
        // take the formula and give a NaN weight. A tie gives +0.
        if (lambda1 >= std::fabs(zj)) {
            wj = 0.0;
        } else {
            const double s = zj < 0 ? -1.0 : 1.0;
            wj = -(zj - s * lambda1) / ((beta + std::sqrt(sqgrad[j])) / alpha + lambda2);
        }
        const bool was_finite = std::isfinite(w[j]);
        const bool is_finite = std::isfinite(wj);
        m.nonfinite += static_cast<int64_t>(was_finite) - static_cast<int64_t>(is_finite);
        active_nonfinite += !is_finite;
        w[j] = wj;
        wbuf[a] = wj;
    }

    // The row's score summed in ascending feature order. Inactive features
    // have row value +0 or -0 and add nothing, unless one of them holds an
    // infinite or NaN weight: then the full product is 0 * inf or 0 * NaN,
    // which is NaN.
    double score = 0.0;
    for (int64_t a = 0; a < k; ++a) score += val[a] * wbuf[a];
    if (m.nonfinite > active_nonfinite) score = std::numeric_limits<double>::quiet_NaN();
    const double p = sigmoid(score);

    for (int64_t a = 0; a < k; ++a) {
        const int32_t j = feat[a];
        const double n = sqgrad[j];
        const double g = (p - y) * val[a];
        const double q = g * g;
        const double sigma = (std::sqrt(n + q) - std::sqrt(n)) / alpha;
        // Kept as (g - sigma * w) + z: any other grouping changes the last bit of z.
        z[j] = (g - sigma * wbuf[a]) + z[j];
        sqgrad[j] = q + n;
    }
    return p;
}

}  // namespace zendrel
