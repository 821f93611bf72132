// The weights a model's state defines: the lazy weight of every feature
// computed from its final z and sqgrad, the weights the next step would
// use. coef(), predict() and the methods read these rather than `w`, which
// holds each feature's weight from the last step that refreshed it.

#include "../final.h"
#include "../zendrel.h"
#include "glue.h"

extern "C" {

// w[j] = the lazy weight of z[j] and sqgrad[j] under hyper = (alpha, beta,
// lambda1, lambda2): +0 when lambda1 >= |z[j]|, otherwise
// -(z[j] - s*lambda1) / ((beta + sqrt(sqgrad[j])) / alpha + lambda2).
// A fresh vector of the length of z; an error when the inputs do not fit.
ZENDREL_EXPORT SEXP zendrel_final_weights(SEXP z, SEXP sqgrad, SEXP hyper) {
    if (TYPEOF(z) != REALSXP || TYPEOF(sqgrad) != REALSXP || XLENGTH(z) != XLENGTH(sqgrad) ||
        TYPEOF(hyper) != REALSXP || XLENGTH(hyper) != 4)
        Rf_error("zendrel_final_weights: `z` and `sqgrad` must be doubles of one length, "
                 "`hyper` four doubles");
    const R_xlen_t n = XLENGTH(z);
    SEXP w = PROTECT(Rf_allocVector(REALSXP, n));
    const double* h = REAL(hyper);
    const zendrel::Rates rates{h[0], h[1], h[2], h[3]};
    const double* zs = REAL(z);
    const double* ns = REAL(sqgrad);
    double* out = REAL(w);
    for (R_xlen_t j = 0; j < n; ++j) out[j] = zendrel::final_weight(rates, zs[j], ns[j]);
    UNPROTECT(1);
    return w;
}

}  // extern "C"
