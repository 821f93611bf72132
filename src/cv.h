// Cross-validation's inner loop: every setting of a grid trained on one
// fold's rows from the zero model, each scored on the fold's held-out rows
// after every epoch, in one call. Each setting is exactly one train() call
// with a held-out set, so its scores have train()'s bits; the settings are
// shared out among threads, and since a setting's work depends on nothing
// but the setting, the results are the same for any number of threads.

#ifndef ZENDREL_CV_H
#define ZENDREL_CV_H

#include <cstdint>

#include "train.h"

namespace zendrel {

// What one setting's call gave.
struct SettingOutcome {
    Status status = Status::stopped;  // stopped also when the setting never ran
    size_t scratch_bytes = 0;
    // The epochs scored so far (run.epochs when ok), counting a start's
    // `done` epochs, whose slots this call does not write.
    int64_t evaluations = 0;
    int64_t nonfinite = 0;           // infinite or NaN weights of w at the end
    LossBlock loss;                  // the losses of all its steps, one block
};

// Where a setting starts when an earlier call trained it already: the model
// and loss block that call left after `done` epochs. Training goes on from
// there, so the setting's later scores, its loss block and its model are
// those of one call of run.epochs from the zero model, bit for bit (an
// epoch depends only on the model it starts from).
struct SettingStart {
    const double* model = nullptr;  // 3 * nfeat doubles: w, z, sqgrad; null: zeros
    LossBlock loss;                 // the loss block of the `done` epochs
    int64_t done = 0;               // 0 <= done < run.epochs
};

struct SettingRun {
    Examples ex;                     // the fold's training rows (ex.threads: see below)
    Design held;                     // its held-out rows, ncol + intercept = nfeat
    const double* held_y = nullptr;  // held.nobs labels
    int64_t block_rows = 64;         // as Holdout::block_rows
    int64_t epochs = 1;
    bool losses = true;              // keep each setting's loss block (out[k].loss)
    bool auc = true;                 // compute the held-out AUC (else auc is not written)
    // The models: 3 * nfeat doubles (w, z, sqgrad) per thread that runs
    // (threads_for() of them) as scratch, nfeat = feature_count(ex); with
    // keep_models, per setting instead, where setting k's final model is
    // left (at models + 3 * nfeat * k).
    double* models = nullptr;
    int64_t nfeat = 0;
    bool keep_models = false;
    // nsettings starts, or null: every setting from the zero model.
    const SettingStart* starts = nullptr;
};

// The threads train_settings() runs for `nsettings` settings when allowed
// `threads`: never more than the settings, and one when the held-out rows
// are dense (their scores are a BLAS product, which is called from one
// thread only).
int threads_for(const SettingRun& run, int64_t nsettings, int threads);

// Trains setting k (rates[k], k < nsettings) for run.epochs passes from the
// zero model, as train(run.ex, zeros, rates[k], run.epochs, record, poll,
// &holdout) with every = 0 and patience = 0 would, and writes its held-out
// log loss and AUC after epoch e to logloss[k * epochs + e] and
// auc[k * epochs + e] (the AUC only with run.auc; at_step: as many
// doubles, scratch), its outcome to
// out[k]. A setting with a start trains epochs done .. run.epochs - 1 only,
// and writes the slots of those. Settings go to threads_for() threads, the leftover threads of a
// call with few settings scoring the held-out rows inside each. `poll` is
// asked on the calling thread only, about every poll.interval seconds while
// the others train; when it says stop, every thread stops at its next
// look and settings not begun stay stopped.
void train_settings(const SettingRun& run, const Rates* rates, int64_t nsettings, int threads,
                    double* logloss, double* auc, double* at_step, SettingOutcome* out,
                    Poll poll);

}  // namespace zendrel

#endif
