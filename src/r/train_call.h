// What the training entry points (zendrel_train, zendrel_train_family)
// share: the reader of a held-out set, the result list with the model, the
// loss record and the progress watch, and how a call ends.

#ifndef ZENDREL_R_TRAIN_CALL_H
#define ZENDREL_R_TRAIN_CALL_H

#include <cstdint>

#include "../train.h"
#include "glue.h"
#include "poll.h"

namespace zendrel {
namespace glue {

// Loss mode codes: none, one summary per block of epochs, and also every step.
constexpr int kLossNone = 0, kLossBlocks = 1, kLossSteps = 2;

// Reads list(x, layout, y, block_rows, every, patience) into held: rows in
// any layout with ncol columns and nobs labels; its capacity for `passes`
// passes over `nobs` training rows. Raises an R error naming `who` when
// they disagree. *hold receives the R object the rows point into.
void read_holdout(SEXP holdout, int64_t ncol, int64_t nobs, int64_t passes, const char* who,
                  SEXP* hold, Holdout* held);

// A training call's result and what it trains into, built before the
// engine runs: every R object first.
struct TrainCall {
    SEXP res = R_NilValue;    // list(status, w, z, sqgrad, blocks, loss, scratch_bytes,
                              // message, evaluations, kept_steps, early_stopped,
                              // nonfinite, model_nan)
    SEXP keep = R_NilValue;   // the block records and the progress call, kept alive
    SEXP evals = R_NilValue;  // list(step, <first>, <second>), or R_NilValue
    int64_t nblocks = 0;
    State state;
    LossRecord record;
    Watch watch{R_NilValue, R_NilValue, 0.0, false, false};
    Poll poll;
    int64_t nonfinite = 0;    // the engine's count of w's weights that are not finite
    bool counted = false;     // whether the engine keeps that count (the binary one does)
};

// Builds the result for a model of `coords` doubles per array (a copy of
// w, z, sqgrad, or zeros when w is NULL), the loss record of `passes`
// passes over nobs rows in blocks of `group` epochs under loss `mode`, the
// evaluations of held (null: none) named step and eval_names[0..1], and
// the progress call (NULL: none). Protects two objects (res, keep), which
// the caller unprotects. The copies are read once for the result's
// model_nan (TRUE when the z or sqgrad given holds NaN) and, with `counts`
// (an engine that keeps state.nonfinite, as the binary one does), its
// nonfinite: the count of weights of the w returned that are not finite
// (NA otherwise), so that R need not read w again for it. A wide model is
// copied outside R's heap (see copy_model_vector). With `into`, w, z and
// sqgrad themselves are the result's, trained in place: nothing is read
// for model_nan (FALSE) or nonfinite (NA).
void start_train_call(TrainCall* call, int64_t coords, SEXP w, SEXP z, SEXP sqgrad,
                      int64_t passes, int64_t nobs, int mode, int64_t group, SEXP progress,
                      Holdout* held, const char* const eval_names[2], bool counts = false,
                      bool into = false);

// Writes what the engine's outcome says into the result: the model's
// steps, the evaluations cut to those made (NaN figures as NA), the block
// table; or status 1 (no memory) or 2 (R's error message). False when the
// user interrupted: the caller then unprotects and calls raise_interrupt().
bool end_train_call(TrainCall* call, const Outcome& out, const Holdout* held);

// R's interrupt condition, raised once the call has released everything.
[[noreturn]] void raise_interrupt();

}  // namespace glue
}  // namespace zendrel

#endif
