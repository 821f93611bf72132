// Training of the families beside the binary one (and of binomial with an
// offset): zendrel(family = ) and zendrel_continue() of such a fit train
// through zendrel_train_family.

#include <cmath>

#include "../families.h"
#include "../zendrel.h"
#include "../train.h"
#include "glue.h"
#include "poll.h"
#include "read.h"
#include "train_call.h"

using namespace zendrel::glue;

namespace {

// Family codes, as R/native.R passes them.
constexpr int kBinomial = 0, kMultinomial = 1, kGaussian = 2, kPoisson = 3;

// zendrel_train_family and zendrel_train_family_into: with `into`, w, z
// and sqgrad are trained where they are and returned as themselves.
SEXP train_family_call(SEXP x, SEXP layout, SEXP intercept, SEXP y, SEXP weights, SEXP offset,
                       SEXP w, SEXP z, SEXP sqgrad, SEXP hyper, SEXP epochs, SEXP loss_mode,
                       SEXP epochs_per_block, SEXP progress, SEXP family, SEXP classes,
                       SEXP holdout, bool into) {
    SEXP designs = PROTECT(Rf_allocVector(VECSXP, 2));
    zendrel::Examples ex;
    SEXP hold;
    ex.threads = call_threads();
    ex.X = read_design(x, Rf_asInteger(layout), "zendrel_train_family", &hold);
    SET_VECTOR_ELT(designs, 0, hold);
    ex.intercept = Rf_asLogical(intercept) == TRUE;
    const int code = Rf_asInteger(family);
    const int64_t K = code == kMultinomial ? Rf_asInteger(classes) : 1;
    const int64_t coords = zendrel::feature_count(ex) * K;
    const bool fresh = w == R_NilValue;
    if (into && !(owned_doubles(w) && owned_doubles(z) && owned_doubles(sqgrad)))
        Rf_error("zendrel_train_family_into: `w`, `z` and `sqgrad` must be plain double vectors");
    const int64_t passes = static_cast<int64_t>(Rf_asReal(epochs));
    zendrel::Holdout held;
    const bool validating = holdout != R_NilValue;
    SEXP held_offset = R_NilValue;
    if (validating) {
        read_holdout(holdout, ex.X.ncol, ex.X.nobs, passes, "zendrel_train_family", &hold, &held);
        SET_VECTOR_ELT(designs, 1, hold);
        held_offset = element(holdout, "offset");
    }
    if (code < kBinomial || code > kPoisson || K < 1 || (code == kMultinomial && K < 2) ||
        TYPEOF(y) != REALSXP || TYPEOF(hyper) != REALSXP ||
        (!fresh && (TYPEOF(w) != REALSXP || TYPEOF(z) != REALSXP || TYPEOF(sqgrad) != REALSXP ||
                    XLENGTH(w) != coords || XLENGTH(z) != coords ||
                    XLENGTH(sqgrad) != coords)) ||
        XLENGTH(y) != ex.X.nobs ||
        (weights != R_NilValue &&
         (TYPEOF(weights) != REALSXP || XLENGTH(weights) != ex.X.nobs)) ||
        (offset != R_NilValue &&
         (TYPEOF(offset) != REALSXP || XLENGTH(offset) != ex.X.nobs * K)) ||
        (held_offset != R_NilValue &&
         (TYPEOF(held_offset) != REALSXP || XLENGTH(held_offset) != held.X.nobs * K)) ||
        XLENGTH(hyper) != 4) {
        Rf_error("zendrel_train_family: arguments of inconsistent lengths or types");
    }
    if (code == kMultinomial &&
        (read_class_codes(REAL(y), ex.X.nobs, K).fault != Fault::none ||
         (validating && read_class_codes(held.y, held.X.nobs, K).fault != Fault::none))) {
        Rf_error("zendrel_train_family: multinomial labels must be class codes 0 .. %d",
                 static_cast<int>(K - 1));
    }
    ex.y = REAL(y);
    ex.weight = weights == R_NilValue ? nullptr : REAL(weights);
    zendrel::FamilyModel fm;
    fm.family = code == kMultinomial ? zendrel::Family::multinomial
              : code == kGaussian    ? zendrel::Family::gaussian
              : code == kPoisson     ? zendrel::Family::poisson
                                     : zendrel::Family::binomial;
    fm.classes = K;
    fm.offset = offset == R_NilValue ? nullptr : REAL(offset);
    held.by_family = true;
    held.family = fm.family;
    held.classes = K;
    held.offset = held_offset == R_NilValue ? nullptr : REAL(held_offset);
    const double* h = REAL(hyper);
    const zendrel::Rates rates{h[0], h[1], h[2], h[3]};

    TrainCall call;
    const char* const figures[2] = {"first", "second"};
    start_train_call(&call, coords, w, z, sqgrad, passes, ex.X.nobs, Rf_asInteger(loss_mode),
                     static_cast<int64_t>(Rf_asReal(epochs_per_block)), progress,
                     validating ? &held : nullptr, figures, false, into);
    const zendrel::Outcome out = zendrel::train_family(ex, fm, call.state, rates, passes,
                                                       call.record, call.poll,
                                                       validating ? &held : nullptr);
    const bool ended = end_train_call(&call, out, validating ? &held : nullptr);
    UNPROTECT(3);  // designs, res, keep
    if (!ended) raise_interrupt();
    return call.res;
}

}  // namespace

