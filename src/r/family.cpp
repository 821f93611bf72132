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

using namespace zendrel::glue;

namespace {

// Family codes, as R/native.R passes them.
constexpr int kBinomial = 0, kMultinomial = 1, kGaussian = 2, kPoisson = 3;

// Loss mode codes: none, one summary per block of epochs, and also every step.
constexpr int kLossNone = 0, kLossSteps = 2;

// Whether every label is a class code 0 .. classes - 1: the engine indexes
// the class's probability by it.
bool class_codes(const double* y, int64_t n, int64_t classes) {
    for (int64_t r = 0; r < n; ++r)
        if (!(y[r] >= 0 && y[r] < static_cast<double>(classes)) || y[r] != std::floor(y[r]))
            return false;
    return true;
}

// zendrel_train_family and zendrel_train_family_into: with `into`, w, z
// and sqgrad are trained where they are and returned as themselves.
SEXP train_family_call(SEXP x, SEXP layout, SEXP intercept, SEXP y, SEXP weights, SEXP offset,
                       SEXP w, SEXP z, SEXP sqgrad, SEXP hyper, SEXP epochs, SEXP loss_mode,
                       SEXP epochs_per_block, SEXP progress, SEXP family, SEXP classes,
                       bool into) {
    zendrel::Examples ex;
    SEXP hold;
    ex.X = read_design(x, Rf_asInteger(layout), "zendrel_train_family", &hold);
    PROTECT(hold);
    ex.intercept = Rf_asLogical(intercept) == TRUE;
    const int code = Rf_asInteger(family);
    const int64_t K = code == kMultinomial ? Rf_asInteger(classes) : 1;
    const int64_t coords = zendrel::feature_count(ex) * K;
    const bool fresh = w == R_NilValue;
    if (into && !(owned_doubles(w) && owned_doubles(z) && owned_doubles(sqgrad))) {
        UNPROTECT(1);
        Rf_error("zendrel_train_family_into: `w`, `z` and `sqgrad` must be plain double vectors");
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
        XLENGTH(hyper) != 4) {
        UNPROTECT(1);
        Rf_error("zendrel_train_family: arguments of inconsistent lengths or types");
    }
    if (code == kMultinomial && !class_codes(REAL(y), ex.X.nobs, K)) {
        UNPROTECT(1);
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
    const double* h = REAL(hyper);
    const zendrel::Rates rates{h[0], h[1], h[2], h[3]};
    const int64_t passes = static_cast<int64_t>(Rf_asReal(epochs));
    const int mode = Rf_asInteger(loss_mode);
    const int64_t group = static_cast<int64_t>(Rf_asReal(epochs_per_block));
    const int64_t nblocks = mode == kLossNone ? 0 : zendrel::block_count(passes, group);
    const R_xlen_t nsteps = static_cast<R_xlen_t>(passes * ex.X.nobs);

    // Every R object first.
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 11));
    SEXP names = Rf_allocVector(STRSXP, 11);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"status", "w", "z", "sqgrad", "blocks", "loss", "scratch_bytes",
                            "message", "evaluations", "kept_steps", "early_stopped"};
    for (int k = 0; k < 11; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    SEXP status = Rf_allocVector(INTSXP, 1);
    SET_VECTOR_ELT(res, 0, status);
    INTEGER(status)[0] = 0;
    set_model(res, w, z, sqgrad, coords, into);
    SEXP blocks = Rf_allocMatrix(REALSXP, static_cast<int>(nblocks), kBlockColumns);
    SET_VECTOR_ELT(res, 4, blocks);
    if (mode == kLossSteps) SET_VECTOR_ELT(res, 5, Rf_allocVector(REALSXP, nsteps));
    SEXP bytes = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(res, 6, bytes);
    REAL(bytes)[0] = 0;
    SEXP block_store =
        PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(nblocks > 0 ? nblocks : 1) *
                                           static_cast<R_xlen_t>(sizeof(zendrel::LossBlock))));
    Watch watch{R_NilValue, R_NilValue, 0.0, false, false};
    if (progress != R_NilValue) {
        watch.done = PROTECT(Rf_ScalarReal(0.0));
        watch.report = PROTECT(Rf_lang2(progress, watch.done));
        watch.next_report = seconds_now() + 1.0;
    } else {
        PROTECT(R_NilValue);
        PROTECT(R_NilValue);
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

    const zendrel::Outcome out = zendrel::train_family(ex, fm, state, rates, passes, record, poll);

    REAL(bytes)[0] = static_cast<double>(out.scratch_bytes);
    if (out.status == zendrel::Status::ok) {
        SET_VECTOR_ELT(res, 9, Rf_ScalarReal(static_cast<double>(out.steps)));
        SET_VECTOR_ELT(res, 10, Rf_ScalarLogical(FALSE));
        write_block_table(store, nblocks, REAL(blocks));
    } else if (out.status == zendrel::Status::no_memory) {
        INTEGER(status)[0] = 1;
    } else if (watch.interrupted) {
        UNPROTECT(5);
        R_CheckUserInterrupt();
        // Only reached if R would not take the interrupt now.
        Rf_error("training interrupted");
    } else {
        INTEGER(status)[0] = 2;
        SET_VECTOR_ELT(res, 7, Rf_mkString(R_curErrorBuf()));
    }
    UNPROTECT(5);
    return res;
}


}  // namespace

