#include <cmath>

#include "host.h"
#include "zendrel.h"

double sigmoid(double x) {
    const double e = std::exp(-x);
    const double s = e + 1.0;
    return 1.0 / s;
}

void lognet_predict(const double* X, const double* w, double* out, const int* nobs,
                    const int* nfeat) {
    const int n = *nobs;
    // No rows, no scores. The BLAS would reject the leading dimension 0.
    if (n <= 0) return;
    // A row with no features scores the empty sum 0. The BLAS is free to
    // leave out unwritten for a zero-column product, so say it here.
    if (*nfeat <= 0) {
        for (int i = 0; i < n; ++i) out[i] = sigmoid(0.0);
        return;
    }
    const double one = 1.0;
    const double zero = 0.0;
    const int inc = 1;
    dgemv_("n", nobs, nfeat, &one, X, nobs, w, &inc, &zero, out, &inc);
    for (int i = 0; i < n; ++i) out[i] = sigmoid(out[i]);
}