extern "C" {

// Trains a copy of the model (w, z, sqgrad) of a family for `epochs` passes
// over x, as zendrel_train does (the same x, layout, intercept, weights,
// hyper, epochs, loss_mode, epochs_per_block, progress and holdout).
//   family     0 binomial, 1 multinomial, 2 gaussian, 3 poisson
//   classes    multinomial: the number of classes K >= 2; 1 otherwise
//   y          nobs doubles: the labels (binomial), class codes 0 .. K - 1
//              (multinomial, checked here), responses (gaussian), counts
//              (poisson)
//   offset     NULL, or nobs * K doubles (column-major) added to the scores
//   w, z, sqgrad  (ncol(x) + intercept) * K doubles each, feature j's class
//              c at j * K + c, only read; or all three NULL for zeros
//   holdout    NULL, or list(x, layout, y, block_rows, every, patience,
//              offset) as zendrel_train's, y the family's labels of its
//              rows (class codes checked here), offset NULL or its rows'
// Returns list(status, w, z, sqgrad, blocks, loss, scratch_bytes, message,
// evaluations, kept_steps, early_stopped) as zendrel_train does, the
// losses the family's (see zendrel::train_family) and evaluations
// list(step, first, second) of the family's figures (see zendrel::Holdout).
ZENDREL_EXPORT SEXP zendrel_train_family(SEXP x, SEXP layout, SEXP intercept, SEXP y,
                                         SEXP weights, SEXP offset, SEXP w, SEXP z, SEXP sqgrad,
                                         SEXP hyper, SEXP epochs, SEXP loss_mode,
                                         SEXP epochs_per_block, SEXP progress, SEXP family,
                                         SEXP classes, SEXP holdout) {
    return train_family_call(x, layout, intercept, y, weights, offset, w, z, sqgrad, hyper, epochs,
                             loss_mode, epochs_per_block, progress, family, classes, holdout,
                             false);
}

// zendrel_train_family with the model trained in place, as
// zendrel_train_into does: w, z and sqgrad (plain double vectors, never
// NULL) are written and returned as themselves.
ZENDREL_EXPORT SEXP zendrel_train_family_into(SEXP x, SEXP layout, SEXP intercept, SEXP y,
                                              SEXP weights, SEXP offset, SEXP w, SEXP z,
                                              SEXP sqgrad, SEXP hyper, SEXP epochs,
                                              SEXP loss_mode, SEXP epochs_per_block,
                                              SEXP progress, SEXP family, SEXP classes,
                                              SEXP holdout) {
    return train_family_call(x, layout, intercept, y, weights, offset, w, z, sqgrad, hyper, epochs,
                             loss_mode, epochs_per_block, progress, family, classes, holdout,
                             true);
}

}  // extern "C"
