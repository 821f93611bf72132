// Cross-validation's fold call: zendrel_cv() trains all the settings of one
// or more folds through zendrel_cv_fold (see train_settings() in src/cv.h).

#include <cmath>
#include <new>

#include "../cv.h"
#include "../parallel.h"
#include "../train.h"
#include "../zendrel.h"
#include "glue.h"
#include "poll.h"
#include "read.h"

using namespace zendrel::glue;

namespace {

// The elements of one fold's list, in order.
enum FoldPart { kX, kLayout, kY, kWeights, kHeld, kHeldLayout, kHeldY, kBlockRows, kStart, kParts };

// Fold f's rows into run, its designs' holds into keep (slots 3f, 3f + 1).
void read_fold(SEXP fold, int64_t f, SEXP keep, bool intercept, zendrel::SettingRun& run) {
    if (TYPEOF(fold) != VECSXP || XLENGTH(fold) != kParts)
        Rf_error("zendrel_cv_fold: each fold must be a list of %d parts", static_cast<int>(kParts));
    SEXP hold;
    run.ex.X = read_design(VECTOR_ELT(fold, kX), Rf_asInteger(VECTOR_ELT(fold, kLayout)),
                           "zendrel_cv_fold", &hold);
    SET_VECTOR_ELT(keep, 3 * f, hold);
    run.held = read_design(VECTOR_ELT(fold, kHeld), Rf_asInteger(VECTOR_ELT(fold, kHeldLayout)),
                           "zendrel_cv_fold", &hold);
    SET_VECTOR_ELT(keep, 3 * f + 1, hold);
    run.ex.intercept = intercept;
    run.nfeat = zendrel::feature_count(run.ex);
    SEXP y = VECTOR_ELT(fold, kY), weights = VECTOR_ELT(fold, kWeights),
         held_y = VECTOR_ELT(fold, kHeldY);
    if (TYPEOF(y) != REALSXP || XLENGTH(y) != run.ex.X.nobs ||
        (weights != R_NilValue &&
         (TYPEOF(weights) != REALSXP || XLENGTH(weights) != run.ex.X.nobs)) ||
        TYPEOF(held_y) != REALSXP || XLENGTH(held_y) != run.held.nobs ||
        run.held.ncol != run.ex.X.ncol)
        Rf_error("zendrel_cv_fold: arguments of inconsistent lengths");
    run.ex.y = REAL(y);
    run.ex.weight = weights == R_NilValue ? nullptr : REAL(weights);
    run.held_y = REAL(held_y);
    run.block_rows = static_cast<int64_t>(Rf_asReal(VECTOR_ELT(fold, kBlockRows)));
    if (run.block_rows < 1) Rf_error("zendrel_cv_fold: `block_rows` must be at least 1");
}

// Fold f's starts (its list's `start`: NULL, or list(models, blocks, done)
// of nsettings settings) into scratch held in keep (slot 3f + 2).
void read_starts(SEXP start, int64_t f, SEXP keep, int64_t nsettings,
                 zendrel::SettingRun& run) {
    if (start == R_NilValue) return;
    const R_xlen_t model_doubles = static_cast<R_xlen_t>(3 * run.nfeat);
    SEXP m = TYPEOF(start) == VECSXP && XLENGTH(start) == 3 ? VECTOR_ELT(start, 0) : R_NilValue;
    SEXP b = m != R_NilValue ? VECTOR_ELT(start, 1) : R_NilValue;
    SEXP d = m != R_NilValue ? VECTOR_ELT(start, 2) : R_NilValue;
    if (TYPEOF(m) != REALSXP || XLENGTH(m) != model_doubles * nsettings ||
        TYPEOF(b) != REALSXP || XLENGTH(b) != kBlockColumns * nsettings ||
        TYPEOF(d) != REALSXP || XLENGTH(d) != nsettings)
        Rf_error("zendrel_cv_fold: `start` must be list(models, blocks, done) of the settings");
    const double *models = REAL(m), *blocks = REAL(b), *done = REAL(d);
    for (int64_t k = 0; k < nsettings; ++k)
        if (!(done[k] >= 0 && done[k] < static_cast<double>(run.epochs) &&
              done[k] == std::floor(done[k])))
            Rf_error("zendrel_cv_fold: a start's `done` must be a whole number below `epochs`");
    SEXP raw = Rf_allocVector(
        RAWSXP, static_cast<R_xlen_t>(sizeof(zendrel::SettingStart)) * (nsettings > 0 ? nsettings : 1));
    SET_VECTOR_ELT(keep, 3 * f + 2, raw);
    auto* st = reinterpret_cast<zendrel::SettingStart*>(RAW(raw));
    for (int64_t k = 0; k < nsettings; ++k) {
        new (st + k) zendrel::SettingStart();
        st[k].done = static_cast<int64_t>(done[k]);
        if (st[k].done == 0) continue;
        st[k].model = models + model_doubles * k;
        st[k].loss.steps = static_cast<int64_t>(blocks[k]);
        st[k].loss.weight = blocks[k + nsettings];
        st[k].loss.loss = blocks[k + 2 * nsettings];
        st[k].loss.saturated = static_cast<int64_t>(blocks[k + 3 * nsettings]);
        st[k].loss.nan = static_cast<int64_t>(blocks[k + 4 * nsettings]);
    }
    run.starts = st;
}

// Fold f's result: list(status, logloss, auc, blocks, nonfinite,
// scratch_bytes, models), every vector allocated; the run's outputs point
// into it.
SEXP fold_result(int64_t nsettings, bool keep_models, zendrel::SettingRun& run) {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 7));
    SEXP names = Rf_allocVector(STRSXP, 7);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"status", "logloss", "auc", "blocks", "nonfinite", "scratch_bytes",
                            "models"};
    for (int k = 0; k < 7; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    const int rows = static_cast<int>(run.epochs), cols = static_cast<int>(nsettings);
    SET_VECTOR_ELT(res, 0, Rf_allocVector(INTSXP, nsettings));
    SEXP logloss = Rf_allocMatrix(REALSXP, rows, cols);
    SET_VECTOR_ELT(res, 1, logloss);
    SEXP auc = Rf_allocMatrix(REALSXP, rows, cols);
    SET_VECTOR_ELT(res, 2, auc);
    SET_VECTOR_ELT(res, 3, Rf_allocMatrix(REALSXP, cols, kBlockColumns));
    SET_VECTOR_ELT(res, 4, Rf_allocVector(REALSXP, nsettings));
    SET_VECTOR_ELT(res, 5, Rf_allocVector(REALSXP, nsettings));
    if (keep_models) {
        SEXP models = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(3 * run.nfeat * nsettings));
        SET_VECTOR_ELT(res, 6, models);
        run.models = REAL(models);
    }
    run.logloss = REAL(logloss);
    run.auc_out = REAL(auc);
    UNPROTECT(1);
    return res;
}

