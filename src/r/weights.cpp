// The weights a model's state defines: the lazy weight of every feature
// computed from its final z and sqgrad, the weights the next step would
// use. coef(), predict() and the methods read these rather than `w`, which
// holds each feature's weight from the last step that refreshed it.

#include "../final.h"
#include "../train.h"
#include "../zendrel.h"
#include "glue.h"
#include "read.h"

using namespace zendrel::glue;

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

// Scores the rows of a sparse x (a dgCMatrix, layout 1, or a dgRMatrix, 2)
// under the final weights of the state z, sqgrad (ncol(x) + intercept of
// each) and hyper as zendrel_predict scores them under
// zendrel_final_weights(z, sqgrad, hyper), bit for bit, computing the weights
// of the features x stores only (see zendrel::predict_touched). Returns
// NULL, having done nothing, where that does not pay or does not hold: x
// stores more than one value per eight features, or a weight of the model
// may not be finite; the caller then scores with every weight.
ZENDREL_EXPORT SEXP zendrel_predict_state(SEXP x, SEXP layout, SEXP intercept, SEXP z,
                                          SEXP sqgrad, SEXP hyper, SEXP probability) {
    const int code = Rf_asInteger(layout);
    if (code != kCsc && code != kCsr) return R_NilValue;
    SEXP hold;
    const zendrel::Design d = read_design(x, code, "zendrel_predict_state", &hold);
    PROTECT(hold);
    const bool icpt = Rf_asLogical(intercept) == TRUE;
    const int64_t nfeat = d.ncol + (icpt ? 1 : 0);
    if (TYPEOF(z) != REALSXP || TYPEOF(sqgrad) != REALSXP || XLENGTH(z) != nfeat ||
        XLENGTH(sqgrad) != nfeat || TYPEOF(hyper) != REALSXP || XLENGTH(hyper) != 4)
        Rf_error("zendrel_predict_state: `z`, `sqgrad` or `hyper` has the wrong length");
    const int64_t stored = d.layout == zendrel::Layout::csr ? d.ptr[d.nobs] : d.ptr[d.ncol];
    if (stored > nfeat / 8) {
        UNPROTECT(1);
        return R_NilValue;
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(d.nobs)));
    const double* h = REAL(hyper);
    const zendrel::Rates rates{h[0], h[1], h[2], h[3]};
    const bool done = zendrel::predict_touched(d, icpt, rates, REAL(z), REAL(sqgrad),
                                               Rf_asLogical(probability) == TRUE, REAL(out));
    UNPROTECT(2);
    return done ? out : R_NilValue;
}

}  // extern "C"
