/*
 * Computes lazy weights and state updates for k features held in parallel arrays, and moves those
 * arrays out of and back into Coord records. The main operations have a scalar loop and, on x86,
 * an AVX2 version with the same operations in the same order; the public functions at the end
 * choose between them by length and have_avx2(). The arrays depend on each other: rb must hold the
 * square roots of nb, and an update must see the wb computed from z and root as they were before
 * it. The only shared state is the cached processor answer.
 */
#include "kernels.h"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZENDREL_X86 1
#endif

namespace zendrel {
namespace {

// A z within lambda1 of zero gives weight 0; otherwise z is pulled towards zero by lambda1,
// negated and scaled. With lambda1, lambda2, alpha and beta all 1, z = 3 and root 2 give -(3 - 1)
// / ((1 + 2) / 1 + 1) = -0.5, and z = -3 gives 0.5. A NaN z fails the first test, so it reaches
// the formula and is counted. Returns how many weights are not finite.
int64_t lazy_weights_scalar(const Rates& h, const double* zb, const double* rb, double* wb,
                            int64_t from, int64_t k) {
    int64_t nonfinite = 0;
    for (int64_t a = from; a < k; ++a) {
        const double z = zb[a];
        double w;
        if (h.lambda1 >= std::fabs(z)) {
            w = 0.0;
        } else {
            const double s = z < 0 ? -1.0 : 1.0;
            w = -(z - s * h.lambda1) / ((h.beta + rb[a]) / h.alpha + h.lambda2);
        }
        wb[a] = w;
        nonfinite += !std::isfinite(w);
    }
    return nonfinite;
}

// sqrt(q + n), the root of the new sqgrad, is the sqrt(n + q) the update
// has just taken unless both are NaN: the sum then keeps its first
// operand's payload, so the order decides the bits.
inline double next_root(double grown, double n, double q) { return n == n ? grown : std::sqrt(q + n); }

// Adds the squared gradient to n and moves z by the gradient less sigma times the weight. With pmy
// 2, v 2, n 9, root 3, alpha 0.5, w 0.5 and z 1: g = 4, q = 16, grown = 5, sigma = (5 - 3) / 0.5 =
// 4, so z = (4 - 4 * 0.5) + 1 = 3, n = 25 and the root is 5. wb is only read, so it is out of date
// for the new z and root until the weights are computed again.
void update_scalar(const Rates& h, double pmy, const double* vb, const double* wb, double* zb,
                   double* nb, double* rb, int64_t from, int64_t k) {
    for (int64_t a = from; a < k; ++a) {
        const double n = nb[a];
        const double g = pmy * vb[a];
        const double q = g * g;
        const double grown = std::sqrt(n + q);
        const double sigma = (grown - rb[a]) / h.alpha;
        // Kept as (g - sigma * w) + z: any other grouping changes the last bit of z.
        zb[a] = (g - sigma * wb[a]) + zb[a];
        nb[a] = q + n;
        rb[a] = next_root(grown, n, q);
    }
}

// As update_scalar() with g scaled by weight. The product pmy * v is formed first, since another
// grouping could round differently; update4() keeps the same order.
void update_weighted_scalar(const Rates& h, double pmy, double weight, const double* vb,
                            const double* wb, double* zb, double* nb, double* rb, int64_t from,
                            int64_t k) {
    for (int64_t a = from; a < k; ++a) {
        const double n = nb[a];
        const double g = (pmy * vb[a]) * weight;
        const double q = g * g;
        const double grown = std::sqrt(n + q);
        const double sigma = (grown - rb[a]) / h.alpha;
        zb[a] = (g - sigma * wb[a]) + zb[a];
        nb[a] = q + n;
        rb[a] = next_root(grown, n, q);
    }
}

void roots_scalar(const double* nb, double* rb, int64_t from, int64_t k) {
    for (int64_t a = from; a < k; ++a) rb[a] = std::sqrt(nb[a]);
}

// Copies the records' z, sqgrad and root into the work arrays and computes fresh weights from
// them; the stored w is only checked, not used. The stored weights that are not finite are added
// to *was_nonfinite, which the caller must therefore initialize, while the return value counts the
// fresh ones.
int64_t gather_lazy_weights_scalar(const Rates& h, const Coord* c, const int32_t* feat,
                                   int64_t from, int64_t k, double* zb, double* nb, double* rb,
                                   double* wb, int64_t* was_nonfinite) {
    int64_t old = 0;
    for (int64_t a = from; a < k; ++a) {
        const Coord& s = c[feat[a]];
        zb[a] = s.z;
        nb[a] = s.sqgrad;
        rb[a] = s.root;
        old += !std::isfinite(s.w);
    }
    *was_nonfinite += old;
    return lazy_weights_scalar(h, zb, rb, wb, from, k);
}

// Writes whole records in the order of feat, so if a feature occurs twice its last entry wins.
void put_records_scalar(Coord* c, const int32_t* feat, int64_t from, int64_t k,
                        const double* wb, const double* zb, const double* nb,
                        const double* rb) {
    for (int64_t a = from; a < k; ++a) c[feat[a]] = Coord{wb[a], zb[a], nb[a], rb[a]};
}

// NaN compares unequal to 0.0 and is counted; -0.0 is not.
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
    // Relaxed order is enough because no other data depends on this value; threads that arrive
    // together work out the same answer and store it again.
    int v = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (v == 0) {
        unsigned a, b, c, d;
        bool ok = false;
        // The OSXSAVE bit must be tested before xgetbv, which is an illegal instruction without
        // it. The CPU's AVX bit alone does not show that the system saves the wide registers.
        if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_OSXSAVE) && (c & bit_AVX)) {
            unsigned lo, hi;
            __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            // This query overwrites a to d, so the tests on the first one must be finished by now.
            if ((lo & 6) == 6 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) ok = (b & bit_AVX2) != 0;
        }
        v = ok ? 2 : 1;
        __atomic_store_n(&known, v, __ATOMIC_RELAXED);
    }
    return v == 2;
}

