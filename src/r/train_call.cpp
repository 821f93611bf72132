// The result list, loss record, progress watch and held-out reader of a
// training call (see train_call.h).

#include "train_call.h"

#include <cmath>

#include "outside.h"
#include "read.h"

namespace zendrel {
namespace glue {

// The design is read first because its ncol and nobs are what the labels and the training columns
// are checked against. held ends up with bare pointers into R memory, so the caller must keep both
// `holdout` and *hold reachable for as long as the engine uses held.
void read_holdout(SEXP holdout, int64_t ncol, int64_t nobs, int64_t passes, const char* who,
                  SEXP* hold, Holdout* held) {
    if (TYPEOF(holdout) != VECSXP) Rf_error("%s: `holdout` must be a list", who);
    held->X = read_design(element(holdout, "x"), Rf_asInteger(element(holdout, "layout")), who,
                          hold);
    const SEXP y = element(holdout, "y");
    // The type of y is tested here because REAL(y) below is valid for a double vector only;
    // integer labels end in this error too.
    if (held->X.ncol != ncol || TYPEOF(y) != REALSXP || XLENGTH(y) != held->X.nobs)
        Rf_error("%s: arguments of inconsistent lengths", who);
    held->y = REAL(y);
    held->block_rows = static_cast<int64_t>(Rf_asReal(element(holdout, "block_rows")));
    held->every = static_cast<int64_t>(Rf_asReal(element(holdout, "every")));
    held->patience = static_cast<int64_t>(Rf_asReal(element(holdout, "patience")));
    // Depends on `every`, so it comes after it. start_train_call sizes the evaluation vectors by
    // this number.
    held->capacity = evaluation_count(nobs, passes, held->every);
}

// Only res and keep are protected. Every other R object is stored in one of them, or in something
// they hold, before the next allocation, since a garbage collection in between could free it. Keep
// that order when adding a field.
void start_train_call(TrainCall* call, int64_t coords, SEXP w, SEXP z, SEXP sqgrad,
                      int64_t passes, int64_t nobs, int mode, int64_t group, SEXP progress,
                      Holdout* held, const char* const eval_names[2], bool counts, bool into) {
    const bool fresh = w == R_NilValue;
    // With no loss record this is 0, which gives a blocks matrix of no rows and a null
    // record.blocks further down.
    call->nblocks = mode == kLossNone ? 0 : block_count(passes, group);
    const int64_t nblocks = call->nblocks;
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 13));
    call->res = res;
    SEXP names = Rf_allocVector(STRSXP, 13);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"status", "w", "z", "sqgrad", "blocks", "loss", "scratch_bytes",
                            "message", "evaluations", "kept_steps", "early_stopped",
                            "nonfinite", "model_nan"};
    for (int k = 0; k < 13; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    // The evaluations are written in place, as many as there may be, and
    // cut to those made once the engine has let go of its memory.
    if (held) {
        SEXP evals = Rf_allocVector(VECSXP, 3);
        call->evals = evals;
        SET_VECTOR_ELT(res, 8, evals);
        SEXP evals_names = Rf_allocVector(STRSXP, 3);
        Rf_setAttrib(evals, R_NamesSymbol, evals_names);
        const char* eval_fields[] = {"step", eval_names[0], eval_names[1]};
        for (int k = 0; k < 3; ++k) {
            SET_STRING_ELT(evals_names, k, Rf_mkChar(eval_fields[k]));
            SET_VECTOR_ELT(evals, k, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(held->capacity)));
        }
        // Bare pointers into the three vectors, good only while evals still holds them;
        // end_train_call replaces the vectors with shortened ones.
        held->at_step = REAL(VECTOR_ELT(evals, 0));
        held->logloss = REAL(VECTOR_ELT(evals, 1));
        held->auc = REAL(VECTOR_ELT(evals, 2));
    }
    SEXP status = Rf_allocVector(INTSXP, 1);
    SET_VECTOR_ELT(res, 0, status);
    INTEGER(status)[0] = 0;
    // The copies of z and sqgrad put their first count into `nans`, which nothing reads; only
    // z_nans and sqgrad_nans decide model_nan. For a fresh or in-place model all four stay 0.
    int64_t nonfinite = 0, nans = 0, z_nans = 0, sqgrad_nans = 0;
    if (into) {
        set_model(res, w, z, sqgrad, coords, true);
    } else {
        SET_VECTOR_ELT(res, 1, fresh ? zero_doubles(coords)
                                     : copy_model_vector(w, &nonfinite, &nans));
        SET_VECTOR_ELT(res, 2, fresh ? zero_doubles(coords) : copy_model_vector(z, &nans, &z_nans));
        SET_VECTOR_ELT(res, 3, fresh ? zero_doubles(coords)
                                     : copy_model_vector(sqgrad, &nans, &sqgrad_nans));
    }
    SET_VECTOR_ELT(res, 11, Rf_ScalarReal(NA_REAL));
    SET_VECTOR_ELT(res, 12, Rf_ScalarLogical(z_nans + sqgrad_nans > 0));
    // Starts from the count found while copying w (0 for a fresh model); the engine updates it
    // through state.nonfinite.
    call->nonfinite = nonfinite;
    call->counted = counts && !into;
    SET_VECTOR_ELT(res, 4, Rf_allocMatrix(REALSXP, static_cast<int>(nblocks), kBlockColumns));
    // One double per training step: 3 passes over 1000 rows take 3000. In the other modes the
    // element stays NULL.
    if (mode == kLossSteps)
        SET_VECTOR_ELT(res, 5, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(passes * nobs)));
    SEXP bytes = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(res, 6, bytes);
    REAL(bytes)[0] = 0;
    // The engine's block records live in R memory, so that nothing of the
    // call's own needs releasing if R jumps.
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 3));
    call->keep = keep;
    // Room for at least one record, even when there are no blocks. The raw bytes start out
    // undefined, so each record is set to LossBlock{} before the engine sees it.
    SEXP block_store = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(nblocks > 0 ? nblocks : 1) *
                                                  static_cast<R_xlen_t>(sizeof(LossBlock)));
    SET_VECTOR_ELT(keep, 0, block_store);
    if (progress != R_NilValue) {
        call->watch.done = Rf_ScalarReal(0.0);
        SET_VECTOR_ELT(keep, 1, call->watch.done);
        // The call progress(done) is built once around the very scalar that watch.done names, and
        // keep holds both.
        call->watch.report = Rf_lang2(progress, call->watch.done);
        SET_VECTOR_ELT(keep, 2, call->watch.report);
        call->watch.next_report = seconds_now() + 1.0;
    }
    // Must follow the filling of elements 1 to 3, whose memory the engine trains directly. The
    // state and the poll also point into *call, so the TrainCall must stay where it is until
    // training ends.
    call->state = State{REAL(VECTOR_ELT(res, 1)), REAL(VECTOR_ELT(res, 2)), REAL(VECTOR_ELT(res, 3)),
                        call->counted ? &call->nonfinite : nullptr};
    auto* store = reinterpret_cast<LossBlock*>(RAW(block_store));
    for (int64_t b = 0; b < nblocks; ++b) store[b] = LossBlock{};
    call->record.blocks = nblocks > 0 ? store : nullptr;
    call->record.epochs_per_block = group > 0 ? group : 1;
    call->record.steps = mode == kLossSteps ? REAL(VECTOR_ELT(res, 5)) : nullptr;
    call->poll.ask = keep_going;
    call->poll.context = &call->watch;
}

