#include "kernels.h"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZENDREL_X86 1
#endif

namespace zendrel {
namespace {

int64_t lazy_weights_scalar(const Rates& h, const double* zb, const double* nb, double* wb,
                            int64_t from, int64_t k) {
    int64_t nonfinite = 0;
    for (int64_t a = from; a < k; ++a) {
        const double z = zb[a];
        double w;
        if (h.lambda1 >= std::fabs(z)) {
            w = 0.0;
        } else {
            const double s = z < 0 ? -1.0 : 1.0;
            w = -(z - s * h.lambda1) / ((h.beta + std::sqrt(nb[a])) / h.alpha + h.lambda2);
        }
        wb[a] = w;
        nonfinite += !std::isfinite(w);
    }
    return nonfinite;
}

void update_scalar(const Rates& h, double pmy, const double* vb, const double* wb, double* zb,
                   double* nb, int64_t from, int64_t k) {
    for (int64_t a = from; a < k; ++a) {
        const double n = nb[a];
        const double g = pmy * vb[a];
        const double q = g * g;
        const double sigma = (std::sqrt(n + q) - std::sqrt(n)) / h.alpha;
        // Kept as (g - sigma * w) + z: any other grouping changes the last bit of z.
        zb[a] = (g - sigma * wb[a]) + zb[a];
        nb[a] = q + n;
    }
}

void update_weighted_scalar(const Rates& h, double pmy, double weight, const double* vb,
                            const double* wb, double* zb, double* nb, int64_t from, int64_t k) {
    for (int64_t a = from; a < k; ++a) {
        const double n = nb[a];
        const double g = (pmy * vb[a]) * weight;
        const double q = g * g;
        const double sigma = (std::sqrt(n + q) - std::sqrt(n)) / h.alpha;
        zb[a] = (g - sigma * wb[a]) + zb[a];
        nb[a] = q + n;
    }
}

int64_t count_nonzero_scalar(const double* x, int64_t from, int64_t n) {
    int64_t count = 0;
    for (int64_t j = from; j < n; ++j) count += x[j] != 0.0;
    return count;
}

#ifdef ZENDREL_X86

// AVX2 with the operating system saving the YMM registers. Asked of the
// processor at the call rather than at load time: the library runs nothing
// when it is loaded. The answer is kept, since cpuid is slow in a VM.
bool have_avx2() {
    static int known = 0;  // 0: not asked yet, 1: no, 2: yes; a benign race
    int v = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (v == 0) {
        unsigned a, b, c, d;
        bool ok = false;
        if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_OSXSAVE) && (c & bit_AVX)) {
            unsigned lo, hi;
            __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            if ((lo & 6) == 6 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) ok = (b & bit_AVX2) != 0;
        }
        v = ok ? 2 : 1;
        __atomic_store_n(&known, v, __ATOMIC_RELAXED);
    }
    return v == 2;
}

__attribute__((target("avx2,popcnt"))) int64_t lazy_weights_avx2(const Rates& h,
                                                                 const double* zb,
                                                                 const double* nb, double* wb,
                                                                 int64_t k) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d minus_one = _mm256_set1_pd(-1.0);
    const __m256d alpha = _mm256_set1_pd(h.alpha);
    const __m256d beta = _mm256_set1_pd(h.beta);
    const __m256d lambda1 = _mm256_set1_pd(h.lambda1);
    const __m256d lambda2 = _mm256_set1_pd(h.lambda2);
    const __m256d inf = _mm256_set1_pd(__builtin_inf());
    int64_t nonfinite = 0;
    int64_t a = 0;
    for (; a + 4 <= k; a += 4) {
        const __m256d z = _mm256_loadu_pd(zb + a);
        const __m256d n = _mm256_loadu_pd(nb + a);
        const __m256d tie = _mm256_cmp_pd(lambda1, _mm256_andnot_pd(sign, z), _CMP_GE_OQ);
        const __m256d s = _mm256_blendv_pd(one, minus_one, _mm256_cmp_pd(z, zero, _CMP_LT_OQ));
        const __m256d num = _mm256_xor_pd(_mm256_sub_pd(z, _mm256_mul_pd(s, lambda1)), sign);
        const __m256d den =
            _mm256_add_pd(_mm256_div_pd(_mm256_add_pd(beta, _mm256_sqrt_pd(n)), alpha), lambda2);
        const __m256d w = _mm256_andnot_pd(tie, _mm256_div_pd(num, den));
        _mm256_storeu_pd(wb + a, w);
        // Not finite: |w| is not below infinity (true for NaN as well).
        const __m256d bad = _mm256_cmp_pd(_mm256_andnot_pd(sign, w), inf, _CMP_NLT_UQ);
        nonfinite += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(bad)));
    }
    // Clear the upper halves before any SSE code runs (the compiler does not
    // always say so itself): dirty upper state makes every later scalar
    // instruction wait on it, exp and log included, and doubles the time of
    // a step.
    _mm256_zeroupper();
    return nonfinite + lazy_weights_scalar(h, zb, nb, wb, a, k);
}

