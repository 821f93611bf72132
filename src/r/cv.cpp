// Cross-validation's fold call: zendrel_cv() trains all the settings of a
// fold through zendrel_cv_fold (see train_settings() in src/cv.h).

#include <cmath>

#include "../cv.h"
#include "../parallel.h"
#include "../train.h"
#include "../zendrel.h"
#include "glue.h"
#include "poll.h"
#include "read.h"

using namespace zendrel::glue;

extern "C" {

// Trains every setting from the zero model for `epochs` passes over x and
// scores the held-out rows after each epoch, as zendrel_train with a
// holdout (every 0, patience 0) and a fresh model would for each.
//   x, layout, intercept, y, weights  as zendrel_train's
//   held, held_layout, held_y          the held-out rows, in any layout,
//                                      with ncol(x) columns; their labels
//   block_rows  as zendrel_train's holdout's
//   hyper       4 * K doubles: alpha, beta, lambda1, lambda2 of each setting
//   epochs      passes, a whole number as a double
//   losses      TRUE: keep each setting's loss summary (all its steps as
//               one block)
//   auc         TRUE: compute the held-out AUC (FALSE: auc is all NA)
//   threads     the most threads to run
//   start       NULL (every setting from the zero model), or where each
//               setting starts: list(models, blocks, done), models
//               3 * nfeat * K doubles (setting k's w, z, sqgrad at
//               3 * nfeat * k), blocks a K x 5 table as the result's, done
//               K whole numbers 0 <= done < epochs, the epochs trained
//               already (0: the model and block are ignored, zeros taken)
//   keep        TRUE: return every setting's final model
// Returns list(status, logloss, auc, blocks, nonfinite, scratch_bytes,
// message, models): status K integers, 0 trained, 1 not enough memory (its
// scratch_bytes say how much it wanted), 2 stopped (by an error while
// checking for events: message holds R's text) or not run; logloss and auc
// epochs x K matrices (auc NA where a class is absent; NA too in the first
// `done` epochs of a started setting, which this call did not score);
// blocks a K x 5 table of the loss summaries (steps, weight, loss,
// saturated, nan; zeros without `losses`), of all epochs from the zero
// model; nonfinite the number of weights of w that are not finite at the
// end; models NULL, or with `keep` 3 * nfeat * K doubles laid out as
// start's. An interrupt is raised as R's own interrupt condition once every
// thread is done.
ZENDREL_EXPORT SEXP zendrel_cv_fold(SEXP x, SEXP layout, SEXP intercept, SEXP y, SEXP weights,
                                    SEXP held, SEXP held_layout, SEXP held_y, SEXP block_rows,
                                    SEXP hyper, SEXP epochs, SEXP losses, SEXP auc_wanted,
                                    SEXP threads, SEXP start, SEXP keep_models) {
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP hold;
    zendrel::SettingRun run;
    run.ex.X = read_design(x, Rf_asInteger(layout), "zendrel_cv_fold", &hold);
    SET_VECTOR_ELT(keep, 0, hold);
    run.held = read_design(held, Rf_asInteger(held_layout), "zendrel_cv_fold", &hold);
    SET_VECTOR_ELT(keep, 1, hold);
    run.ex.intercept = Rf_asLogical(intercept) == TRUE;
    run.nfeat = zendrel::feature_count(run.ex);
    if (TYPEOF(y) != REALSXP || XLENGTH(y) != run.ex.X.nobs ||
        (weights != R_NilValue &&
         (TYPEOF(weights) != REALSXP || XLENGTH(weights) != run.ex.X.nobs)) ||
        TYPEOF(held_y) != REALSXP || XLENGTH(held_y) != run.held.nobs ||
        run.held.ncol != run.ex.X.ncol || TYPEOF(hyper) != REALSXP || XLENGTH(hyper) % 4 != 0)
        Rf_error("zendrel_cv_fold: arguments of inconsistent lengths");
    run.ex.y = REAL(y);
    run.ex.weight = weights == R_NilValue ? nullptr : REAL(weights);
    run.held_y = REAL(held_y);
    run.block_rows = static_cast<int64_t>(Rf_asReal(block_rows));
    run.epochs = static_cast<int64_t>(Rf_asReal(epochs));
    run.losses = Rf_asLogical(losses) == TRUE;
    run.auc = Rf_asLogical(auc_wanted) == TRUE;
    if (run.epochs < 1 || run.block_rows < 1)
        Rf_error("zendrel_cv_fold: `epochs` and `block_rows` must be at least 1");
    const int64_t nsettings = XLENGTH(hyper) / 4;
    const double t = Rf_asReal(threads);
    const int allowed = t >= 1 && t <= zendrel::kMaxThreads ? static_cast<int>(t) : 1;
    const int workers = zendrel::threads_for(run, nsettings, allowed);
    run.keep_models = Rf_asLogical(keep_models) == TRUE;
    const R_xlen_t model_doubles = static_cast<R_xlen_t>(3 * run.nfeat);
    const double *start_models = nullptr, *start_blocks = nullptr, *start_done = nullptr;
    if (start != R_NilValue) {
        SEXP m = TYPEOF(start) == VECSXP && XLENGTH(start) == 3 ? VECTOR_ELT(start, 0) : R_NilValue;
        SEXP b = m != R_NilValue ? VECTOR_ELT(start, 1) : R_NilValue;
        SEXP d = m != R_NilValue ? VECTOR_ELT(start, 2) : R_NilValue;
        if (TYPEOF(m) != REALSXP || XLENGTH(m) != model_doubles * nsettings ||
            TYPEOF(b) != REALSXP || XLENGTH(b) != kBlockColumns * nsettings ||
            TYPEOF(d) != REALSXP || XLENGTH(d) != nsettings)
            Rf_error("zendrel_cv_fold: `start` must be list(models, blocks, done) of the settings");
        start_models = REAL(m);
        start_blocks = REAL(b);
        start_done = REAL(d);
        for (int64_t k = 0; k < nsettings; ++k)
            if (!(start_done[k] >= 0 && start_done[k] < static_cast<double>(run.epochs) &&
                  start_done[k] == std::floor(start_done[k])))
                Rf_error("zendrel_cv_fold: a start's `done` must be a whole number below `epochs`");
    }

    // Every R object first: the results, then the scratch the call holds.
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 8));
    SEXP names = Rf_allocVector(STRSXP, 8);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"status", "logloss", "auc", "blocks", "nonfinite", "scratch_bytes",
                            "message", "models"};
    for (int k = 0; k < 8; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    const int rows = static_cast<int>(run.epochs), cols = static_cast<int>(nsettings);
    SEXP status = Rf_allocVector(INTSXP, nsettings);
    SET_VECTOR_ELT(res, 0, status);
    SEXP logloss = Rf_allocMatrix(REALSXP, rows, cols);
    SET_VECTOR_ELT(res, 1, logloss);
    SEXP auc = Rf_allocMatrix(REALSXP, rows, cols);
    SET_VECTOR_ELT(res, 2, auc);
    SEXP blocks = Rf_allocMatrix(REALSXP, cols, kBlockColumns);
    SET_VECTOR_ELT(res, 3, blocks);
    SEXP nonfinite = Rf_allocVector(REALSXP, nsettings);
    SET_VECTOR_ELT(res, 4, nonfinite);
    SEXP bytes = Rf_allocVector(REALSXP, nsettings);
    SET_VECTOR_ELT(res, 5, bytes);
    const R_xlen_t cells = static_cast<R_xlen_t>(run.epochs) * nsettings;
    SEXP at_step = Rf_allocVector(REALSXP, cells > 0 ? cells : 1);
    SET_VECTOR_ELT(keep, 2, at_step);
    // The models: the result's own with `keep`, else scratch per thread.
    SEXP models = Rf_allocVector(REALSXP, model_doubles * (run.keep_models ? nsettings : workers));
    SET_VECTOR_ELT(run.keep_models ? res : keep, run.keep_models ? 7 : 3, models);
    SEXP outcomes = PROTECT(Rf_allocVector(
        RAWSXP, static_cast<R_xlen_t>(sizeof(zendrel::SettingOutcome)) * (nsettings > 0 ? nsettings : 1)));
    run.models = REAL(models);
    auto* out = reinterpret_cast<zendrel::SettingOutcome*>(RAW(outcomes));
    const double* h = REAL(hyper);
    auto* rates = reinterpret_cast<zendrel::Rates*>(
        RAW(PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(sizeof(zendrel::Rates)) *
                                               (nsettings > 0 ? nsettings : 1)))));
    for (int64_t k = 0; k < nsettings; ++k)
        rates[k] = zendrel::Rates{h[4 * k], h[4 * k + 1], h[4 * k + 2], h[4 * k + 3]};
    if (start_done) {
        SEXP starts = Rf_allocVector(
            RAWSXP, static_cast<R_xlen_t>(sizeof(zendrel::SettingStart)) * (nsettings > 0 ? nsettings : 1));
        SET_VECTOR_ELT(keep, 4, starts);
        auto* st = reinterpret_cast<zendrel::SettingStart*>(RAW(starts));
        for (int64_t k = 0; k < nsettings; ++k) {
            const double* b = start_blocks;
            st[k] = zendrel::SettingStart{};
            st[k].done = static_cast<int64_t>(start_done[k]);
            if (st[k].done == 0) continue;
            st[k].model = start_models + model_doubles * k;
            st[k].loss.steps = static_cast<int64_t>(b[k]);
            st[k].loss.weight = b[k + nsettings];
            st[k].loss.loss = b[k + 2 * nsettings];
            st[k].loss.saturated = static_cast<int64_t>(b[k + 3 * nsettings]);
            st[k].loss.nan = static_cast<int64_t>(b[k + 4 * nsettings]);
        }
        run.starts = st;
    }

    Watch watch{R_NilValue, R_NilValue, 0.0, false, false};
    zendrel::Poll poll;
    poll.ask = keep_going;
    poll.context = &watch;
    zendrel::train_settings(run, rates, nsettings, allowed, REAL(logloss), REAL(auc),
                            REAL(at_step), out, poll);

    double* table = REAL(blocks);
    for (int64_t k = 0; k < nsettings; ++k) {
        const zendrel::SettingOutcome& o = out[k];
        INTEGER(status)[k] = o.status == zendrel::Status::ok ? 0
                             : o.status == zendrel::Status::no_memory ? 1 : 2;
        REAL(nonfinite)[k] = static_cast<double>(o.nonfinite);
        REAL(bytes)[k] = static_cast<double>(o.scratch_bytes);
        const double row[kBlockColumns] = {static_cast<double>(o.loss.steps), o.loss.weight,
                                           o.loss.loss, static_cast<double>(o.loss.saturated),
                                           static_cast<double>(o.loss.nan)};
        for (int c = 0; c < kBlockColumns; ++c) table[k + c * nsettings] = row[c];
        // NaN only when a class is absent, which R's eval_auc() gives as NA.
        double* a = REAL(auc) + k * run.epochs;
        const int64_t done = run.starts ? run.starts[k].done : 0;
        for (int64_t e = 0; e < run.epochs; ++e)
            if (!run.auc || e < done || e >= o.evaluations || std::isnan(a[e])) a[e] = NA_REAL;
        double* l = REAL(logloss) + k * run.epochs;
        for (int64_t e = 0; e < run.epochs; ++e)
            if (e < done || e >= o.evaluations) l[e] = NA_REAL;
    }
    if (!watch.interrupted && watch.failed) SET_VECTOR_ELT(res, 6, Rf_mkString(R_curErrorBuf()));
    UNPROTECT(4);  // rates, outcomes, res, keep
    if (watch.interrupted) {
        R_CheckUserInterrupt();
        // Only reached if R would not take the interrupt now.
        Rf_error("training interrupted");
    }
    return res;
}

}  // extern "C"
