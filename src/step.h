// The per-coordinate FTRL-Proximal step shared by the dense and the sparse
// training drivers. Internal: nothing here is exported.

#ifndef ZENDREL_STEP_H
#define ZENDREL_STEP_H

#include <cstdint>

namespace zendrel {

// The model vectors and hyper-parameters of one training call.
struct Model {
    double* w;
    double* z;
    double* sqgrad;
    int64_t nfeat;
    double alpha, beta, lambda1, lambda2;
    // How many entries of w are infinite or NaN right now. A non-finite
    // weight of a feature that is not active in a row still makes that row's
    // score NaN (its row value 0 times the weight), so the step needs to know
    // whether any exist outside the active list without looking at them all.
    int64_t nonfinite;
};

// Counts the non-finite entries of w[0 .. nfeat - 1].
int64_t count_nonfinite(const double* w, int64_t nfeat);

// One training step on a row given by its active features: feat[0 .. k - 1]
// in strictly ascending order with their row values val[0 .. k - 1]. Every
// other feature's row value is 0. wbuf is scratch for k doubles. Writes the
// lazy weights of the active features to w, updates their z and sqgrad,
// keeps m.nonfinite current, and returns the step's probability.
double train_step(Model& m, const int32_t* feat, const double* val, int64_t k, double y,
                  double* wbuf);

// The log loss of probability p for label y, with both terms always
// evaluated: (-y) * ln(p) - ln(1 - p) * (1 - y).
double log_loss(double p, double y);

}  // namespace zendrel

#endif
