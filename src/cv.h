// Cross-validation's inner loop: every setting of a grid trained on the
// rows of one or more folds from the zero model, each scored on its fold's
// held-out rows after every epoch, in one call. Each (fold, setting) is
// exactly one train() call with a held-out set, so its scores have
// train()'s bits; the pairs are shared out among threads, and since a
// pair's work depends on nothing but the pair, the results are the same
// for any number of threads.

#ifndef ZENDREL_CV_H
#define ZENDREL_CV_H

#include <cstdint>

#include "train.h"

namespace zendrel {

// What one setting's call gave.
struct SettingOutcome {
    Status status = Status::stopped;  // stopped also when the setting never ran
    size_t scratch_bytes = 0;
    // The epochs scored so far (epochs when ok), counting a start's `done`
    // epochs, whose slots this call does not write.
    int64_t evaluations = 0;
    int64_t nonfinite = 0;           // infinite or NaN weights of w at the end
    LossBlock loss;                  // the losses of all its steps, one block
};

// Where a setting starts when an earlier call trained it already: the model
// and loss block that call left after `done` epochs. Training goes on from
// there, so the setting's later scores, its loss block and its model are
// those of one call of all the epochs from the zero model, bit for bit (an
// epoch depends only on the model it starts from).
struct SettingStart {
    const double* model = nullptr;  // 3 * nfeat doubles: w, z, sqgrad; null: zeros
    LossBlock loss;                 // the loss block of the `done` epochs
    int64_t done = 0;               // 0 <= done < epochs
};

// One fold: its rows, the settings' starts and where their results go.
struct SettingRun {
    Examples ex;                     // the fold's training rows (ex.threads: see below)
    Design held;                     // its held-out rows, ncol + intercept = nfeat
    const double* held_y = nullptr;  // held.nobs labels
    int64_t block_rows = 64;         // as Holdout::block_rows
    int64_t epochs = 1;
    bool losses = true;              // keep each setting's loss block (out[k].loss)
    bool auc = true;                 // compute the held-out AUC (else auc is not written)
    int64_t nfeat = 0;               // feature_count(ex)
    // nsettings starts, or null: every setting from the zero model.
    const SettingStart* starts = nullptr;
    // Written for setting k: its held-out log loss and AUC after epoch e at
    // logloss[k * epochs + e] and auc[k * epochs + e] (the AUC only with
    // auc; at_step: as many doubles, scratch), its outcome at out[k].
    double* logloss = nullptr;
    double* auc_out = nullptr;
    double* at_step = nullptr;
    SettingOutcome* out = nullptr;
    // Null, or 3 * nfeat doubles a setting where setting k's final w, z and
    // sqgrad are left (at models + 3 * nfeat * k).
    double* models = nullptr;
};

// The threads train_settings() runs for `nruns` folds of `nsettings`
// settings when allowed `threads`: never more than the pairs, and one when
// any fold's held-out rows are dense (their scores are a BLAS product,
// which is called from one thread only).
int threads_for(const SettingRun* runs, int64_t nruns, int64_t nsettings, int threads);

// Trains setting k (rates[k], k < nsettings) on each fold for its epochs
// from the zero model, as train(run.ex, zeros, rates[k], run.epochs,
// record, poll, &holdout) with every = 0 and patience = 0 would, writing
// what SettingRun says. A setting with a start trains epochs done ..
// epochs - 1 only, and writes the slots of those. The pairs go to
// threads_for() threads, those with the most epochs left first; the
// leftover threads of a call with few pairs score the held-out rows inside
// each. `scratch`: 3 * (the largest nfeat) doubles per thread, the models
// of folds without `models`; `order`: nruns * nsettings of scratch. `poll`
// is asked on the calling thread only, about every poll.interval seconds
// while the others train; when it says stop, every thread stops at its
// next look and pairs not begun stay stopped.
void train_settings(const SettingRun* runs, int64_t nruns, const Rates* rates, int64_t nsettings,
                    int threads, double* scratch, int64_t* order, Poll poll);

}  // namespace zendrel

#endif
