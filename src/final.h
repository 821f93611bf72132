// The lazy weight of one feature from its z and its sqgrad, the scalar form
// of lazy_weights() with the same operations in the same order: the weight
// the model's state defines for the next step.

#ifndef ZENDREL_FINAL_H
#define ZENDREL_FINAL_H

#include <cmath>

#include "kernels.h"

namespace zendrel {

inline double final_weight(const Rates& h, double z, double n) {
    if (h.lambda1 >= std::fabs(z)) return 0.0;
    const double s = z < 0 ? -1.0 : 1.0;
    return -(z - s * h.lambda1) / ((h.beta + std::sqrt(n)) / h.alpha + h.lambda2);
}

}  // namespace zendrel

#endif