// The last k % 4 features go through the same vector code with masked
// loads and stores, rather than a scalar loop: a row of 27 values would
// otherwise spend a tenth of its step on its last three. Masked-off lanes
// load 0.0 and compute whatever that gives; nothing of theirs is stored or
// counted.
__attribute__((target("avx2"))) inline __m256i tail_mask(int64_t left) {
    // With 3 left, comparing 3 with 0, 1, 2, 3 turns lanes 0 to 2 on and leaves lane 3 off. The
    // lanes count up from the lowest address, as the masked loads and stores expect.
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(left), _mm256_setr_epi64x(0, 1, 2, 3));
}

// kMasked is a compile-time choice, so whole groups pay nothing for the mask; their mask argument
// is ignored.
template <bool kMasked>
__attribute__((target("avx2"))) inline __m256d load(const double* p, __m256i mask) {
    return kMasked ? _mm256_maskload_pd(p, mask) : _mm256_loadu_pd(p);
}

template <bool kMasked>
__attribute__((target("avx2"))) inline void store(double* p, __m256i mask, __m256d v) {
    if (kMasked)
        _mm256_maskstore_pd(p, mask, v);
    else
        _mm256_storeu_pd(p, v);
}

// The rates and fixed values copied into all four lanes, built once per call and reused for each
// group. sign holds -0.0, just the sign bit, so andnot with it gives the absolute value and xor
// with it negates.
struct LazyConstants {
    __m256d sign, zero, one, minus_one, alpha, beta, lambda1, lambda2, inf;
};

// lazy_weights_scalar() for four lanes without branches: the formula is computed for all of them,
// and the tied ones are then cleared to zero. Returns how many of the active lanes are not finite.
template <bool kMasked>
__attribute__((target("avx2,popcnt"))) inline int lazy4(const LazyConstants& c, const double* zb,
                                                       const double* rb, double* wb,
                                                       __m256i mask) {
    const __m256d z = load<kMasked>(zb, mask);
    const __m256d root = load<kMasked>(rb, mask);
    // The ordered comparison is false for NaN, so a NaN z is not taken for a tie and goes on into
    // the weight, as in the scalar loop.
    const __m256d tie = _mm256_cmp_pd(c.lambda1, _mm256_andnot_pd(c.sign, z), _CMP_GE_OQ);
    const __m256d s = _mm256_blendv_pd(c.one, c.minus_one, _mm256_cmp_pd(z, c.zero, _CMP_LT_OQ));
    // Flipping the sign bit matches the scalar unary minus; subtracting from zero would turn a
    // result of -0.0 into +0.0.
    const __m256d num = _mm256_xor_pd(_mm256_sub_pd(z, _mm256_mul_pd(s, c.lambda1)), c.sign);
    const __m256d den = _mm256_add_pd(_mm256_div_pd(_mm256_add_pd(c.beta, root), c.alpha), c.lambda2);
    const __m256d w = _mm256_andnot_pd(tie, _mm256_div_pd(num, den));
    store<kMasked>(wb, mask, w);
    // Not finite: |w| is not below infinity (true for NaN as well).
    const __m256d bad = _mm256_cmp_pd(_mm256_andnot_pd(c.sign, w), c.inf, _CMP_NLT_UQ);
    int bits = _mm256_movemask_pd(bad);
    // A masked-off lane may hold a NaN made from its zero inputs, so its bit is dropped before
    // counting.
    if (kMasked) bits &= _mm256_movemask_pd(_mm256_castsi256_pd(mask));
    return __builtin_popcount(static_cast<unsigned>(bits));
}

