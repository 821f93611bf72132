// The held-out set inside the training loop: when an evaluation is due,
// what it scores and records, the snapshot of the best model so far, and
// putting that snapshot back when training ends.

#ifndef ZENDREL_VALIDATE_H
#define ZENDREL_VALIDATE_H

#include <cstddef>
#include <cstdint>

#include "kernels.h"
#include "memory.h"
#include "train.h"

namespace zendrel {

// The scores of the held-out rows under weights w (nfeat of them, of which
// `nonfinite` are infinite or NaN), as probabilities, into out; block holds
// dense_block_parts(nobs, ncol, block_rows, threads) * block_rows * nfeat
// doubles for dense rows with an intercept. Rows are scored by `threads`
// threads, with the same bits for any number. False
// when predict_sparse could not have its scratch memory.
bool score_holdout(const Holdout& h, bool intercept, const double* w, int64_t nonfinite,
                   double* block, double* out, int threads = 1);

class Evaluator {
  public:
    Evaluator(Holdout& h, int64_t nobs, int64_t nfeat, bool intercept, State state,
              const Rates& rates, int threads = 1)
        : h_(h), nobs_(nobs), nfeat_(nfeat), intercept_(intercept), state_(state),
          threads_(threads), rates_(rates) {}

    size_t scratch_bytes() const;
    // Takes the evaluator's buffers from `scratch`, which the caller checks.
    void allocate(Scratch& scratch);
    // Before the first step: the snapshot starts as the caller's state, so
    // that a state policy need only write the features it holds itself.
    void start();

    // The step count (of the call) of the evaluation after the one at step t.
    int64_t next_after(int64_t t) const {
        const int64_t epoch_start = t - t % nobs_;
        const int64_t within = t - epoch_start;
        if (h_.every > 0) {
            const int64_t next = (within / h_.every + 1) * h_.every;
            if (next < nobs_) return epoch_start + next;
        }
        return epoch_start + nobs_;
    }

    // The evaluation after `steps` steps of state `st` (whose count of
    // non-finite weights is `nonfinite`), with `block` the loss block being
    // filled (null: none, or past the last). Returns false when training is
    // to stop: early stopping says so, or scoring ran out of memory
    // (failed() then says which).
    template <class St>
    bool evaluate(const St& st, int64_t nonfinite, int64_t steps, const LossBlock* block,
                  int64_t block_index) {
        // Scored with the weights the state defines (the lazy weights of
        // the final z and sqgrad), as predict() scores a fit.
        const int64_t bad = st.final_weights(rates_, final_w_, nfeat_);
        if (!score_holdout(h_, intercept_, final_w_, bad, block_buf_, scores_, threads_)) {
            failed_ = true;
            return false;
        }
        const double loss = holdout_log_loss(scores_, h_.y, h_.X.nobs);
        const int64_t e = h_.evaluations++;
        h_.at_step[e] = static_cast<double>(steps);
        h_.logloss[e] = loss;
        h_.auc[e] = holdout_auc(scores_, h_.y, h_.X.nobs, order_);
        // An ordered comparison: a NaN loss is never an improvement.
        if (loss < best_) {
            best_ = loss;
            since_best_ = 0;
            if (h_.patience > 0) {
                st.copy_model(snap_w_, snap_z_, snap_sqgrad_);
                snap_nonfinite_ = nonfinite;
                snap_steps_ = steps;
                snap_block_index_ = block_index;
                snap_block_ = block ? *block : LossBlock{};
                have_snapshot_ = true;
            }
        } else {
            ++since_best_;
        }
        if (h_.patience > 0 && since_best_ >= h_.patience) {
            h_.stopped = true;
            return false;
        }
        return true;
    }

    bool failed() const { return failed_; }

    // After training has run `steps` steps and the state policy has given
    // the state back: puts the best evaluation's state, count and loss
    // record back, when early stopping has one from before the end.
    void finish(int64_t steps, int64_t* nonfinite, const LossRecord& record, int64_t nblocks);

  private:
    // The doubles of the dense blocks' buffers (0: none).
    int64_t block_doubles() const;

    Holdout& h_;
    int64_t nobs_;
    int64_t nfeat_;
    bool intercept_;
    State state_;
    int threads_;
    Rates rates_;
    double* final_w_ = nullptr;
    double* scores_ = nullptr;
    double* block_buf_ = nullptr;
    int64_t* order_ = nullptr;
    double* snap_w_ = nullptr;
    double* snap_z_ = nullptr;
    double* snap_sqgrad_ = nullptr;
    double best_ = __builtin_inf();
    int64_t since_best_ = 0;
    bool have_snapshot_ = false;
    bool failed_ = false;
    int64_t snap_nonfinite_ = 0;
    int64_t snap_steps_ = 0;
    int64_t snap_block_index_ = -1;
    LossBlock snap_block_;
};

}  // namespace zendrel

#endif
