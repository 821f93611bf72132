// The live learner's entry points: training and scoring in place, through
// the checked path (zendrel_learner_train, zendrel_learner_predict, after
// the R layer's checks) or the quick path (zendrel_learner_step,
// zendrel_learner_score, which read and check their inputs themselves).

#include <cstdint>

#include "../final.h"
#include "../train.h"
#include "../zendrel.h"
#include "glue.h"
#include "learner.h"
#include "read.h"

using namespace zendrel::glue;

namespace {

// The learner's vector `name`, unshared: when something else references it
// too (a fit, a variable of the user's), the learner gets its own copy
// first, so that writing in place can change nothing but the learner.
SEXP learner_vector(SEXP learner, const char* name, SEXPTYPE type) {
    const SEXP sym = Rf_install(name);
    SEXP v = Rf_findVarInFrame(learner, sym);
    if (v == R_UnboundValue || TYPEOF(v) != static_cast<int>(type))
        Rf_error("the learner has lost its `%s`: it cannot be used", name);
    if (MAYBE_SHARED(v)) {
        v = PROTECT(Rf_duplicate(v));
        Rf_defineVar(sym, v, learner);
        UNPROTECT(1);
    }
    return v;
}

// One epoch over ex in place on a learner's unshared vectors, checked to
// fit ex (see zendrel_learner_train): the model, the counts, the call's row
// of the log, and with a steplog every step's loss. 0, or 1 when scratch
// memory could not be had (nothing written). Raises no R error.
int train_in_place(const zendrel::Examples& ex, SEXP w, SEXP z, SEXP sqgrad, SEXP counts,
                   SEXP log_table, SEXP steplog, SEXP hyper, SEXP extra) {
    double* c = REAL(counts);
    const int64_t nobs = ex.X.nobs;
    const int64_t calls = static_cast<int64_t>(c[2]);
    const int64_t logged = static_cast<int64_t>(c[3]);
    const int64_t cap = INTEGER(Rf_getAttrib(log_table, R_DimSymbol))[0];
    const double* h = REAL(hyper);
    const zendrel::Rates rates{h[0], h[1], h[2], h[3]};
    int64_t nonfinite = static_cast<int64_t>(c[0]);
    const zendrel::State state{REAL(w), REAL(z), REAL(sqgrad), &nonfinite};
    zendrel::LossBlock block;
    zendrel::LossRecord record;
    record.blocks = &block;
    record.epochs_per_block = 1;
    record.steps = steplog == R_NilValue ? nullptr : REAL(steplog) + logged;
    const zendrel::Outcome out = zendrel::train(ex, state, rates, 1, record, zendrel::Poll{});
    if (out.status != zendrel::Status::ok) return 1;
    c[0] = static_cast<double>(nonfinite);
    c[1] += static_cast<double>(nobs);
    c[2] += 1;
    if (steplog != R_NilValue) c[3] += static_cast<double>(nobs);
    double* row = REAL(log_table) + calls;
    row[0 * cap] = static_cast<double>(block.steps);
    row[1 * cap] = block.weight;
    row[2 * cap] = block.loss;
    row[3 * cap] = static_cast<double>(block.saturated);
    row[4 * cap] = static_cast<double>(block.nan);
    row[5 * cap] = extra == R_NilValue ? NA_REAL : REAL(extra)[0];
    row[6 * cap] = extra == R_NilValue ? NA_REAL : REAL(extra)[1];
    return 0;
}

// What zendrel_learner_step and zendrel_learner_score return to R/learner.R.
constexpr int kStepDone = 0, kStepNoMemory = 1, kStepDiverged = 2, kStepLogFull = 3,
              kStepDeclined = -1;

}  // namespace