__attribute__((target("avx2,popcnt"))) int64_t lazy_weights_avx2(const Rates& h,
                                                                 const double* zb,
                                                                 const double* rb, double* wb,
                                                                 int64_t k) {
    const LazyConstants c{_mm256_set1_pd(-0.0),      _mm256_setzero_pd(),
                          _mm256_set1_pd(1.0),       _mm256_set1_pd(-1.0),
                          _mm256_set1_pd(h.alpha),   _mm256_set1_pd(h.beta),
                          _mm256_set1_pd(h.lambda1), _mm256_set1_pd(h.lambda2),
                          _mm256_set1_pd(__builtin_inf())};
    const __m256i all = _mm256_set1_epi64x(-1);
    int64_t nonfinite = 0;
    int64_t a = 0;
    // For k = 27 this takes six groups, up to a = 24, and the masked call takes the last 3.
    for (; a + 4 <= k; a += 4) nonfinite += lazy4<false>(c, zb + a, rb + a, wb + a, all);
    if (a < k) nonfinite += lazy4<true>(c, zb + a, rb + a, wb + a, tail_mask(k - a));
    // Clear the upper halves before any SSE code runs (the compiler does not
    // always say so itself): dirty upper state makes every later scalar
    // instruction wait on it, exp and log included, and doubles the time of
    // a step.
    _mm256_zeroupper();
    return nonfinite;
}

// One group of four of update() or update_weighted() (kWeighted: g scaled
// by wt after it is formed).
template <bool kMasked, bool kWeighted>
__attribute__((target("avx2"))) inline void update4(__m256d alpha, __m256d d, __m256d wt,
                                                    const double* vb, const double* wb,
                                                    double* zb, double* nb, double* rb,
                                                    __m256i mask) {
    // The old n, root, w and z are loaded before their arrays are overwritten, as sigma and the
    // new z need the values from before the step.
    const __m256d n = load<kMasked>(nb, mask);
    const __m256d dv = _mm256_mul_pd(d, load<kMasked>(vb, mask));
    const __m256d g = kWeighted ? _mm256_mul_pd(dv, wt) : dv;
    const __m256d q = _mm256_mul_pd(g, g);
    __m256d grown = _mm256_sqrt_pd(_mm256_add_pd(n, q));
    const __m256d sigma = _mm256_div_pd(_mm256_sub_pd(grown, load<kMasked>(rb, mask)), alpha);
    const __m256d w = load<kMasked>(wb, mask);
    const __m256d z = load<kMasked>(zb, mask);
    store<kMasked>(zb, mask, _mm256_add_pd(_mm256_sub_pd(g, _mm256_mul_pd(sigma, w)), z));
    store<kMasked>(nb, mask, _mm256_add_pd(q, n));
    // As next_root(): where n is NaN the new root is sqrt(q + n) itself.
    const __m256d nan_n = _mm256_cmp_pd(n, n, _CMP_UNORD_Q);
    // The second square root is taken only if some lane of n is NaN, and the blend changes just
    // those lanes.
    if (_mm256_movemask_pd(nan_n))
        grown = _mm256_blendv_pd(grown, _mm256_sqrt_pd(_mm256_add_pd(q, n)), nan_n);
    store<kMasked>(rb, mask, grown);
}

// Without kWeighted, weight is not used in the arithmetic. Groups of four are independent, so vb
// and wb must not overlap the arrays being written.
template <bool kWeighted>
__attribute__((target("avx2"))) void update_avx2(const Rates& h, double pmy, double weight,
                                                 const double* vb, const double* wb, double* zb,
                                                 double* nb, double* rb, int64_t k) {
    const __m256d alpha = _mm256_set1_pd(h.alpha);
    const __m256d d = _mm256_set1_pd(pmy);
    const __m256d wt = _mm256_set1_pd(weight);
    const __m256i all = _mm256_set1_epi64x(-1);
    int64_t a = 0;
    for (; a + 4 <= k; a += 4)
        update4<false, kWeighted>(alpha, d, wt, vb + a, wb + a, zb + a, nb + a, rb + a, all);
    if (a < k)
        update4<true, kWeighted>(alpha, d, wt, vb + a, wb + a, zb + a, nb + a, rb + a,
                                 tail_mask(k - a));
    _mm256_zeroupper();
}

