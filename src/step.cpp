#include "step.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "zendrel.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zendrel {

int64_t count_nonfinite(const double* w, int64_t n) {
    int64_t count = 0;
    for (int64_t j = 0; j < n; ++j) count += !std::isfinite(w[j]);
    return count;
}

double log_loss(double p, double y) {
    return (-y) * std::log(p) - std::log(1.0 - p) * (1.0 - y);
}

void* allocate_bytes(size_t bytes) {
    constexpr size_t line = 64, huge = size_t{2} << 20;
    void* p = nullptr;
    if (bytes < huge) return posix_memalign(&p, line, bytes) == 0 ? p : nullptr;
    const size_t rounded = (bytes + huge - 1) / huge * huge;
    if (rounded < bytes || posix_memalign(&p, huge, rounded) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void release(void* p) { std::free(p); }

namespace {

// The row's probability from its active features' values and fresh weights,
// the score summed in ascending feature order. Inactive features have row
// value +0 or -0 and add nothing, unless one of them holds an infinite or
// NaN weight: then the full product has a term 0 * inf or 0 * NaN, so the
// score is NaN. active_nonfinite counts the non-finite weights in wb.
double probability(const Model& m, const double* val, const double* wb, int64_t k,
                   int64_t active_nonfinite) {
    double score = 0.0;
    for (int64_t a = 0; a < k; ++a) score += val[a] * wb[a];
    if (m.nonfinite > active_nonfinite) score = std::numeric_limits<double>::quiet_NaN();
    return sigmoid(score);
}

}  // namespace

double train_step(Model& m, Coord* c, const int32_t* feat, const double* val, int64_t k,
                  double y) {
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
    const int64_t active_nonfinite = lazy_weights(m.rates, zb, nb, wb, k);
    for (int64_t a = 0; a < k; ++a) c[feat[a]].w = wb[a];
    m.nonfinite += active_nonfinite - was_nonfinite;
    const double p = probability(m, val, wb, k, active_nonfinite);
    update(m.rates, p - y, val, wb, zb, nb, k);
    for (int64_t a = 0; a < k; ++a) {
        Coord& s = c[feat[a]];
        s.z = zb[a];
        s.n = nb[a];
    }
    return p;
}

double train_step(Model& m, double* w, double* z, double* sqgrad, int64_t nfeat,
                  const int32_t* feat, const double* val, int64_t k, double y) {
    if (k == nfeat) {
        // Every feature active (the usual dense row): the arrays themselves
        // are the contiguous buffers the arithmetic wants, and every weight
        // is rewritten, so the new ones are all there is to count.
        const int64_t active_nonfinite = lazy_weights(m.rates, z, sqgrad, w, k);
        m.nonfinite = active_nonfinite;
        const double p = probability(m, val, w, k, active_nonfinite);
        update(m.rates, p - y, val, w, z, sqgrad, k);
        return p;
    }
    double* const zb = m.zb;
    double* const nb = m.nb;
    double* const wb = m.wb;
    int64_t was_nonfinite = 0;
    for (int64_t a = 0; a < k; ++a) {
        const int32_t j = feat[a];
        zb[a] = z[j];
        nb[a] = sqgrad[j];
        was_nonfinite += !std::isfinite(w[j]);
    }
    const int64_t active_nonfinite = lazy_weights(m.rates, zb, nb, wb, k);
    for (int64_t a = 0; a < k; ++a) w[feat[a]] = wb[a];
    m.nonfinite += active_nonfinite - was_nonfinite;
    const double p = probability(m, val, wb, k, active_nonfinite);
    update(m.rates, p - y, val, wb, zb, nb, k);
    for (int64_t a = 0; a < k; ++a) {
        const int32_t j = feat[a];
        z[j] = zb[a];
        sqgrad[j] = nb[a];
    }
    return p;
}

}  // namespace zendrel
