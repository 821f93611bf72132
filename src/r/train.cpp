// Training and prediction: zendrel() and zendrel_continue() train through
// zendrel_train, predict() scores through zendrel_predict.

#include <cmath>
#include <cstring>

#include "../train.h"
#include "../zendrel.h"
#include "glue.h"
#include "poll.h"
#include "read.h"
#include "train_call.h"

using namespace zendrel::glue;

namespace {

// zendrel_train and zendrel_train_into: with `into`, w, z and sqgrad are
// trained where they are and returned as themselves.
SEXP train_binary(SEXP x, SEXP layout, SEXP intercept, SEXP y, SEXP weights, SEXP w, SEXP z,
                  SEXP sqgrad, SEXP hyper, SEXP epochs, SEXP loss_mode, SEXP epochs_per_block,
                  SEXP progress, SEXP holdout, bool into) {
    // The R objects the two designs point into, protected as one.
    SEXP designs = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP hold;
    zendrel::Examples ex;
    ex.threads = call_threads();
    ex.X = read_design(x, Rf_asInteger(layout), "zendrel_train", &hold);
    SET_VECTOR_ELT(designs, 0, hold);
    ex.intercept = Rf_asLogical(intercept) == TRUE;
    const int64_t nfeat = zendrel::feature_count(ex);
    const bool fresh = w == R_NilValue;
    if (into && !(owned_doubles(w) && owned_doubles(z) && owned_doubles(sqgrad)))
        Rf_error("zendrel_train_into: `w`, `z` and `sqgrad` must be plain double vectors");
    const int64_t passes = static_cast<int64_t>(Rf_asReal(epochs));
    zendrel::Holdout held;
    const bool validating = holdout != R_NilValue;
    if (validating) {
        read_holdout(holdout, ex.X.ncol, ex.X.nobs, passes, "zendrel_train", &hold, &held);
        SET_VECTOR_ELT(designs, 1, hold);
    }
    if ((!fresh && (XLENGTH(w) != nfeat || XLENGTH(z) != nfeat || XLENGTH(sqgrad) != nfeat)) ||
        XLENGTH(y) != ex.X.nobs || (weights != R_NilValue && XLENGTH(weights) != ex.X.nobs) ||
        XLENGTH(hyper) != 4)
        Rf_error("zendrel_train: arguments of inconsistent lengths");
    ex.y = REAL(y);
    ex.weight = weights == R_NilValue ? nullptr : REAL(weights);
    const double* h = REAL(hyper);
    const zendrel::Rates rates{h[0], h[1], h[2], h[3]};

    TrainCall call;
    const char* const figures[2] = {"logloss", "auc"};
    start_train_call(&call, nfeat, w, z, sqgrad, passes, ex.X.nobs, Rf_asInteger(loss_mode),
                     static_cast<int64_t>(Rf_asReal(epochs_per_block)), progress,
                     validating ? &held : nullptr, figures, true, into);
    const zendrel::Outcome out = zendrel::train(ex, call.state, rates, passes, call.record,
                                                call.poll, validating ? &held : nullptr);
    const bool ended = end_train_call(&call, out, validating ? &held : nullptr);
    UNPROTECT(3);  // designs, res, keep
    if (!ended) raise_interrupt();
    return call.res;
}

}  // namespace