// The remainder can take the scalar loop because IEEE square roots are correctly rounded, so both
// give the same value. It runs after the upper halves are cleared.
__attribute__((target("avx2"))) void roots_avx2(const double* nb, double* rb, int64_t k) {
    int64_t a = 0;
    for (; a + 4 <= k; a += 4) _mm256_storeu_pd(rb + a, _mm256_sqrt_pd(_mm256_loadu_pd(nb + a)));
    _mm256_zeroupper();
    roots_scalar(nb, rb, a, k);
}

// Four records as the four columns of a 4 x 4 block: their w, z, sqgrad
// and root, four of each, in the rows.
struct Four {
    __m256d w, z, n, r;
};

// Transposes four records into columns. The aligned loads need each record to start on a 32-byte
// boundary, with w, z, sqgrad and root next to each other in that order.
__attribute__((target("avx2"))) inline Four load_records(const Coord* c, const int32_t* feat) {
    const __m256d r0 = _mm256_load_pd(&c[feat[0]].w), r1 = _mm256_load_pd(&c[feat[1]].w);
    const __m256d r2 = _mm256_load_pd(&c[feat[2]].w), r3 = _mm256_load_pd(&c[feat[3]].w);
    // The unpacks pair values within 128-bit halves: t0 is w0 w1 n0 n1 and t1 is z0 z1 r0 r1. The
    // permutes then join halves, so that t0 and t2 give w0 w1 w2 w3 and n0 n1 n2 n3.
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    return {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
            _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
}

// The inverse of load_records(): halves are joined first, so t0 is w0 w1 n0 n1 and t1 is z0 z1 r0
// r1, and the unpacks then interleave them into w0 z0 n0 r0 and w1 z1 n1 r1. The stores follow the
// order of feat, which keeps the last entry winning for a repeated feature.
__attribute__((target("avx2"))) inline void store_records(Coord* c, const int32_t* feat,
                                                          const Four& f) {
    const __m256d t0 = _mm256_permute2f128_pd(f.w, f.n, 0x20);
    const __m256d t2 = _mm256_permute2f128_pd(f.w, f.n, 0x31);
    const __m256d t1 = _mm256_permute2f128_pd(f.z, f.r, 0x20);
    const __m256d t3 = _mm256_permute2f128_pd(f.z, f.r, 0x31);
    _mm256_store_pd(&c[feat[0]].w, _mm256_unpacklo_pd(t0, t1));
    _mm256_store_pd(&c[feat[1]].w, _mm256_unpackhi_pd(t0, t1));
    _mm256_store_pd(&c[feat[2]].w, _mm256_unpacklo_pd(t2, t3));
    _mm256_store_pd(&c[feat[3]].w, _mm256_unpackhi_pd(t2, t3));
}

// Whole groups of four go through the vector code; the last k % 4 records
// are few and scattered, so they take the scalar loop, whose arithmetic is
// the same.
__attribute__((target("avx2,popcnt"))) int64_t gather_lazy_weights_avx2(
    const Rates& h, const Coord* c, const int32_t* feat, int64_t k, double* zb, double* nb,
    double* rb, double* wb, int64_t* was_nonfinite) {
    const LazyConstants lc{_mm256_set1_pd(-0.0),      _mm256_setzero_pd(),
                           _mm256_set1_pd(1.0),       _mm256_set1_pd(-1.0),
                           _mm256_set1_pd(h.alpha),   _mm256_set1_pd(h.beta),
                           _mm256_set1_pd(h.lambda1), _mm256_set1_pd(h.lambda2),
                           _mm256_set1_pd(__builtin_inf())};
    const __m256i all = _mm256_set1_epi64x(-1);
    int64_t nonfinite = 0, old = 0;
    int64_t a = 0;
    for (; a + 4 <= k; a += 4) {
        const Four f = load_records(c, feat + a);
        // The columns must be in zb and rb before lazy4() runs, since it reads them back from
        // there.
        _mm256_storeu_pd(zb + a, f.z);
        _mm256_storeu_pd(nb + a, f.n);
        _mm256_storeu_pd(rb + a, f.r);
        // Tests the weights as stored in the records, before fresh ones are computed into wb.
        const __m256d bad = _mm256_cmp_pd(_mm256_andnot_pd(lc.sign, f.w), lc.inf, _CMP_NLT_UQ);
        old += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(bad)));
        nonfinite += lazy4<false>(lc, zb + a, rb + a, wb + a, all);
    }
    _mm256_zeroupper();
    *was_nonfinite += old;
    // The scalar tail adds its own stored weights to *was_nonfinite, so the count from the groups
    // must be added, not assigned.
    return nonfinite + gather_lazy_weights_scalar(h, c, feat, a, k, zb, nb, rb, wb, was_nonfinite);
}

