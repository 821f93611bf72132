// The per-coordinate FTRL-Proximal step shared by the dense and the sparse
// training drivers. Internal: nothing here is exported.

#ifndef ZENDREL_STEP_H
#define ZENDREL_STEP_H

#include <cstddef>
#include <cstdint>

#include "kernels.h"

namespace zendrel {

// One feature's model state, for drivers that keep a call's state
// interleaved: a step touches its features at random, and three separate
// arrays would cost three cache misses per feature instead of one.
struct alignas(32) Coord {
    double w, z, n;
};

// The hyper-parameters and scratch of one training call.
struct Model {
    Rates rates;
    // How many weights are infinite or NaN right now, among all features of
    // the caller's w. A non-finite weight of a feature that is not active in
    // a row still makes that row's score NaN (its row value 0 times the
    // weight), so the step must know whether any exist outside the active
    // list without looking at them all.
    int64_t nonfinite;
    // Scratch for the active features' z, sqgrad and weight, as long as the
    // longest row.
    double* zb;
    double* nb;
    double* wb;
};

// One training step on a row given by its active features: feat[0 .. k - 1]
// in ascending order of their features, with their row values
// val[0 .. k - 1]; every other feature's row value is 0. Writes the lazy
// weights of the active features, updates their z and sqgrad, keeps
// m.nonfinite current, and returns the step's probability.
//
// On interleaved state: feat indexes c.
double train_step(Model& m, Coord* c, const int32_t* feat, const double* val, int64_t k,
                  double y);
// On the caller's own arrays of nfeat features: feat indexes w, z and sqgrad.
double train_step(Model& m, double* w, double* z, double* sqgrad, int64_t nfeat,
                  const int32_t* feat, const double* val, int64_t k, double y);

// Counts the non-finite entries of w[0 .. n - 1].
int64_t count_nonfinite(const double* w, int64_t n);

// The log loss of probability p for label y, with both terms always
// evaluated: (-y) * ln(p) - ln(1 - p) * (1 - y).
double log_loss(double p, double y);

// Memory for n values of type T (at least one), aligned to a cache line, or
// null. Large buffers ask for huge pages, since a step's reads fall all over
// them.
void* allocate_bytes(size_t bytes);

template <class T>
T* allocate(int64_t n) {
    return static_cast<T*>(allocate_bytes(static_cast<size_t>(n > 0 ? n : 1) * sizeof(T)));
}

void release(void* p);

}  // namespace zendrel

#endif
