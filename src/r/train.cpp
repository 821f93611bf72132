// Training and prediction: zendrel() and zendrel_continue() train through
// zendrel_train, predict() scores through zendrel_predict.

#include <cmath>
#include <cstring>

#include "../train.h"
#include "../zendrel.h"
#include "glue.h"
#include "poll.h"
#include "read.h"

using namespace zendrel::glue;

namespace {

// Loss mode codes: none, one summary per block of epochs, and also every step.
constexpr int kLossNone = 0, kLossBlocks = 1, kLossSteps = 2;

// The threads a call may use to build a dgCMatrix's row index and to score
// sparse rows: the option zendrel.threads, which native.R sets to the
// call's `threads` for the length of the call (1 when it is unset or not a
// whole number >= 1). The same bits for any number; training itself is one
// sequential pass.
int call_threads() {
    const SEXP v = Rf_GetOption1(Rf_install("zendrel.threads"));
    if (!Rf_isNumeric(v) || XLENGTH(v) != 1) return 1;
    const double t = Rf_asReal(v);
    return t >= 1 && t <= 64 && t == static_cast<int>(t) ? static_cast<int>(t) : 1;
}

}  // namespace

namespace {

// zendrel_train and zendrel_train_into: with `into`, w, z and sqgrad are
// trained where they are and returned as themselves.
SEXP train_call(SEXP x, SEXP layout, SEXP intercept, SEXP y, SEXP weights, SEXP w, SEXP z,
                SEXP sqgrad, SEXP hyper, SEXP epochs, SEXP loss_mode, SEXP epochs_per_block,
                SEXP progress, SEXP holdout, bool into) {
    // What the call holds besides its result, protected as one: the R
    // objects the two designs point into, the block records, and the
    // progress call with its argument.
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP hold;
    zendrel::Examples ex;
    ex.threads = call_threads();
    ex.X = read_design(x, Rf_asInteger(layout), "zendrel_train", &hold);
    SET_VECTOR_ELT(keep, 0, hold);
    zendrel::Holdout held;
    const bool validating = holdout != R_NilValue;
    if (validating) {
        if (TYPEOF(holdout) != VECSXP) Rf_error("zendrel_train: `holdout` must be a list");
        held.X = read_design(element(holdout, "x"), Rf_asInteger(element(holdout, "layout")),
                             "zendrel_train", &hold);
        SET_VECTOR_ELT(keep, 1, hold);
    }
    ex.intercept = Rf_asLogical(intercept) == TRUE;
    const int64_t nfeat = zendrel::feature_count(ex);
    const bool fresh = w == R_NilValue;
    if (into && !(owned_doubles(w) && owned_doubles(z) && owned_doubles(sqgrad)))
        Rf_error("zendrel_train_into: `w`, `z` and `sqgrad` must be plain double vectors");
    const SEXP held_y = validating ? element(holdout, "y") : R_NilValue;
    if ((!fresh && (XLENGTH(w) != nfeat || XLENGTH(z) != nfeat || XLENGTH(sqgrad) != nfeat)) ||
        XLENGTH(y) != ex.X.nobs || (weights != R_NilValue && XLENGTH(weights) != ex.X.nobs) ||
        XLENGTH(hyper) != 4 ||
        (validating && (held.X.ncol != ex.X.ncol || TYPEOF(held_y) != REALSXP ||
                        XLENGTH(held_y) != held.X.nobs)))
        Rf_error("zendrel_train: arguments of inconsistent lengths");
    ex.y = REAL(y);
    ex.weight = weights == R_NilValue ? nullptr : REAL(weights);
    const double* h = REAL(hyper);
    const zendrel::Rates rates{h[0], h[1], h[2], h[3]};
    const int64_t passes = static_cast<int64_t>(Rf_asReal(epochs));
    const int mode = Rf_asInteger(loss_mode);
    const int64_t group = static_cast<int64_t>(Rf_asReal(epochs_per_block));
    const int64_t nblocks = mode == kLossNone ? 0 : zendrel::block_count(passes, group);
    const R_xlen_t nsteps = static_cast<R_xlen_t>(passes * ex.X.nobs);
    if (validating) {
        held.y = REAL(held_y);
        held.block_rows = static_cast<int64_t>(Rf_asReal(element(holdout, "block_rows")));
        held.every = static_cast<int64_t>(Rf_asReal(element(holdout, "every")));
        held.patience = static_cast<int64_t>(Rf_asReal(element(holdout, "patience")));
        held.capacity = zendrel::evaluation_count(ex.X.nobs, passes, held.every);
    }

    // Every R object first.
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 11));
    SEXP names = Rf_allocVector(STRSXP, 11);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"status", "w", "z", "sqgrad", "blocks", "loss", "scratch_bytes",
                            "message", "evaluations", "kept_steps", "early_stopped"};
    for (int k = 0; k < 11; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    // The evaluations are written in place, as many as there may be, and
    // cut to those made once the engine has let go of its memory.
    SEXP evals = R_NilValue;
    if (validating) {
        evals = Rf_allocVector(VECSXP, 3);
        SET_VECTOR_ELT(res, 8, evals);
        SEXP evals_names = Rf_allocVector(STRSXP, 3);
        Rf_setAttrib(evals, R_NamesSymbol, evals_names);
        const char* eval_fields[] = {"step", "logloss", "auc"};
        for (int k = 0; k < 3; ++k) {
            SET_STRING_ELT(evals_names, k, Rf_mkChar(eval_fields[k]));
            SET_VECTOR_ELT(evals, k, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(held.capacity)));
        }
        held.at_step = REAL(VECTOR_ELT(evals, 0));
        held.logloss = REAL(VECTOR_ELT(evals, 1));
        held.auc = REAL(VECTOR_ELT(evals, 2));
    }
    SEXP status = Rf_allocVector(INTSXP, 1);
    SET_VECTOR_ELT(res, 0, status);
    INTEGER(status)[0] = 0;
    set_model(res, w, z, sqgrad, nfeat, into);
    SEXP blocks = Rf_allocMatrix(REALSXP, static_cast<int>(nblocks), kBlockColumns);
    SET_VECTOR_ELT(res, 4, blocks);
    if (mode == kLossSteps) SET_VECTOR_ELT(res, 5, Rf_allocVector(REALSXP, nsteps));
    SEXP bytes = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(res, 6, bytes);
    REAL(bytes)[0] = 0;
    // The engine's block records live in R memory, so that nothing of the
    // call's own needs releasing if R jumps.
    SEXP block_store = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(nblocks > 0 ? nblocks : 1) *
                                                  static_cast<R_xlen_t>(sizeof(zendrel::LossBlock)));
    SET_VECTOR_ELT(keep, 2, block_store);
    Watch watch{R_NilValue, R_NilValue, 0.0, false, false};
    if (progress != R_NilValue) {
        watch.done = Rf_ScalarReal(0.0);
        SET_VECTOR_ELT(keep, 3, watch.done);
        watch.report = Rf_lang2(progress, watch.done);
        SET_VECTOR_ELT(keep, 4, watch.report);
        watch.next_report = seconds_now() + 1.0;
    }

    zendrel::State state{REAL(VECTOR_ELT(res, 1)), REAL(VECTOR_ELT(res, 2)),
                         REAL(VECTOR_ELT(res, 3))};
    auto* store = reinterpret_cast<zendrel::LossBlock*>(RAW(block_store));
    for (int64_t b = 0; b < nblocks; ++b) store[b] = zendrel::LossBlock{};
    zendrel::LossRecord record;
    record.blocks = nblocks > 0 ? store : nullptr;
    record.epochs_per_block = group > 0 ? group : 1;
    record.steps = mode == kLossSteps ? REAL(VECTOR_ELT(res, 5)) : nullptr;
    zendrel::Poll poll;
    poll.ask = keep_going;
    poll.context = &watch;

    const zendrel::Outcome out =
        zendrel::train(ex, state, rates, passes, record, poll, validating ? &held : nullptr);

    REAL(bytes)[0] = static_cast<double>(out.scratch_bytes);
    if (out.status == zendrel::Status::ok) {
        SET_VECTOR_ELT(res, 9, Rf_ScalarReal(static_cast<double>(
                                   validating ? held.kept_steps : out.steps)));
        SET_VECTOR_ELT(res, 10, Rf_ScalarLogical(validating && held.stopped));
        if (validating) {
            for (int k = 0; k < 3; ++k)
                SET_VECTOR_ELT(evals, k, Rf_lengthgets(VECTOR_ELT(evals, k),
                                                       static_cast<R_xlen_t>(held.evaluations)));
            // NaN only when a class is absent, which R's eval_auc() gives as NA.
            double* auc = REAL(VECTOR_ELT(evals, 2));
            for (int64_t e = 0; e < held.evaluations; ++e)
                if (std::isnan(auc[e])) auc[e] = NA_REAL;
        }
        write_block_table(store, nblocks, REAL(blocks));
    } else if (out.status == zendrel::Status::no_memory) {
        INTEGER(status)[0] = 1;
    } else if (watch.interrupted) {
        UNPROTECT(2);  // res, keep
        R_CheckUserInterrupt();
        // Only reached if R would not take the interrupt now.
        Rf_error("training interrupted");
    } else {
        INTEGER(status)[0] = 2;
        SET_VECTOR_ELT(res, 7, Rf_mkString(R_curErrorBuf()));
    }
    UNPROTECT(2);  // res, keep
    return res;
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
// evaluations, kept_steps, early_stopped): status 0 trained; 1 not enough
// memory (nothing trained, scratch_bytes says how much the call wanted); 2
// stopped by an error while checking for events (message holds R's text).
// With a holdout, evaluations is list(step, logloss, auc), one element per
// evaluation (step counted within the call, auc NA when a class is
// absent), kept_steps the steps of the call in the model returned (its w,
// z, sqgrad, blocks and loss hold those steps), early_stopped TRUE when
// early stopping ended training; otherwise evaluations is NULL and
// kept_steps all the steps. An interrupt is raised as R's own interrupt
// condition once everything is released.
ZENDREL_EXPORT SEXP zendrel_train(SEXP x, SEXP layout, SEXP intercept, SEXP y, SEXP weights,
                                  SEXP w, SEXP z, SEXP sqgrad, SEXP hyper, SEXP epochs,
                                  SEXP loss_mode, SEXP epochs_per_block, SEXP progress,
                                  SEXP holdout) {
    return train_call(x, layout, intercept, y, weights, w, z, sqgrad, hyper, epochs, loss_mode,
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
    return train_call(x, layout, intercept, y, weights, w, z, sqgrad, hyper, epochs, loss_mode,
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
        SEXP store = PROTECT(Rf_allocVector(
            RAWSXP, static_cast<R_xlen_t>(rows * nfeat) * static_cast<R_xlen_t>(sizeof(double))));
        zendrel::dense_block_scores(d, REAL(w), rows, reinterpret_cast<double*>(RAW(store)), o);
        UNPROTECT(1);
    }
    if (prob) {
        for (int r = 0; r < nobs; ++r) o[r] = sigmoid(o[r]);
    }
    UNPROTECT(2);
    return out;
}

}  // extern "C"