// Tests the outcome in order: trained, out of memory, interrupted, and anything else is an error
// raised while checking for events.
bool end_train_call(TrainCall* call, const Outcome& out, const Holdout* held) {
    SEXP res = call->res;
    REAL(VECTOR_ELT(res, 6))[0] = static_cast<double>(out.scratch_bytes);
    // Otherwise the NA set at the start stands.
    if (call->counted) REAL(VECTOR_ELT(res, 11))[0] = static_cast<double>(call->nonfinite);
    if (out.status == Status::ok) {
        SET_VECTOR_ELT(res, 9, Rf_ScalarReal(static_cast<double>(held ? held->kept_steps : out.steps)));
        SET_VECTOR_ELT(res, 10, Rf_ScalarLogical(held && held->stopped));
        if (held) {
            SEXP evals = call->evals;
            // Cuts each vector from its capacity to the evaluations made: with room for 10 and 4
            // made, 4 remain. The result is a new vector, so the figures are fetched again below
            // rather than through held's pointers.
            for (int k = 0; k < 3; ++k)
                SET_VECTOR_ELT(evals, k, Rf_lengthgets(VECTOR_ELT(evals, k),
                                                       static_cast<R_xlen_t>(held->evaluations)));
            // The second figure is NaN only where R's is NA: AUC with a
            // class absent, accuracy with a row scored NaN (or a family of
            // one figure, whose second R drops).
            double* second = REAL(VECTOR_ELT(evals, 2));
            for (int64_t e = 0; e < held->evaluations; ++e)
                if (std::isnan(second[e])) second[e] = NA_REAL;
        }
        const auto* store = reinterpret_cast<const LossBlock*>(RAW(VECTOR_ELT(call->keep, 0)));
        write_block_table(store, call->nblocks, REAL(VECTOR_ELT(res, 4)));
    } else if (out.status == Status::no_memory) {
        INTEGER(VECTOR_ELT(res, 0))[0] = 1;
    } else if (call->watch.interrupted) {
        // The result is left incomplete here and must not be returned to R.
        return false;
    } else {
        INTEGER(VECTOR_ELT(res, 0))[0] = 2;
        SET_VECTOR_ELT(res, 7, Rf_mkString(R_curErrorBuf()));
    }
    return true;
}

// Both calls can leave by a jump that skips the caller's remaining code, so UNPROTECT has to come
// before this.
void raise_interrupt() {
    R_CheckUserInterrupt();
    // Only reached if R would not take the interrupt now.
    Rf_error("training interrupted");
}

}  // namespace glue
}  // namespace zendrel