namespace zendrel {
namespace glue {

zendrel::Design learner_design(SEXP x, int layout, int64_t ncol, int* ptr, const char* entry,
                               SEXP* hold) {
    if (layout != kEntries) {
        const zendrel::Design d = read_design(x, layout, entry, hold);
        if (d.ncol != ncol) {
            Rf_error("%s: the rows have %lld columns, the model %lld", entry,
                     static_cast<long long>(d.ncol), static_cast<long long>(ncol));
        }
        return d;
    }
    const SEXP j = TYPEOF(x) == VECSXP ? element(x, "j") : R_NilValue;
    const SEXP v = TYPEOF(x) == VECSXP ? element(x, "x") : R_NilValue;
    if (TYPEOF(j) != INTSXP || TYPEOF(v) != REALSXP || XLENGTH(j) != XLENGTH(v))
        Rf_error("%s: a row's entries must be list(j = integers, x = as many doubles)", entry);
    const int* col = INTEGER(j);
    const int64_t k = XLENGTH(j);
    int64_t bad = 0;
    for (int64_t a = 0; a < k; ++a)
        bad += (col[a] < 0) | (col[a] >= ncol) | (a > 0 && col[a] <= col[a - 1]);
    if (bad)
        Rf_error("%s: a row's columns must strictly increase within 0 .. %lld", entry,
                 static_cast<long long>(ncol - 1));
    *hold = R_NilValue;
    ptr[0] = 0;
    ptr[1] = static_cast<int>(k);
    zendrel::Design d;
    d.layout = zendrel::Layout::csr;
    d.nobs = 1;
    d.ncol = ncol;
    d.x = REAL(v);
    d.ptr = ptr;
    d.idx = col;
    return d;
}

}  // namespace glue
}  // namespace zendrel

extern "C" {

// Trains the learner's model in place on the rows of x, one epoch.
//   learner  the learner's environment: w, z, sqgrad (nfeat doubles),
//            counts (4 doubles: non-finite weights, steps, calls, logged
//            steps), log (a double matrix of kLogColumns columns and more
//            rows than calls), steplog (NULL or a double vector with room
//            for logged steps + nobs), hyper (alpha, beta, lambda1,
//            lambda2), intercept (TRUE or FALSE)
//   x        a double matrix (layout 0), a dgCMatrix (1), a dgRMatrix (2),
//            an encoded design (3) or a row's entries (4), of nfeat -
//            intercept columns
//   y, weights  nobs doubles each; weights may be NULL
//   extra    NULL, or the two hashing counts of the call, for the log
// Writes the model, the count of non-finite weights, steps and calls, the
// call's row of the log (its loss block) and, with a steplog, every step's
// loss. Returns 0, or 1 when scratch memory could not be had (nothing
// written). Wrong shapes are R errors, raised before anything is written.
// Not interruptible: a learner takes a few rows at a time, and a stopped
// call would leave the model half trained.
ZENDREL_EXPORT SEXP zendrel_learner_train(SEXP learner, SEXP x, SEXP layout, SEXP y,
                                          SEXP weights, SEXP extra) {
    if (TYPEOF(learner) != ENVSXP) Rf_error("zendrel_learner_train: `learner` must be an environment");
    const SEXP w = learner_vector(learner, "w", REALSXP);
    const SEXP z = learner_vector(learner, "z", REALSXP);
    const SEXP sqgrad = learner_vector(learner, "sqgrad", REALSXP);
    const SEXP counts = learner_vector(learner, "counts", REALSXP);
    const SEXP log_table = learner_vector(learner, "log", REALSXP);
    SEXP steplog = Rf_findVarInFrame(learner, Rf_install("steplog"));
    if (steplog != R_NilValue) steplog = learner_vector(learner, "steplog", REALSXP);
    const SEXP hyper = Rf_findVarInFrame(learner, Rf_install("hyper"));
    const SEXP icpt = Rf_findVarInFrame(learner, Rf_install("intercept"));
    if (TYPEOF(hyper) != REALSXP || XLENGTH(hyper) != 4 || TYPEOF(icpt) != LGLSXP ||
        XLENGTH(icpt) != 1 || XLENGTH(counts) != 4)
        Rf_error("the learner has lost its settings: it cannot be used");
    zendrel::Examples ex;
    ex.intercept = LOGICAL(icpt)[0] == TRUE;
    const int64_t nfeat = XLENGTH(w);
    int ptr[2];
    SEXP hold;
    ex.X = learner_design(x, Rf_asInteger(layout), nfeat - (ex.intercept ? 1 : 0), ptr,
                          "zendrel_learner_train", &hold);
    PROTECT(hold);
    double* c = REAL(counts);
    const int64_t nobs = ex.X.nobs;
    const int64_t calls = static_cast<int64_t>(c[2]);
    const int64_t logged = static_cast<int64_t>(c[3]);
    const SEXP dim = Rf_getAttrib(log_table, R_DimSymbol);
    if (XLENGTH(z) != nfeat || XLENGTH(sqgrad) != nfeat || TYPEOF(y) != REALSXP ||
        XLENGTH(y) != nobs ||
        (weights != R_NilValue && (TYPEOF(weights) != REALSXP || XLENGTH(weights) != nobs)) ||
        TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[1] != kLogColumns ||
        INTEGER(dim)[0] <= calls ||
        (steplog != R_NilValue && XLENGTH(steplog) < logged + nobs) ||
        (extra != R_NilValue && (TYPEOF(extra) != REALSXP || XLENGTH(extra) != 2)))
        Rf_error("zendrel_learner_train: arguments of inconsistent lengths");
    ex.y = REAL(y);
    ex.weight = weights == R_NilValue ? nullptr : REAL(weights);
    SEXP res = PROTECT(Rf_ScalarInteger(0));
    INTEGER(res)[0] = train_in_place(ex, w, z, sqgrad, counts, log_table, steplog, hyper, extra);
    UNPROTECT(2);
    return res;
}

// Scores sparse rows (layouts 1 to 4, as zendrel_learner_train) under the
// weights w (the learner's final weights, nfeat doubles) with the engine's
// sparse scorer: the bits of zendrel_predict on the same rows and weights. Returns nobs doubles, or
// NULL when scratch memory could not be had.
ZENDREL_EXPORT SEXP zendrel_learner_predict(SEXP learner, SEXP x, SEXP layout,
                                            SEXP probability, SEXP w) {
    if (TYPEOF(learner) != ENVSXP) Rf_error("zendrel_learner_predict: `learner` must be an environment");
    const SEXP counts = Rf_findVarInFrame(learner, Rf_install("counts"));
    const SEXP icpt = Rf_findVarInFrame(learner, Rf_install("intercept"));
    if (TYPEOF(w) != REALSXP || TYPEOF(counts) != REALSXP || XLENGTH(counts) != 4 ||
        TYPEOF(icpt) != LGLSXP || XLENGTH(icpt) != 1)
        Rf_error("the learner has lost its model: it cannot be used");
    const int code = Rf_asInteger(layout);
    if (code == kDense) Rf_error("zendrel_learner_predict: dense rows go through zendrel_predict");
    const bool intercept = LOGICAL(icpt)[0] == TRUE;
    int ptr[2];
    SEXP hold;
    const zendrel::Design d = learner_design(x, code, XLENGTH(w) - (intercept ? 1 : 0), ptr,
                                             "zendrel_learner_predict", &hold);
    PROTECT(hold);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(d.nobs)));
    const bool ok = zendrel::predict_sparse(d, intercept, REAL(w), Rf_asLogical(probability) == TRUE,
                                            REAL(out), nullptr);
    UNPROTECT(2);
    return ok ? out : R_NilValue;
}

