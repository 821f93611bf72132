// The one training loop. A row source says which features are active in row
// r and with which values; a state policy says where the model's w, z and
// sqgrad live. The loop owns everything else: the step itself, the loss
// slots and blocks, the epoch wrap, prefetching, the count of non-finite
// weights, the row weights, the poll and the moments when the held-out set
// is evaluated (validate.h does the evaluating). A loss policy says what a
// step does with the row's score: the binary logistic loss (Binomial, the
// .C entry points' own) is here, the other families in families.h.
//
// A row source provides
//   Row row(int64_t r)      row r, valid until the next call, asked for with
//                           r = 0, 1, ..., nobs - 1, 0, 1, ... in that order
//   Ahead ahead(int64_t r)  the features of a row a little after r, whose
//                           state the loop asks the cache for while row r
//                           computes (none, if the source has no such hint)
// A state policy says where feature j's state lies: kArrays addresses,
// at(0, j) .. at(kArrays - 1, j); sync_weights() makes the caller's w the
// model's weights as they stand; final_weights() the weights its z and
// sqgrad define, for scoring; copy_model() writes the
// features it holds into three arrays of nfeat.

#ifndef ZENDREL_ENGINE_H
#define ZENDREL_ENGINE_H

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "final.h"
#include "kernels.h"
#include "rows.h"
#include "train.h"
#include "validate.h"
#include "zendrel.h"

namespace zendrel {

// The hyper-parameters and scratch of one training call.
struct StepScratch {
    Rates rates;
    // How many weights are infinite or NaN right now, among all features of
    // the model. A non-finite weight of a feature that is not active in a
    // row still makes that row's score NaN (its row value 0 times the
    // weight), so the step must know whether any exist outside the active
    // list without looking at them all.
    int64_t nonfinite;
    // The active features' z, sqgrad, weight and sqrt(sqgrad), as long as
    // the longest row.
    double* zb;
    double* nb;
    double* wb;
    double* rb;
};

// The caller's three arrays, read and written in place.
class ArrayState {
  public:
    ArrayState(State s, int64_t nfeat) : w_(s.w), z_(s.z), sqgrad_(s.sqgrad), nfeat_(nfeat) {}

    // Every feature active: the arrays themselves are the contiguous buffers
    // the arithmetic wants.
    bool in_place(int64_t k) const { return k == nfeat_; }
    double* w() const { return w_; }
    double* z() const { return z_; }
    double* sqgrad() const { return sqgrad_; }

    static constexpr int kArrays = 3;
    const void* at(int i, int64_t j) const { return (i == 0 ? w_ : i == 1 ? z_ : sqgrad_) + j; }
    // The active features' z, sqgrad and its root into zb, nb and rb, their
    // lazy weights into wb and w; returns how many of the new weights are
    // non-finite and adds how many of the old ones were to *was_nonfinite.
    // The caller's arrays keep no roots: they are taken here.
    int64_t weights(const Rates& h, const int32_t* feat, int64_t k, double* zb, double* nb,
                    double* rb, double* wb, int64_t* was_nonfinite) const {
        int64_t old = 0;
        for (int64_t a = 0; a < k; ++a) {
            const int32_t j = feat[a];
            zb[a] = z_[j];
            nb[a] = sqgrad_[j];
            old += !std::isfinite(w_[j]);
        }
        *was_nonfinite += old;
        roots(nb, rb, k);
        const int64_t nonfinite = lazy_weights(h, zb, rb, wb, k);
        for (int64_t a = 0; a < k; ++a) w_[feat[a]] = wb[a];
        return nonfinite;
    }
    // The step's z and sqgrad back (the weights are there already).
    void put(const int32_t* feat, const double*, const double* zb, const double* nb,
             const double*, int64_t k) const {
        for (int64_t a = 0; a < k; ++a) {
            const int32_t j = feat[a];
            z_[j] = zb[a];
            sqgrad_[j] = nb[a];
        }
    }

