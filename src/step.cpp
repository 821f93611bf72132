#include "step.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "zendrel.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zendrel {

int64_t count_nonfinite(const double* w, int64_t nfeat) {
    int64_t n = 0;
    for (int64_t j = 0; j < nfeat; ++j) n += !std::isfinite(w[j]);
    return n;
}

double log_loss(double p, double y) {
    return (-y) * std::log(p) - std::log(1.0 - p) * (1.0 - y);
}

void* allocate_bytes(size_t bytes) {
    constexpr size_t huge = size_t{2} << 20;
    if (bytes < huge) return std::malloc(bytes);
    void* p = nullptr;
    const size_t rounded = (bytes + huge - 1) / huge * huge;
    if (posix_memalign(&p, huge, rounded) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void release(void* p) { std::free(p); }

double train_step(Model& m, const int32_t* feat, const double* val, int64_t k, double y) {
    Coord* const c = m.coord;
    double* const zb = m.zb;
    double* const nb = m.nb;
    double* const wb = m.wb;

    int64_t was_nonfinite = 0;
    for (int64_t a = 0; a < k; ++a) {
        const Coord& s = c[feat[a]];
        zb[a] = s.z;
        nb[a] = s.n;
        was_nonfinite += !std::isfinite(s.w);
    }
    // Lazy weights, from z and sqgrad as they stand before this step.
    lazy_weights(m.rates, zb, nb, wb, k);
    int64_t active_nonfinite = 0;
    for (int64_t a = 0; a < k; ++a) {
        c[feat[a]].w = wb[a];
        active_nonfinite += !std::isfinite(wb[a]);
    }
    m.nonfinite += active_nonfinite - was_nonfinite;

    // The row's score summed in ascending feature order. Inactive features
    // have row value +0 or -0 and add nothing, unless one of them holds an
    // infinite or NaN weight: then the full product is 0 * inf or 0 * NaN,
    // which is NaN.
    double score = 0.0;
    for (int64_t a = 0; a < k; ++a) score += val[a] * wb[a];
    if (m.nonfinite > active_nonfinite) score = std::numeric_limits<double>::quiet_NaN();
    const double p = sigmoid(score);

    update(m.rates, p - y, val, wb, zb, nb, k);
    for (int64_t a = 0; a < k; ++a) {
        Coord& s = c[feat[a]];
        s.z = zb[a];
        s.n = nb[a];
    }
    return p;
}

}  // namespace zendrel