// The outcomes of fold `run` into its result.
void write_result(const zendrel::SettingRun& run, int64_t nsettings, SEXP res) {
    int* status = INTEGER(VECTOR_ELT(res, 0));
    double* table = REAL(VECTOR_ELT(res, 3));
    double* nonfinite = REAL(VECTOR_ELT(res, 4));
    double* bytes = REAL(VECTOR_ELT(res, 5));
    for (int64_t k = 0; k < nsettings; ++k) {
        const zendrel::SettingOutcome& o = run.out[k];
        status[k] = o.status == zendrel::Status::ok ? 0 : o.status == zendrel::Status::no_memory ? 1 : 2;
        nonfinite[k] = static_cast<double>(o.nonfinite);
        bytes[k] = static_cast<double>(o.scratch_bytes);
        const double row[kBlockColumns] = {static_cast<double>(o.loss.steps), o.loss.weight,
                                           o.loss.loss, static_cast<double>(o.loss.saturated),
                                           static_cast<double>(o.loss.nan)};
        for (int c = 0; c < kBlockColumns; ++c) table[k + c * nsettings] = row[c];
        // NaN only when a class is absent, which R's eval_auc() gives as NA.
        const int64_t done = run.starts ? run.starts[k].done : 0;
        double* a = run.auc_out + k * run.epochs;
        for (int64_t e = 0; e < run.epochs; ++e)
            if (!run.auc || e < done || e >= o.evaluations || std::isnan(a[e])) a[e] = NA_REAL;
        double* l = run.logloss + k * run.epochs;
        for (int64_t e = 0; e < run.epochs; ++e)
            if (e < done || e >= o.evaluations) l[e] = NA_REAL;
    }
}

}  // namespace