__attribute__((target("avx2"))) void update_avx2(const Rates& h, double pmy, const double* vb,
                                                 const double* wb, double* zb, double* nb,
                                                 int64_t k) {
    const __m256d alpha = _mm256_set1_pd(h.alpha);
    const __m256d d = _mm256_set1_pd(pmy);
    int64_t a = 0;
    for (; a + 4 <= k; a += 4) {
        const __m256d n = _mm256_loadu_pd(nb + a);
        const __m256d g = _mm256_mul_pd(d, _mm256_loadu_pd(vb + a));
        const __m256d q = _mm256_mul_pd(g, g);
        const __m256d sigma =
            _mm256_div_pd(_mm256_sub_pd(_mm256_sqrt_pd(_mm256_add_pd(n, q)), _mm256_sqrt_pd(n)),
                          alpha);
        const __m256d w = _mm256_loadu_pd(wb + a);
        const __m256d z = _mm256_loadu_pd(zb + a);
        _mm256_storeu_pd(zb + a, _mm256_add_pd(_mm256_sub_pd(g, _mm256_mul_pd(sigma, w)), z));
        _mm256_storeu_pd(nb + a, _mm256_add_pd(q, n));
    }
    _mm256_zeroupper();
    update_scalar(h, pmy, vb, wb, zb, nb, a, k);
}

__attribute__((target("avx2"))) void update_weighted_avx2(const Rates& h, double pmy,
                                                          double weight, const double* vb,
                                                          const double* wb, double* zb,
                                                          double* nb, int64_t k) {
    const __m256d alpha = _mm256_set1_pd(h.alpha);
    const __m256d d = _mm256_set1_pd(pmy);
    const __m256d wt = _mm256_set1_pd(weight);
    int64_t a = 0;
    for (; a + 4 <= k; a += 4) {
        const __m256d n = _mm256_loadu_pd(nb + a);
        const __m256d g = _mm256_mul_pd(_mm256_mul_pd(d, _mm256_loadu_pd(vb + a)), wt);
        const __m256d q = _mm256_mul_pd(g, g);
        const __m256d sigma =
            _mm256_div_pd(_mm256_sub_pd(_mm256_sqrt_pd(_mm256_add_pd(n, q)), _mm256_sqrt_pd(n)),
                          alpha);
        const __m256d w = _mm256_loadu_pd(wb + a);
        const __m256d z = _mm256_loadu_pd(zb + a);
        _mm256_storeu_pd(zb + a, _mm256_add_pd(_mm256_sub_pd(g, _mm256_mul_pd(sigma, w)), z));
        _mm256_storeu_pd(nb + a, _mm256_add_pd(q, n));
    }
    _mm256_zeroupper();
    update_weighted_scalar(h, pmy, weight, vb, wb, zb, nb, a, k);
}

__attribute__((target("avx2,popcnt"))) int64_t count_nonzero_avx2(const double* x, int64_t n) {
    const __m256d zero = _mm256_setzero_pd();
    int64_t count = 0;
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256d nonzero = _mm256_cmp_pd(_mm256_loadu_pd(x + j), zero, _CMP_NEQ_UQ);
        count += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(nonzero)));
    }
    _mm256_zeroupper();
    return count + count_nonzero_scalar(x, j, n);
}

#endif

}  // namespace

int64_t count_nonzero(const double* x, int64_t n) {
#ifdef ZENDREL_X86
    if (n >= 4 && have_avx2()) return count_nonzero_avx2(x, n);
#endif
    return count_nonzero_scalar(x, 0, n);
}

int64_t lazy_weights(const Rates& h, const double* zb, const double* nb, double* wb,
                     int64_t k) {
#ifdef ZENDREL_X86
    if (k >= 4 && have_avx2()) return lazy_weights_avx2(h, zb, nb, wb, k);
#endif
    return lazy_weights_scalar(h, zb, nb, wb, 0, k);
}

void update(const Rates& h, double pmy, const double* vb, const double* wb, double* zb,
            double* nb, int64_t k) {
#ifdef ZENDREL_X86
    if (k >= 4 && have_avx2()) return update_avx2(h, pmy, vb, wb, zb, nb, k);
#endif
    update_scalar(h, pmy, vb, wb, zb, nb, 0, k);
}

void update_weighted(const Rates& h, double pmy, double weight, const double* vb,
                     const double* wb, double* zb, double* nb, int64_t k) {
#ifdef ZENDREL_X86
    if (k >= 4 && have_avx2()) return update_weighted_avx2(h, pmy, weight, vb, wb, zb, nb, k);
#endif
    update_weighted_scalar(h, pmy, weight, vb, wb, zb, nb, 0, k);
}

int64_t count_nonfinite(const double* w, int64_t n) {
    int64_t count = 0;
    for (int64_t j = 0; j < n; ++j) count += !std::isfinite(w[j]);
    return count;
}

double log_loss(double p, double y) {
    return (-y) * std::log(p) - std::log(1.0 - p) * (1.0 - y);
}

}  // namespace zendrel