// One update of a learner (zendrel_update()'s usual call) in one pass:
// the learner's fields, the rows, the labels and the weights are checked
// here as the R layer's checks would check them, and the learner trained
// in place as zendrel_learner_train would train it.
//   learner   the learner's environment (see zendrel_learner_train; also
//             base, the fit it was made from, and index, NULL or the
//             index of base$features from zendrel_learner_index)
//   x         a dgCMatrix, dgRMatrix or dgTMatrix whose columns line up
//             with the features, or a plain numeric, integer or logical
//             vector (named by features, or one value per column); or, when
//             `prepared` is TRUE, a row's entries list(j, x) (layout 4)
//   y         labels: numbers or logicals in [0, 1], or a factor of the
//             learner's two levels (base$levels)
//   weights   NULL, or finite numbers >= 0
//   extra     NULL, or the two hashing counts of the call, for the log
// Returns 0 (trained), 1 (no scratch memory: nothing written), 2 (trained,
// and the model's weights are not all finite), 3 (the log or the steplog
// is full: nothing written; grow it and call again) or -1: nothing done,
// for anything else, valid or not, which the R layer's checked path takes
// and reports on.
ZENDREL_EXPORT SEXP zendrel_learner_step(SEXP learner, SEXP x, SEXP prepared, SEXP y,
                                         SEXP weights, SEXP extra) {
    Fields f;
    if (!read_fields(learner, f)) return Rf_ScalarInteger(kStepDeclined);
    if (extra != R_NilValue && (TYPEOF(extra) != REALSXP || XLENGTH(extra) != 2))
        return Rf_ScalarInteger(kStepDeclined);
    zendrel::Examples ex;
    ex.intercept = f.intercept;
    int ptr[2];
    SEXP hold;
    if (!read_rows(x, Rf_asLogical(prepared) == TRUE, f, ptr, ex.X, &hold))
        return Rf_ScalarInteger(kStepDeclined);
    PROTECT(hold);
    const int64_t nobs = ex.X.nobs;
    const SEXP conv = PROTECT(Rf_allocVector(REALSXP, 2 * nobs));
    double* labels = REAL(conv);
    if (!read_labels(y, element(f.base, "levels"), nobs, labels) ||
        (weights != R_NilValue && !read_weights(weights, nobs, labels + nobs)) ||
        REAL(f.counts)[1] + static_cast<double>(nobs) > 9007199254740992.0) {
        UNPROTECT(2);
        return Rf_ScalarInteger(kStepDeclined);
    }
    ex.y = labels;
    ex.weight = weights == R_NilValue ? nullptr : labels + nobs;
    const double calls = REAL(f.counts)[2], logged = REAL(f.counts)[3];
    if (INTEGER(Rf_getAttrib(f.log, R_DimSymbol))[0] <= calls ||
        (f.steplog != R_NilValue && XLENGTH(f.steplog) < logged + static_cast<double>(nobs))) {
        UNPROTECT(2);
        return Rf_ScalarInteger(kStepLogFull);
    }
    // Written in place from here: each vector is the learner's own first.
    const SEXP w = learner_vector(learner, "w", REALSXP);
    const SEXP z = learner_vector(learner, "z", REALSXP);
    const SEXP sqgrad = learner_vector(learner, "sqgrad", REALSXP);
    const SEXP counts = learner_vector(learner, "counts", REALSXP);
    const SEXP log_table = learner_vector(learner, "log", REALSXP);
    const SEXP steplog =
        f.steplog == R_NilValue ? R_NilValue : learner_vector(learner, "steplog", REALSXP);
    SEXP res = PROTECT(Rf_ScalarInteger(kStepDone));
    if (train_in_place(ex, w, z, sqgrad, counts, log_table, steplog, f.hyper, extra) != 0)
        INTEGER(res)[0] = kStepNoMemory;
    else if (REAL(counts)[0] > 0)
        INTEGER(res)[0] = kStepDiverged;
    UNPROTECT(3);
    return res;
}