extern "C" {

// Trains a copy of the model (w, z, sqgrad) of a family for `epochs` passes
// over x, as zendrel_train does (the same x, layout, intercept, weights,
// hyper, epochs, loss_mode, epochs_per_block and progress), without a
// held-out set.
//   family     0 binomial, 1 multinomial, 2 gaussian, 3 poisson
//   classes    multinomial: the number of classes K >= 2; 1 otherwise
//   y          nobs doubles: the labels (binomial), class codes 0 .. K - 1
//              (multinomial, checked here), responses (gaussian), counts
//              (poisson)
//   offset     NULL, or nobs * K doubles (column-major) added to the scores
//   w, z, sqgrad  (ncol(x) + intercept) * K doubles each, feature j's class
//              c at j * K + c, only read; or all three NULL for zeros
// Returns list(status, w, z, sqgrad, blocks, loss, scratch_bytes, message,
// evaluations, kept_steps, early_stopped) as zendrel_train does, the
// losses the family's (see zendrel::train_family).
ZENDREL_EXPORT SEXP zendrel_train_family(SEXP x, SEXP layout, SEXP intercept, SEXP y,
                                         SEXP weights, SEXP offset, SEXP w, SEXP z, SEXP sqgrad,
                                         SEXP hyper, SEXP epochs, SEXP loss_mode,
                                         SEXP epochs_per_block, SEXP progress, SEXP family,
                                         SEXP classes) {
    return train_family_call(x, layout, intercept, y, weights, offset, w, z, sqgrad, hyper, epochs,
                             loss_mode, epochs_per_block, progress, family, classes, false);
}

// zendrel_train_family with the model trained in place, as
// zendrel_train_into does: w, z and sqgrad (plain double vectors, never
// NULL) are written and returned as themselves.
ZENDREL_EXPORT SEXP zendrel_train_family_into(SEXP x, SEXP layout, SEXP intercept, SEXP y,
                                              SEXP weights, SEXP offset, SEXP w, SEXP z,
                                              SEXP sqgrad, SEXP hyper, SEXP epochs,
                                              SEXP loss_mode, SEXP epochs_per_block,
                                              SEXP progress, SEXP family, SEXP classes) {
    return train_family_call(x, layout, intercept, y, weights, offset, w, z, sqgrad, hyper, epochs,
                             loss_mode, epochs_per_block, progress, family, classes, true);
}

}  // extern "C"