extern "C" {

// Trains a copy of the model (w, z, sqgrad) for `epochs` passes over x.
//   x          a double matrix (layout 0), a dgCMatrix (1), a dgRMatrix (2)
//              or an encoded design (3, see zendrel_encode)
//   intercept  TRUE: feature 0 is a constant 1 in front of x's columns
//   y, weights nobs doubles each; weights may be NULL
//   w, z, sqgrad  the model, ncol(x) + intercept doubles each, only read; or
//              all three NULL for the model of zeros (a new fit: R then
//              holds no second copy of it)
//   hyper      alpha, beta, lambda1, lambda2
//   epochs     passes, a whole number as a double (no 32-bit limit)
//   loss_mode  0 none, 1 block summaries, 2 block summaries and every step
//   epochs_per_block  epochs summed into one block
//   progress   NULL or a function of the number of steps done, called about
//              once a second
//   holdout    NULL, or a held-out set evaluated while training (see
//              zendrel::Holdout): list(x, layout, y, block_rows, every,
//              patience), x in any layout above with ncol(x) columns too,
//              y its labels (doubles in [0, 1]), the others whole doubles
// Returns list(status, w, z, sqgrad, blocks, loss, scratch_bytes, message,
// evaluations, kept_steps, early_stopped, nonfinite, model_nan): status 0
// trained; 1 not enough memory (nothing trained, scratch_bytes says how
// much the call wanted); 2 stopped by an error while checking for events
// (message holds R's text).
// With a holdout, evaluations is list(step, logloss, auc), one element per
// evaluation (step counted within the call, auc NA when a class is
// absent), kept_steps the steps of the call in the model returned (its w,
// z, sqgrad, blocks and loss hold those steps), early_stopped TRUE when
// early stopping ended training; otherwise evaluations is NULL and
// kept_steps all the steps; nonfinite is the count of weights in the w
// returned that are not finite, model_nan TRUE when the z or sqgrad given
// holds NaN. A model of kOutsideModel doubles or more comes back in
// vectors outside R's heap (see copy_model_vector). An interrupt is raised
// as R's own interrupt condition once everything is released.
ZENDREL_EXPORT SEXP zendrel_train(SEXP x, SEXP layout, SEXP intercept, SEXP y, SEXP weights,
                                  SEXP w, SEXP z, SEXP sqgrad, SEXP hyper, SEXP epochs,
                                  SEXP loss_mode, SEXP epochs_per_block, SEXP progress,
                                  SEXP holdout) {
    return train_binary(x, layout, intercept, y, weights, w, z, sqgrad, hyper, epochs, loss_mode,
                        epochs_per_block, progress, holdout, false);
}

// zendrel_train with the model trained in place: w, z and sqgrad (plain
// double vectors, never NULL) are written step by step and returned as
// themselves in the result, with no copy of the model. For a caller that
// owns them and that no one else sees (a stream trains its own model chunk
// after chunk): R's rule that an argument is never changed does not hold
// here. An interrupt or error leaves them part trained.
ZENDREL_EXPORT SEXP zendrel_train_into(SEXP x, SEXP layout, SEXP intercept, SEXP y,
                                       SEXP weights, SEXP w, SEXP z, SEXP sqgrad, SEXP hyper,
                                       SEXP epochs, SEXP loss_mode, SEXP epochs_per_block,
                                       SEXP progress, SEXP holdout) {
    return train_binary(x, layout, intercept, y, weights, w, z, sqgrad, hyper, epochs, loss_mode,
                        epochs_per_block, progress, holdout, true);
}

// Scores the rows of x under weights w (ncol(x) + intercept of them).
//   x            a double matrix (layout 0), a dgCMatrix (1), a dgRMatrix (2)
//                or an encoded design (3, see zendrel_encode)
//   probability  TRUE: the probability of the event; FALSE: the linear score
//   block_rows   dense data with an intercept is scored in blocks of this
//                many rows, each copied behind a column of ones
// Dense data goes through the one BLAS product that lognet_predict makes;
// sparse data through the engine's sparse scorer. Returns nobs doubles, or
// NULL when scratch memory could not be had.
ZENDREL_EXPORT SEXP zendrel_predict(SEXP x, SEXP layout, SEXP intercept, SEXP w, SEXP probability,
                     SEXP block_rows) {
    const int code = Rf_asInteger(layout);
    SEXP hold;
    const zendrel::Design d = read_design(x, code, "zendrel_predict", &hold);
    PROTECT(hold);
    const bool icpt = Rf_asLogical(intercept) == TRUE;
    const bool prob = Rf_asLogical(probability) == TRUE;
    const int64_t nfeat = d.ncol + (icpt ? 1 : 0);
    if (XLENGTH(w) != nfeat) Rf_error("zendrel_predict: `w` has the wrong length");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(d.nobs)));
    double* o = REAL(out);
    if (code != kDense) {
        const bool ok = zendrel::predict_sparse(d, icpt, REAL(w), prob, o, nullptr, call_threads());
        UNPROTECT(2);
        return ok ? out : R_NilValue;
    }
    const int nobs = static_cast<int>(d.nobs);
    if (!icpt) {
        zendrel::dense_scores(d.x, REAL(w), o, nobs, static_cast<int>(nfeat));
    } else if (nobs > 0) {
        int64_t rows = static_cast<int64_t>(Rf_asReal(block_rows));
        if (rows < 1) rows = 1;
        if (rows > nobs) rows = nobs;
        const int parts = zendrel::dense_block_parts(d.nobs, d.ncol, rows, call_threads());
        SEXP store = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(parts * rows * nfeat) *
                                                        static_cast<R_xlen_t>(sizeof(double))));
        zendrel::dense_block_scores(d, REAL(w), rows, reinterpret_cast<double*>(RAW(store)), o,
                                    parts);
        UNPROTECT(1);
    }
    if (prob) {
        for (int r = 0; r < nobs; ++r) o[r] = sigmoid(o[r]);
    }
    UNPROTECT(2);
    return out;
}

}  // extern "C"
