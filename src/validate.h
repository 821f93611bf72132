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

// A family's held-out figures (see Holdout) under the model's coordinates
// w (nfeat * h.classes, feature j's class c at j * classes + c), with
// the arithmetic of R's family_link(), family_mean() and family_metrics():
// each class's links scored as zendrel_predict scores them (block as
// score_holdout's), the offset added, the mean, then each row's term and
// their mean as R's mean() takes it. Scratch: eta h.X.nobs * classes
// doubles; class_w nfeat doubles and row 2 * classes doubles when classes
// > 1; order h.X.nobs int64. False when predict_sparse could not have its
// scratch memory.
bool family_figures(const Holdout& h, bool intercept, const double* w, double* block, double* eta,
                    double* class_w, double* row, int64_t* order, int threads, double* first,
                    double* second);

// The mean of x[0 .. n - 1] as R's mean() of a double vector takes it: a
// long double sum divided by n, then the mean of the residuals added.
double r_mean(const double* x, int64_t n);

class Evaluator {
  public:
    // nfeat: the model's coordinates, the features times h.classes.
    Evaluator(Holdout& h, int64_t nobs, int64_t nfeat, bool intercept, State state,
              const Rates& rates, int threads = 1)
        : h_(h), nobs_(nobs), nfeat_(nfeat), intercept_(intercept), state_(state),
          threads_(threads), rates_(rates), classes_(h.classes > 1 ? h.classes : 1) {}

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
        double loss, second;
        if (h_.by_family) {
            if (!family_figures(h_, intercept_, final_w_, block_buf_, scores_, class_w_, row_,
                                order_, threads_, &loss, &second)) {
                failed_ = true;
                return false;
            }
        } else {
            if (!score_holdout(h_, intercept_, final_w_, bad, block_buf_, scores_, threads_)) {
                failed_ = true;
                return false;
            }
            loss = holdout_log_loss(scores_, h_.y, h_.X.nobs);
            second = holdout_auc(scores_, h_.y, h_.X.nobs, order_);
        }
        const int64_t e = h_.evaluations++;
        h_.at_step[e] = static_cast<double>(steps);
        h_.logloss[e] = loss;
        h_.auc[e] = second;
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
    int64_t classes_;
    double* class_w_ = nullptr;
    double* row_ = nullptr;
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