__attribute__((target("avx2"))) void put_records_avx2(Coord* c, const int32_t* feat, int64_t k,
                                                      const double* wb, const double* zb,
                                                      const double* nb, const double* rb) {
    int64_t a = 0;
    for (; a + 4 <= k; a += 4)
        store_records(c, feat + a,
                      Four{_mm256_loadu_pd(wb + a), _mm256_loadu_pd(zb + a),
                           _mm256_loadu_pd(nb + a), _mm256_loadu_pd(rb + a)});
    _mm256_zeroupper();
    put_records_scalar(c, feat, a, k, wb, zb, nb, rb);
}

__attribute__((target("avx2,popcnt"))) int64_t count_nonzero_avx2(const double* x, int64_t n) {
    const __m256d zero = _mm256_setzero_pd();
    int64_t count = 0;
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        // The unordered comparison is true for NaN, which keeps the count equal to the scalar one.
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
    // With fewer than four values the vector loop would not run at all, so the processor query is
    // skipped.
    if (n >= 4 && have_avx2()) return count_nonzero_avx2(x, n);
#endif
    return count_nonzero_scalar(x, 0, n);
}

int64_t lazy_weights(const Rates& h, const double* zb, const double* rb, double* wb,
                     int64_t k) {
#ifdef ZENDREL_X86
    // One feature is enough here because the masked tail handles 1 to 3; an empty range goes to
    // the scalar loop, which returns 0.
    if (k >= 1 && have_avx2()) return lazy_weights_avx2(h, zb, rb, wb, k);
#endif
    return lazy_weights_scalar(h, zb, rb, wb, 0, k);
}

void update(const Rates& h, double pmy, const double* vb, const double* wb, double* zb,
            double* nb, double* rb, int64_t k) {
#ifdef ZENDREL_X86
    // The 1.0 only fills the weight parameter, which this instantiation does not apply.
    if (k >= 1 && have_avx2()) return update_avx2<false>(h, pmy, 1.0, vb, wb, zb, nb, rb, k);
#endif
    update_scalar(h, pmy, vb, wb, zb, nb, rb, 0, k);
}

void update_weighted(const Rates& h, double pmy, double weight, const double* vb,
                     const double* wb, double* zb, double* nb, double* rb, int64_t k) {
#ifdef ZENDREL_X86
    if (k >= 1 && have_avx2())
        return update_avx2<true>(h, pmy, weight, vb, wb, zb, nb, rb, k);
#endif
    update_weighted_scalar(h, pmy, weight, vb, wb, zb, nb, rb, 0, k);
}

int64_t gather_lazy_weights(const Rates& h, const Coord* c, const int32_t* feat, int64_t k,
                            double* zb, double* nb, double* rb, double* wb,
                            int64_t* was_nonfinite) {
#ifdef ZENDREL_X86
    if (k >= 4 && have_avx2())
        return gather_lazy_weights_avx2(h, c, feat, k, zb, nb, rb, wb, was_nonfinite);
#endif
    return gather_lazy_weights_scalar(h, c, feat, 0, k, zb, nb, rb, wb, was_nonfinite);
}

void put_records(Coord* c, const int32_t* feat, int64_t k, const double* wb, const double* zb,
                 const double* nb, const double* rb) {
#ifdef ZENDREL_X86
    if (k >= 4 && have_avx2()) return put_records_avx2(c, feat, k, wb, zb, nb, rb);
#endif
    put_records_scalar(c, feat, 0, k, wb, zb, nb, rb);
}

// Fills rb from nb, the relation that the weight and update functions rely on and that update()
// then maintains itself.
void roots(const double* nb, double* rb, int64_t k) {
#ifdef ZENDREL_X86
    if (k >= 4 && have_avx2()) return roots_avx2(nb, rb, k);
#endif
    roots_scalar(nb, rb, 0, k);
}

int64_t count_nonfinite(const double* w, int64_t n) {
    int64_t count = 0;
    for (int64_t j = 0; j < n; ++j) count += !std::isfinite(w[j]);
    return count;
}

// For y = 1 this is -log(p), about 0.223 at p = 0.8; for y = 0 it is -log(1 - p). p must lie
// strictly between 0 and 1: at p = 1 and y = 1 the second term is infinity times 0, which is NaN.
double log_loss(double p, double y) {
    return (-y) * std::log(p) - std::log(1.0 - p) * (1.0 - y);
}

}  // namespace zendrel
