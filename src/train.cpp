// train(): picks the row source and the state policy for the design's
// layout, takes every buffer the call needs, then hands over to the loop.

#include <cstring>

#include "engine.h"
#include "kernels.h"
#include "memory.h"
#include "parallel.h"
#include "rows_csc.h"
#include "rows_csr.h"
#include "rows_dense.h"
#include "rows_encoded.h"
#include "train.h"
#include "validate.h"

namespace zendrel {
namespace {

// A CSR call copies the whole model into records only when it has enough
// work to pay for the copy; a few rows of a wide model train on the
// caller's arrays. Both give the same bits.
constexpr int64_t kRecordWorkPerFeature = 4;

size_t step_bytes(int64_t widest) { return static_cast<size_t>(4 * widest) * sizeof(double); }

void clear_blocks(const LossRecord& record, int64_t epochs) {
    if (record.blocks && !record.add)
        for (int64_t b = 0; b < block_count(epochs, record.epochs_per_block); ++b)
            record.blocks[b] = LossBlock{};
}

Outcome no_memory(size_t bytes) {
    Outcome out;
    out.status = Status::no_memory;
    out.scratch_bytes = bytes;
    return out;
}

// The count of non-finite weights comes from the caller when it keeps one:
// counting w is a pass over the whole model, which a one-row call of a wide
// model cannot afford.
StepScratch step_scratch(const Rates& rates, const State& state, int64_t nfeat, double* buf,
                         int64_t widest) {
    const int64_t nonfinite = state.nonfinite ? *state.nonfinite : count_nonfinite(state.w, nfeat);
    return StepScratch{rates, nonfinite, buf, buf + widest, buf + 2 * widest, buf + 3 * widest};
}

void give_back_count(const State& state, const StepScratch& s) {
    if (state.nonfinite) *state.nonfinite = s.nonfinite;
}

size_t evaluator_bytes(const Evaluator* ev) { return ev ? ev->scratch_bytes() : 0; }

void allocate_evaluator(Evaluator* ev, Scratch& scratch) {
    if (ev) ev->allocate(scratch);
}

// Once the state policy has given the state back: the evaluator puts the
// best evaluation's model in its place, when early stopping kept one.
void finish_evaluator(Evaluator* ev, const Outcome& out, StepScratch& s, const LossRecord& record,
                      int64_t epochs) {
    if (ev && out.status == Status::ok)
        ev->finish(out.steps, &s.nonfinite, record, block_count(epochs, record.epochs_per_block));
}

Outcome train_dense(const Examples& ex, State state, const Rates& rates, int64_t epochs,
                    LossRecord& record, const Poll& poll, Evaluator* ev) {
    const int64_t nfeat = feature_count(ex);
    DenseRows rows(ex.X, ex.intercept);
    const size_t bytes = rows.scratch_bytes() + step_bytes(rows.widest()) + evaluator_bytes(ev);
    Scratch scratch;
    rows.allocate(scratch);
    double* buf = scratch.take<double>(4 * rows.widest());
    allocate_evaluator(ev, scratch);
    if (scratch.failed()) return no_memory(bytes);
    clear_blocks(record, epochs);
    if (ev) ev->start();
    StepScratch s = step_scratch(rates, state, nfeat, buf, rows.widest());
    Outcome out = run_steps(rows, ArrayState(state, nfeat), s, ex, epochs, record, poll, ev);
    finish_evaluator(ev, out, s, record, epochs);
    give_back_count(state, s);
    out.scratch_bytes = bytes;
    return out;
}

// The records loaded from (or stored to) the caller's arrays by parts side
// by side: a fresh call's first touch of its pages, and of the caller's,
// is a good part of a one-epoch call.
void in_parts(const RecordState& st, int threads, bool load) {
    constexpr int64_t kPerPart = 65536;
    const int64_t most = st.count() / kPerPart + 1;
    const int parts = static_cast<int>(most < threads ? most : threads);
    run_parts(parts, [&](int t) {
        const int64_t from = share_begin(st.count(), parts, t), to = share_begin(st.count(), parts, t + 1);
        if (load)
            st.load(from, to);
        else
            st.store(from, to);
    });
}

Outcome train_csc(const Examples& ex, State state, const Rates& rates, int64_t epochs,
                  LossRecord& record, const Poll& poll, Evaluator* ev) {
    const int64_t nfeat = feature_count(ex);
    const int threads = clamp_threads(ex.threads);
    const int64_t stored = int64_t{ex.X.ptr[ex.X.ncol]} + (ex.intercept ? ex.X.nobs : 0);
    const int64_t most = stored < nfeat ? stored : nfeat;
    size_t bytes = row_index_bytes(ex.X, ex.intercept) +
                   static_cast<size_t>(most) * sizeof(Coord) + step_bytes(most) +
                   evaluator_bytes(ev);
    const int64_t budget = row_window_values(stored, epochs, threads);
    // Filling beside training takes one thread of the call's.
    const bool overlap = budget > 0 && threads >= 2;
    RowPlan plan;
    if (!plan.make(ex.X, ex.intercept, overlap ? threads - 1 : threads, budget, true))
        return no_memory(bytes);
    const bool windowed = plan.windows() > 1;
    RowIndex first, second;
    // Without a filler thread the next window is filled where the last one
    // was, once the loop is past it: one window's memory instead of two.
    const bool twice = windowed && overlap;
    const bool indexed = plan.allocate(first) && (!twice || plan.allocate(second));
    if (indexed) plan.fill(0, first);
    const int64_t widest = windowed ? plan.widest_bound() : first.widest;
    bytes = plan.plan_bytes() + plan.window_bytes() * (twice ? 2 : 1) +
            static_cast<size_t>(plan.features()) * sizeof(Coord) + step_bytes(widest) +
            evaluator_bytes(ev);
    if (!indexed) return no_memory(bytes);
    Scratch scratch;
    Coord* coord = scratch.take<Coord>(plan.features());
    double* buf = scratch.take<double>(4 * widest);
    allocate_evaluator(ev, scratch);
    if (scratch.failed()) return no_memory(bytes);
    clear_blocks(record, epochs);
    if (ev) ev->start();
    const RecordState st(coord, plan.column(), plan.features(), state);
    in_parts(st, threads, true);
    StepScratch s = step_scratch(rates, state, nfeat, buf, widest);
    Outcome out;
    {
        CscRows rows(plan, &first, twice ? &second : &first, ex.X.nobs, overlap,
                     epochs * plan.windows() - 1);
        out = run_steps(rows, st, s, ex, epochs, record, poll, ev);
    }
    in_parts(st, threads, false);
    finish_evaluator(ev, out, s, record, epochs);
    give_back_count(state, s);
    out.scratch_bytes = bytes;
    return out;
}

// Rows read as they come (CSR, or assembled from encoded terms): the state
// goes into interleaved records when the call's work is large against the
// number of features, else the caller's arrays are trained in place; both
// give the same bits.
template <class Rows>
Outcome train_row_source(Rows& rows, const Examples& ex, State state, const Rates& rates,
                         int64_t epochs, LossRecord& record, const Poll& poll, Evaluator* ev) {
    const int64_t nfeat = feature_count(ex);
    // stored * epochs >= kRecordWorkPerFeature * nfeat, without the product.
    const int64_t stored = rows.stored();
    const bool records =
        stored > 0 && epochs >= (kRecordWorkPerFeature * nfeat + stored - 1) / stored;
    const size_t bytes = rows.scratch_bytes() + step_bytes(rows.widest()) +
                         (records ? static_cast<size_t>(nfeat) * sizeof(Coord) : 0) +
                         evaluator_bytes(ev);
    Scratch scratch;
    rows.allocate(scratch);
    double* buf = scratch.take<double>(4 * rows.widest());
    Coord* coord = records ? scratch.take<Coord>(nfeat) : nullptr;
    allocate_evaluator(ev, scratch);
    if (scratch.failed()) return no_memory(bytes);
    clear_blocks(record, epochs);
    if (ev) ev->start();
    StepScratch s = step_scratch(rates, state, nfeat, buf, rows.widest());
    Outcome out;
    if (records) {
        const RecordState st(coord, nullptr, nfeat, state);
        st.load();
        out = run_steps(rows, st, s, ex, epochs, record, poll, ev);
        st.store();
    } else {
        out = run_steps(rows, ArrayState(state, nfeat), s, ex, epochs, record, poll, ev);
    }
    finish_evaluator(ev, out, s, record, epochs);
    give_back_count(state, s);
    out.scratch_bytes = bytes;
    return out;
}

Outcome train_csr(const Examples& ex, State state, const Rates& rates, int64_t epochs,
                  LossRecord& record, const Poll& poll, Evaluator* ev) {
    CsrRows rows(ex.X, ex.intercept);
    return train_row_source(rows, ex, state, rates, epochs, record, poll, ev);
}

// Encoded rows are assembled from the terms at every step.
Outcome train_encoded(const Examples& ex, State state, const Rates& rates, int64_t epochs,
                      LossRecord& record, const Poll& poll, Evaluator* ev) {
    EncodedRows rows(ex.X, ex.intercept);
    return train_row_source(rows, ex, state, rates, epochs, record, poll, ev);
}

Outcome train_layout(const Examples& ex, State state, const Rates& rates, int64_t epochs,
                     LossRecord& record, const Poll& poll, Evaluator* ev) {
    switch (ex.X.layout) {
        case Layout::dense: return train_dense(ex, state, rates, epochs, record, poll, ev);
        case Layout::csc: return train_csc(ex, state, rates, epochs, record, poll, ev);
        case Layout::csr: return train_csr(ex, state, rates, epochs, record, poll, ev);
        case Layout::encoded: return train_encoded(ex, state, rates, epochs, record, poll, ev);
    }
    return Outcome{};
}

}  // namespace

Outcome train(const Examples& ex, State state, const Rates& rates, int64_t epochs,
              LossRecord& record, Poll poll, Holdout* holdout) {
    if (holdout) {
        holdout->evaluations = 0;
        holdout->kept_steps = 0;
        holdout->stopped = false;
    }
    if (ex.X.nobs <= 0 || ex.X.ncol < 0 || epochs <= 0) {
        clear_blocks(record, epochs);
        return Outcome{};
    }
    if (!holdout) return train_layout(ex, state, rates, epochs, record, poll, nullptr);
    // The evaluator's buffers come from the Scratch of the trainer that runs.
    Evaluator ev(*holdout, ex.X.nobs, feature_count(ex), ex.intercept, state, rates, ex.threads);
    return train_layout(ex, state, rates, epochs, record, poll, &ev);
}

}  // namespace zendrel