// Scores rows under a learner's weights in one pass, as
// zendrel_learner_predict scores them: x as zendrel_learner_step takes it,
// the learner checked as there. Returns one double per row, or NULL for
// anything the R layer's checked path must take (including no scratch
// memory, which it reports).
ZENDREL_EXPORT SEXP zendrel_learner_score(SEXP learner, SEXP x, SEXP prepared,
                                          SEXP probability) {
    Fields f;
    if (!read_fields(learner, f)) return R_NilValue;
    int ptr[2];
    zendrel::Design d;
    SEXP hold;
    if (!read_rows(x, Rf_asLogical(prepared) == TRUE, f, ptr, d, &hold)) return R_NilValue;
    PROTECT(hold);
    // A model with weights that are not finite is scored by the checked
    // path, which knows the final weights of every feature.
    if (REAL(f.counts)[0] > 0 || d.layout != zendrel::Layout::csr) {
        UNPROTECT(1);
        return R_NilValue;
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(d.nobs)));
    // The weights of the row's features only, from their final z and
    // sqgrad, summed as predict_sparse sums a CSR row: the intercept's
    // 1.0 * w[0] first, then the entries in order.
    const double* h = REAL(f.hyper);
    const zendrel::Rates rates{h[0], h[1], h[2], h[3]};
    const double* z = REAL(f.z);
    const double* n = REAL(f.sqgrad);
    const int64_t shift = f.intercept ? 1 : 0;
    const double first = f.intercept ? 1.0 * zendrel::final_weight(rates, z[0], n[0]) : 0.0;
    double* o = REAL(out);
    for (int64_t r = 0; r < d.nobs; ++r) {
        double score = 0.0;
        if (f.intercept) score += first;
        for (int64_t a = d.ptr[r]; a < d.ptr[r + 1]; ++a) {
            const int64_t j = d.idx[a] + shift;
            score += d.x[a] * zendrel::final_weight(rates, z[j], n[j]);
        }
        o[r] = score;
    }
    if (Rf_asLogical(probability) == TRUE)
        for (int64_t r = 0; r < d.nobs; ++r) o[r] = sigmoid(o[r]);
    UNPROTECT(2);
    return out;
}

}  // extern "C"