    void sync_weights() const {}
    // The lazy weights of the final z and sqgrad of every feature into out;
    // returns how many are not finite.
    int64_t final_weights(const Rates& h, double* out, int64_t) const {
        int64_t nonfinite = 0;
        for (int64_t j = 0; j < nfeat_; ++j) {
            out[j] = final_weight(h, z_[j], sqgrad_[j]);
            nonfinite += !std::isfinite(out[j]);
        }
        return nonfinite;
    }
    void copy_model(double* w, double* z, double* sqgrad) const {
        const size_t bytes = static_cast<size_t>(nfeat_) * sizeof(double);
        if (nfeat_ <= 0) return;
        std::memcpy(w, w_, bytes);
        std::memcpy(z, z_, bytes);
        std::memcpy(sqgrad, sqgrad_, bytes);
    }

  private:
    double* w_;
    double* z_;
    double* sqgrad_;
    int64_t nfeat_;
};

// Interleaved records of `count` features, copied from the caller's arrays
// by load() and back by store(). Record u is the caller's feature
// column[u], or u itself when column is null.
class RecordState {
  public:
    RecordState(Coord* c, const int32_t* column, int64_t count, State caller)
        : c_(c), column_(column), count_(count), caller_(caller) {}

    // Records from .. to - 1 (all of them by default): parts may be loaded
    // and stored side by side.
    void load(int64_t from = 0, int64_t to = -1) const {
        for (int64_t u = from; u < (to < 0 ? count_ : to); ++u) {
            const int64_t j = column_ ? column_[u] : u;
            const double n = caller_.sqgrad[j];
            c_[u] = Coord{caller_.w[j], caller_.z[j], n, std::sqrt(n)};
        }
    }
    void store(int64_t from = 0, int64_t to = -1) const {
        for (int64_t u = from; u < (to < 0 ? count_ : to); ++u) {
            const int64_t j = column_ ? column_[u] : u;
            caller_.w[j] = c_[u].w;
            caller_.z[j] = c_[u].z;
            caller_.sqgrad[j] = c_[u].sqgrad;
        }
    }

    bool in_place(int64_t) const { return false; }
    double* w() const { return nullptr; }
    double* z() const { return nullptr; }
    double* sqgrad() const { return nullptr; }

    static constexpr int kArrays = 1;
    const void* at(int, int64_t j) const { return c_ + j; }
    int64_t count() const { return count_; }
    // As ArrayState::weights(), but the records get their new weights only
    // with the rest of the step, in put(): each record is then written once.
    int64_t weights(const Rates& h, const int32_t* feat, int64_t k, double* zb, double* nb,
                    double* rb, double* wb, int64_t* was_nonfinite) const {
        return gather_lazy_weights(h, c_, feat, k, zb, nb, rb, wb, was_nonfinite);
    }
    void put(const int32_t* feat, const double* wb, const double* zb, const double* nb,
             const double* rb, int64_t k) const {
        put_records(c_, feat, k, wb, zb, nb, rb);
    }

    // The caller's w of a feature without a record is the model's already:
    // no step touches it.
    void sync_weights() const {
        for (int64_t u = 0; u < count_; ++u) caller_.w[column_ ? column_[u] : u] = c_[u].w;
    }
    // The caller's z and sqgrad of a feature without a record are the
    // model's; a record's own replace them.
    int64_t final_weights(const Rates& h, double* out, int64_t nfeat) const {
        int64_t nonfinite = 0;
        for (int64_t j = 0; j < nfeat; ++j) {
            out[j] = final_weight(h, caller_.z[j], caller_.sqgrad[j]);
            nonfinite += !std::isfinite(out[j]);
        }
        for (int64_t u = 0; u < count_; ++u) {
            const int64_t j = column_ ? column_[u] : u;
            const double w = final_weight(h, c_[u].z, c_[u].sqgrad);
            nonfinite += !std::isfinite(w) - !std::isfinite(out[j]);
            out[j] = w;
        }
        return nonfinite;
    }
    void copy_model(double* w, double* z, double* sqgrad) const {
        for (int64_t u = 0; u < count_; ++u) {
            const int64_t j = column_ ? column_[u] : u;
            w[j] = c_[u].w;
            z[j] = c_[u].z;
            sqgrad[j] = c_[u].sqgrad;
        }
    }