extern "C" {

// Trains every setting from the zero model for `epochs` passes over each
// fold's rows and scores its held-out rows after each epoch, as
// zendrel_train with a holdout (every 0, patience 0) and a fresh model
// would for each.
//   folds       a list of folds, each list(x, layout, y, weights, held,
//               held_layout, held_y, block_rows, start): x, layout, y,
//               weights as zendrel_train's; held, held_layout, held_y the
//               held-out rows, in any layout, with ncol(x) columns, and
//               their labels; block_rows as zendrel_train's holdout's;
//               start NULL (every setting from the zero model), or where
//               each setting starts: list(models, blocks, done), models
//               3 * nfeat * K doubles (setting k's w, z, sqgrad at
//               3 * nfeat * k), blocks a K x 5 table as the result's, done
//               K whole numbers 0 <= done < epochs, the epochs trained
//               already (0: the model and block are ignored, zeros taken)
//   intercept   as zendrel_train's, for every fold
//   hyper       4 * K doubles: alpha, beta, lambda1, lambda2 of each setting
//   epochs      passes, a whole number as a double
//   losses      TRUE: keep each setting's loss summary (all its steps as
//               one block)
//   auc         TRUE: compute the held-out AUC (FALSE: auc is all NA)
//   threads     the most threads to run
//   keep        TRUE: return every setting's final model
// Returns list(folds, message): folds a list of each fold's
// list(status, logloss, auc, blocks, nonfinite, scratch_bytes, models):
// status K integers, 0 trained, 1 not enough memory (its scratch_bytes say
// how much it wanted), 2 stopped (by an error while checking for events:
// message holds R's text) or not run; logloss and auc epochs x K matrices
// (auc NA where a class is absent; NA too in the first `done` epochs of a
// started setting, which this call did not score); blocks a K x 5 table of
// the loss summaries (steps, weight, loss, saturated, nan; zeros without
// `losses`), of all epochs from the zero model; nonfinite the number of
// weights of w that are not finite at the end; models NULL, or with `keep`
// 3 * nfeat * K doubles laid out as start's. An interrupt is raised as R's
// own interrupt condition once every thread is done.
ZENDREL_EXPORT SEXP zendrel_cv_fold(SEXP folds, SEXP intercept, SEXP hyper, SEXP epochs,
                                    SEXP losses, SEXP auc_wanted, SEXP threads, SEXP keep_models) {
    if (TYPEOF(folds) != VECSXP || TYPEOF(hyper) != REALSXP || XLENGTH(hyper) % 4 != 0)
        Rf_error("zendrel_cv_fold: arguments of inconsistent lengths");
    const int64_t nruns = XLENGTH(folds), nsettings = XLENGTH(hyper) / 4;
    const int64_t nepochs = static_cast<int64_t>(Rf_asReal(epochs));
    if (nepochs < 1) Rf_error("zendrel_cv_fold: `epochs` must be at least 1");
    const bool keep_all = Rf_asLogical(keep_models) == TRUE;
    // Held here: each fold's two design holds and its starts, then the runs,
    // the outcomes, the order, the rates, at_step and the model scratch.
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 3 * nruns + 6));
    const R_xlen_t any = nruns > 0 ? nruns : 1;
    SEXP raw_runs = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(sizeof(zendrel::SettingRun)) * any);
    SET_VECTOR_ELT(keep, 3 * nruns, raw_runs);
    auto* runs = reinterpret_cast<zendrel::SettingRun*>(RAW(raw_runs));
    const bool with_losses = Rf_asLogical(losses) == TRUE, with_auc = Rf_asLogical(auc_wanted) == TRUE;
    int64_t widest = 0;
    for (int64_t f = 0; f < nruns; ++f) {
        new (runs + f) zendrel::SettingRun();
        zendrel::SettingRun& run = runs[f];
        SEXP fold = VECTOR_ELT(folds, f);
        read_fold(fold, f, keep, Rf_asLogical(intercept) == TRUE, run);
        run.epochs = nepochs;
        run.losses = with_losses;
        run.auc = with_auc;
        read_starts(VECTOR_ELT(fold, kStart), f, keep, nsettings, run);
        if (run.nfeat > widest) widest = run.nfeat;
    }
    const double t = Rf_asReal(threads);
    const int allowed = t >= 1 && t <= zendrel::kMaxThreads ? static_cast<int>(t) : 1;
    const int workers = zendrel::threads_for(runs, nruns, nsettings, allowed);

    // Every R object first: the results, then the scratch the call holds.
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(res, R_NamesSymbol, names);
    SET_STRING_ELT(names, 0, Rf_mkChar("folds"));
    SET_STRING_ELT(names, 1, Rf_mkChar("message"));
    SEXP results = Rf_allocVector(VECSXP, nruns);
    SET_VECTOR_ELT(res, 0, results);
    for (int64_t f = 0; f < nruns; ++f)
        SET_VECTOR_ELT(results, f, fold_result(nsettings, keep_all, runs[f]));
    const R_xlen_t pairs = static_cast<R_xlen_t>(nruns * nsettings);
    SEXP outcomes = Rf_allocVector(
        RAWSXP, static_cast<R_xlen_t>(sizeof(zendrel::SettingOutcome)) * (pairs > 0 ? pairs : 1));
    SET_VECTOR_ELT(keep, 3 * nruns + 1, outcomes);
    auto* out = reinterpret_cast<zendrel::SettingOutcome*>(RAW(outcomes));
    SEXP order = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(sizeof(int64_t)) * (pairs > 0 ? pairs : 1));
    SET_VECTOR_ELT(keep, 3 * nruns + 2, order);
    SEXP raw_rates = Rf_allocVector(
        RAWSXP, static_cast<R_xlen_t>(sizeof(zendrel::Rates)) * (nsettings > 0 ? nsettings : 1));
    SET_VECTOR_ELT(keep, 3 * nruns + 3, raw_rates);
    auto* rates = reinterpret_cast<zendrel::Rates*>(RAW(raw_rates));
    const double* h = REAL(hyper);
    for (int64_t k = 0; k < nsettings; ++k)
        rates[k] = zendrel::Rates{h[4 * k], h[4 * k + 1], h[4 * k + 2], h[4 * k + 3]};
    const R_xlen_t cells = static_cast<R_xlen_t>(nepochs) * pairs;
    SEXP at_step = Rf_allocVector(REALSXP, cells > 0 ? cells : 1);
    SET_VECTOR_ELT(keep, 3 * nruns + 4, at_step);
    SEXP scratch = Rf_allocVector(REALSXP, keep_all ? 1 : static_cast<R_xlen_t>(3 * widest * workers));
    SET_VECTOR_ELT(keep, 3 * nruns + 5, scratch);
    for (int64_t f = 0; f < nruns; ++f) {
        for (int64_t k = 0; k < nsettings; ++k) new (out + f * nsettings + k) zendrel::SettingOutcome();
        runs[f].out = out + f * nsettings;
        runs[f].at_step = REAL(at_step) + f * nsettings * nepochs;
    }

    Watch watch{R_NilValue, R_NilValue, 0.0, false, false};
    zendrel::Poll poll;
    poll.ask = keep_going;
    poll.context = &watch;
    zendrel::train_settings(runs, nruns, rates, nsettings, allowed, REAL(scratch),
                            reinterpret_cast<int64_t*>(RAW(order)), poll);

    for (int64_t f = 0; f < nruns; ++f) write_result(runs[f], nsettings, VECTOR_ELT(results, f));
    if (!watch.interrupted && watch.failed) SET_VECTOR_ELT(res, 1, Rf_mkString(R_curErrorBuf()));
    UNPROTECT(2);  // res, keep
    if (watch.interrupted) {
        R_CheckUserInterrupt();
        // Only reached if R would not take the interrupt now.
        Rf_error("training interrupted");
    }
    return res;
}

}  // extern "C"
