// The arithmetic of a training step over a row's active features, laid out
// in contiguous buffers so that it runs four features at a time where the
// processor has AVX2. Every lane does exactly the scalar formula: IEEE
// addition, multiplication, division and square root are correctly rounded
// whatever the vector width, and nothing is fused, so both forms give the
// same bits.

#ifndef ZENDREL_KERNELS_H
#define ZENDREL_KERNELS_H

#include <cstdint>

namespace zendrel {

struct Rates {
    double alpha, beta, lambda1, lambda2;
};

// One feature's model state, for calls that keep it interleaved: a step
// touches its features at random, and three separate arrays would cost
// three cache misses per feature instead of one. The record's fourth slot,
// which its alignment leaves free anyway, keeps sqrt(sqgrad), so that a
// step takes one square root per feature instead of three.
struct alignas(32) Coord {
    double w, z, sqgrad, root;
};

// Each feature's sqrt(sqgrad) travels with it in rb, computed once when
// sqgrad changes: both the lazy weight and the update need the root of the
// sqgrad they start from, and the update computes the next one anyway.

// wb[a] = the lazy weight from zb[a] (z) and rb[a] (sqrt(sqgrad)), for a < k:
// +0 when lambda1 >= |z| (an ordered test, false for NaN), otherwise
// -(z - s*lambda1) / ((beta + sqrt(n)) / alpha + lambda2) with s the sign of z
// (+1 for both zeros). Returns how many of the weights are infinite or NaN.
int64_t lazy_weights(const Rates& h, const double* zb, const double* rb, double* wb, int64_t k);

// The update of z (zb), sqgrad (nb) and its root (rb) in place, for a < k,
// with g = pmy * vb[a] where pmy = p - y:
// sigma = (sqrt(n + g*g) - sqrt(n)) / alpha, z = (g - sigma*w) + z, n = g*g + n,
// and rb[a] = sqrt(g*g + n), the root of the new n.
void update(const Rates& h, double pmy, const double* vb, const double* wb, double* zb,
            double* nb, double* rb, int64_t k);

// The same update for a weighted row: g = (pmy * vb[a]) * weight, the
// gradient scaled after it is formed, so that weight 1 gives update's bits.
void update_weighted(const Rates& h, double pmy, double weight, const double* vb,
                     const double* wb, double* zb, double* nb, double* rb, int64_t k);

// For records c[feat[a]], a < k (feat without repeats): z, sqgrad and root
// into zb, nb and rb, and the lazy weights from them into wb, as
// lazy_weights() computes them; the records themselves are not written.
// Returns how many of the new weights are infinite or NaN, and adds how
// many of the records' old weights were to *was_nonfinite.
int64_t gather_lazy_weights(const Rates& h, const Coord* c, const int32_t* feat, int64_t k,
                            double* zb, double* nb, double* rb, double* wb,
                            int64_t* was_nonfinite);

// Records c[feat[a]] = {wb[a], zb[a], nb[a], rb[a]} for a < k, each written
// whole.
void put_records(Coord* c, const int32_t* feat, int64_t k, const double* wb, const double* zb,
                 const double* nb, const double* rb);

// rb[a] = sqrt(nb[a]) for a < k.
void roots(const double* nb, double* rb, int64_t k);

// How many of x[0 .. n - 1] are not +0 or -0 (NaN counts).
int64_t count_nonzero(const double* x, int64_t n);

// How many of w[0 .. n - 1] are infinite or NaN.
int64_t count_nonfinite(const double* w, int64_t n);

// The log loss of probability p for label y, with both terms always
// evaluated: (-y) * ln(p) - ln(1 - p) * (1 - y).
double log_loss(double p, double y);

}  // namespace zendrel

#endif