  private:
    Coord* c_;
    const int32_t* column_;
    int64_t count_;
    State caller_;
};

// The logistic link of the .C entry points: the mean is sigmoid(score).
struct Logistic {
    static double mean(double score, double) { return sigmoid(score); }
};

// One step on row `row` with label y (and, when kWeighted, row weight wt):
// writes the lazy weights of the active features, updates their z and
// sqgrad, keeps s.nonfinite current, and returns the step's mean,
// Link::mean(score, offset) (the probability for the logistic link, which
// ignores the offset). The gradient of every canonical link's loss with
// respect to the score is mean - y, so one step serves them all.
template <bool kWeighted, class St, class Link = Logistic>
inline double train_step(StepScratch& s, const St& st, const Row& row, double y, double wt,
                         double offset = 0.0) {
    const int64_t k = row.k;
    const bool in_place = st.in_place(k);
    double* const zb = in_place ? st.z() : s.zb;
    double* const nb = in_place ? st.sqgrad() : s.nb;
    double* const wb = in_place ? st.w() : s.wb;
    double* const rb = s.rb;
    // Lazy weights, from z and sqgrad as they stand before this step. In
    // place every weight is rewritten, so the new ones are all there is to
    // count: the old count goes entirely.
    int64_t was_nonfinite = 0, active_nonfinite;
    if (in_place) {
        was_nonfinite = s.nonfinite;
        roots(nb, rb, k);
        active_nonfinite = lazy_weights(s.rates, zb, rb, wb, k);
    } else {
        active_nonfinite = st.weights(s.rates, row.feat, k, zb, nb, rb, wb, &was_nonfinite);
    }
    s.nonfinite += active_nonfinite - was_nonfinite;

    // The score summed in ascending feature order. Inactive features have
    // row value +0 or -0 and add nothing, unless one of them holds an
    // infinite or NaN weight: then the full product has a term 0 * inf or
    // 0 * NaN, so the score is NaN.
    const double* const val = row.val;
    double score = 0.0;
    for (int64_t a = 0; a < k; ++a) score += val[a] * wb[a];
    if (s.nonfinite > active_nonfinite) score = std::numeric_limits<double>::quiet_NaN();
    const double p = Link::mean(score, offset);

    if (kWeighted) {
        // A row of weight 0 teaches nothing: z and sqgrad keep their bits,
        // which the update (g = 0, then z = (0 - 0 * w) + z) would not do
        // for z = -0 or an infinite w; the weights are still written.
        if (wt == 0.0) {
            if (!in_place) st.put(row.feat, wb, zb, nb, rb, k);
            return p;
        }
        update_weighted(s.rates, p - y, wt, val, wb, zb, nb, rb, k);
    } else {
        update(s.rates, p - y, val, wb, zb, nb, rb, k);
    }
    if (!in_place) st.put(row.feat, wb, zb, nb, rb, k);
    return p;
}

// Asks the caller's poll about every `interval` seconds, looking at the
// clock only once every kWork feature-values of work: a dense step may hold
// 10^5 features, a sparse one 10, and the clock costs tens of nanoseconds.
class Poller {
  public:
    explicit Poller(const Poll& poll) : poll_(poll), last_(std::chrono::steady_clock::now()) {}

    // Counts a step of k active features; true when the clock is due.
    bool due(int64_t k) {
        if (poll_.ask == nullptr) return false;
        work_ += k + 1;
        return work_ >= next_;
    }
    // False when the caller says stop.
    bool keep_going(int64_t steps_done) {
        next_ = work_ + kWork;
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_).count() < poll_.interval) return true;
        last_ = now;
        return poll_.ask(poll_.context, steps_done);
    }

  private:
    static constexpr int64_t kWork = 32768;
    Poll poll_;
    std::chrono::steady_clock::time_point last_;
    int64_t work_ = 0;
    int64_t next_ = 0;  // the first look comes after the first step
};

// The binary logistic loss: a step's value is its probability, its loss
// the log loss, and a probability equal to its label is saturated (see
// LossBlock).
struct Binomial {
    template <bool kWeighted, class St>
    double step(StepScratch& s, const St& st, const Row& row, int64_t, double y,
                double wt) const {
        return train_step<kWeighted>(s, st, row, y, wt);
    }
    static double loss(double p, double y) { return log_loss(p, y); }
    static bool saturated(double p, double y) { return p == y; }
};

