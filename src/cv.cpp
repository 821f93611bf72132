// train_settings(): the settings of one or more folds shared out among
// threads, each trained by train() on a model of its own.

#include "cv.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kernels.h"
#include "parallel.h"

namespace zendrel {
namespace {

// The poll of a thread other than the caller's: the caller's answer, passed on.
bool until_stopped(void* context, int64_t) {
    return !static_cast<const std::atomic<bool>*>(context)->load(std::memory_order_relaxed);
}

void run_setting(const SettingRun& run, const Rates& rates, const SettingStart* start,
                 int inner, double* model, double* logloss, double* auc, double* at_step,
                 SettingOutcome& out, const Poll& poll) {
    const int64_t nfeat = run.nfeat;
    const size_t bytes = sizeof(double) * 3 * static_cast<size_t>(nfeat);
    if (start && start->model)
        std::memcpy(model, start->model, bytes);
    else
        std::memset(model, 0, bytes);
    const int64_t done = start ? start->done : 0;
    const int64_t epochs = run.epochs - done;
    const State state{model, model + nfeat, model + 2 * nfeat, nullptr};
    Holdout h;
    h.X = run.held;
    h.y = run.held_y;
    h.block_rows = run.block_rows;
    h.capacity = epochs;
    h.at_step = at_step;
    h.logloss = logloss + done;
    h.auc = run.auc ? auc + done : nullptr;
    // A continued setting's steps add to the block its earlier epochs left,
    // in the order one call would have added them.
    out.loss = start ? start->loss : LossBlock{};
    LossRecord record;
    record.blocks = run.losses ? &out.loss : nullptr;
    record.epochs_per_block = epochs > 0 ? epochs : 1;
    record.add = start != nullptr;
    Examples ex = run.ex;
    ex.threads = inner;
    const Outcome o = train(ex, state, rates, epochs, record, poll, &h);
    out.status = o.status;
    out.scratch_bytes = o.scratch_bytes;
    out.evaluations = done + h.evaluations;
    out.nonfinite = count_nonfinite(state.w, nfeat);
}

int64_t epochs_left(const SettingRun& run, int64_t k) {
    return run.epochs - (run.starts ? run.starts[k].done : 0);
}

}  // namespace

int threads_for(const SettingRun* runs, int64_t nruns, int64_t nsettings, int threads) {
    const int64_t pairs = nruns * nsettings;
    if (pairs <= 1) return 1;
    for (int64_t f = 0; f < nruns; ++f)
        if (runs[f].held.layout == Layout::dense) return 1;
    const int t = clamp_threads(threads);
    return pairs < t ? static_cast<int>(pairs) : t;
}

void train_settings(const SettingRun* runs, int64_t nruns, const Rates* rates, int64_t nsettings,
                    int threads, double* scratch, int64_t* order, Poll poll) {
    const int64_t pairs = nruns * nsettings;
    int64_t widest = 0;
    bool dense = false;
    for (int64_t f = 0; f < nruns; ++f) {
        for (int64_t k = 0; k < nsettings; ++k) runs[f].out[k] = SettingOutcome{};
        if (runs[f].nfeat > widest) widest = runs[f].nfeat;
        dense = dense || runs[f].held.layout == Layout::dense;
    }
    // The pairs with the most epochs left go first, so that no thread is
    // left with a long one at the end; ties in fold and setting order.
    for (int64_t u = 0; u < pairs; ++u) order[u] = u;
    std::sort(order, order + pairs, [&](int64_t a, int64_t b) {
        const int64_t ea = epochs_left(runs[a / nsettings], a % nsettings),
                      eb = epochs_left(runs[b / nsettings], b % nsettings);
        return ea != eb ? ea > eb : a < b;
    });
    const int workers = threads_for(runs, nruns, nsettings, threads);
    // Threads left over when the pairs are fewer score the held-out rows.
    const int inner = dense ? 1 : clamp_threads(threads) / workers;
    std::atomic<int64_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&](int slot, const Poll& p) {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return;
            const int64_t i = next.fetch_add(1);
            if (i >= pairs) return;
            const int64_t f = order[i] / nsettings, k = order[i] % nsettings;
            const SettingRun& run = runs[f];
            double* model = run.models ? run.models + k * 3 * run.nfeat
                                       : scratch + static_cast<int64_t>(slot) * 3 * widest;
            const int64_t at = k * run.epochs;
            run_setting(run, rates[k], run.starts ? run.starts + k : nullptr, inner > 0 ? inner : 1,
                        model, run.logloss + at, run.auc_out + at, run.at_step + at, run.out[k],
                        p);
            if (run.out[k].status != Status::ok) stop.store(true);
        }
    };
    if (workers == 1) {
        work(0, poll);
        return;
    }
    Poll theirs;
    theirs.ask = until_stopped;
    theirs.context = &stop;
    theirs.interval = poll.interval;
    std::mutex m;
    std::condition_variable done;
    int active = 0;
    std::thread pool[kMaxThreads];
    bool started[kMaxThreads] = {};
    for (int t = 0; t < workers; ++t) {
        {
            std::lock_guard<std::mutex> lock(m);
            ++active;
        }
        try {
            pool[t] = std::thread([&, t] {
                work(t, theirs);
                {
                    std::lock_guard<std::mutex> lock(m);
                    --active;
                }
                done.notify_one();
            });
            started[t] = true;
        } catch (...) {
            std::lock_guard<std::mutex> lock(m);
            --active;
        }
    }
    if (!started[0]) {
        // No thread could be had for slot 0: the caller runs its share.
        work(0, poll);
    }
    // The caller asks its poll while the others train.
    const auto interval = std::chrono::duration<double>(poll.interval > 0 ? poll.interval : 0.001);
    for (;;) {
        std::unique_lock<std::mutex> lock(m);
        if (done.wait_for(lock, interval, [&] { return active <= 0; })) break;
        lock.unlock();
        if (poll.ask && !stop.load() && !poll.ask(poll.context, 0)) stop.store(true);
    }
    for (int t = 0; t < workers; ++t)
        if (started[t]) pool[t].join();
}

}  // namespace zendrel