// Adds one step to its loss block, as LossBlock says.
template <bool kWeighted, class Loss>
inline void add_to_block(LossBlock& b, double p, double y, double loss, double wt) {
    ++b.steps;
    if (kWeighted && wt == 0.0) return;
    const double weight = kWeighted ? wt : 1.0;
    if (Loss::saturated(p, y)) {
        ++b.saturated;
        b.weight += weight;
    } else if (std::isnan(loss)) {
        ++b.nan;
    } else {
        b.loss += kWeighted ? wt * loss : loss;
        b.weight += weight;
    }
}

// Runs epochs * nobs steps of rows from `rows` on state `st` under the loss
// policy `family` (its step(), loss() and saturated()). The blocks of
// `record`, if any, must be zeroed by the caller. With an evaluator, asks it
// to evaluate the held-out set after each step it names. Returns the steps
// run and whether the poll stopped them (early stopping ends with ok, and
// the evaluator says it stopped; no memory to score with ends with
// no_memory).
template <bool kWeighted, class Source, class St, class Loss>
Outcome run_steps(Source& rows, const St& st, StepScratch& s, const Examples& ex,
                  int64_t epochs, const LossRecord& record, const Poll& poll, Evaluator* ev,
                  const Loss& family) {
    const int64_t nobs = ex.X.nobs;
    const int64_t steps = epochs * nobs;
    const int64_t nblocks = block_count(epochs, record.epochs_per_block);
    // -1 is never a step count: without an evaluator the test never holds.
    int64_t next_eval = ev ? ev->next_after(0) : -1;
    const double* const y = ex.y;
    const double* const weight = ex.weight;
    double* const loss_steps = record.steps;
    LossBlock* block = record.blocks;
    const int64_t block_steps = record.epochs_per_block * nobs;
    int64_t in_block = 0;
    Poller poller(poll);
    Outcome out;
    int64_t r = 0;
    for (int64_t i = 0; i < steps; ++i) {
        // Written here rather than in a helper: GCC takes a function that
        // only prefetches for one without effects and drops its calls.
        const Ahead ahead = rows.ahead(r);
        for (int64_t a = 0; a < ahead.k; ++a) {
            const int64_t j = int64_t{ahead.feat[a]} + ahead.shift;
            for (int t = 0; t < St::kArrays; ++t) __builtin_prefetch(st.at(t, j), 1);
        }
        const Row row = rows.row(r);
        const double yr = y[r];
        const double wt = kWeighted ? weight[r] : 1.0;
        const double p = family.template step<kWeighted>(s, st, row, r, yr, wt);
        if (loss_steps || block) {
            const double loss = Loss::loss(p, yr);
            if (loss_steps) loss_steps[i] = loss;
            if (block) {
                add_to_block<kWeighted, Loss>(*block, p, yr, loss, wt);
                if (++in_block == block_steps) {
                    ++block;
                    in_block = 0;
                }
            }
        }
        if (++r == nobs) r = 0;
        if (i + 1 == next_eval) {
            const int64_t at = block ? block - record.blocks : -1;
            const LossBlock* open = at >= 0 && at < nblocks ? block : nullptr;
            if (!ev->evaluate(st, s.nonfinite, i + 1, open, at)) {
                if (ev->failed()) out.status = Status::no_memory;
                out.steps = i + 1;
                return out;
            }
            next_eval = ev->next_after(i + 1);
        }
        if (poller.due(row.k) && i + 1 < steps && !poller.keep_going(i + 1)) {
            out.status = Status::stopped;
            out.steps = i + 1;
            return out;
        }
    }
    out.steps = steps;
    return out;
}

template <class Source, class St, class Loss = Binomial>
Outcome run_steps(Source& rows, const St& st, StepScratch& s, const Examples& ex,
                  int64_t epochs, const LossRecord& record, const Poll& poll, Evaluator* ev,
                  const Loss& family = Loss{}) {
    return ex.weight ? run_steps<true>(rows, st, s, ex, epochs, record, poll, ev, family)
                     : run_steps<false>(rows, st, s, ex, epochs, record, poll, ev, family);
}

}  // namespace zendrel

#endif
