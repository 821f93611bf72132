// train_family(): the row source for the design's layout and the class
// state for the family, every buffer taken before the first step, then the
// one loop with the family's loss policy.

#include "families.h"

#include "engine.h"
#include "kernels.h"
#include "memory.h"
#include "rows_csc.h"
#include "rows_csr.h"
#include "rows_dense.h"
#include "rows_encoded.h"
#include "train.h"

namespace zendrel {
namespace {

Outcome no_memory(size_t bytes) {
    Outcome out;
    out.status = Status::no_memory;
    out.scratch_bytes = bytes;
    return out;
}

void clear_blocks(const LossRecord& record, int64_t epochs) {
    if (record.blocks && !record.add)
        for (int64_t b = 0; b < block_count(epochs, record.epochs_per_block); ++b)
            record.blocks[b] = LossBlock{};
}

// A call copies the model into interleaved records only when it has enough
// work to pay for the copy (as train() decides); both give the same bits.
constexpr int64_t kRecordWorkPerFeature = 4;

bool use_records(int64_t stored, int64_t epochs, int64_t nfeat) {
    return stored > 0 && epochs >= (kRecordWorkPerFeature * nfeat + stored - 1) / stored;
}

// The step's four buffers hold every class of the widest row; the multinomial
// policy adds five arrays of one element per class.
size_t family_bytes(int64_t widest, int64_t classes) {
    return static_cast<size_t>(4 * widest * classes) * sizeof(double) +
           static_cast<size_t>(5 * classes) * sizeof(double);
}

int64_t classes_of(const FamilyModel& fm) {
    return fm.family == Family::multinomial ? fm.classes : 1;
}

// The call's buffers, taken from `scratch` (which the caller checks).
struct Buffers {
    double* step = nullptr;
    int64_t* counts = nullptr;
    double* perclass = nullptr;
};

Buffers take_buffers(Scratch& scratch, int64_t widest, int64_t K) {
    Buffers b;
    b.step = scratch.take<double>(4 * widest * K);
    b.counts = scratch.take<int64_t>(3 * K);
    b.perclass = scratch.take<double>(2 * K);
    return b;
}

// Runs the loop on state `st` with the family's loss. `st` must already
// hold the model (records loaded).
template <bool kMulti, class Rows, class St>
Outcome run_family(Rows& rows, const St& st, const Buffers& b, int64_t widest, const Examples& ex,
                   const FamilyModel& fm, State state, const Rates& rates, int64_t epochs,
                   LossRecord& record, const Poll& poll, Evaluator* ev) {
    const int64_t nfeat = feature_count(ex);
    const int64_t K = classes_of(fm);
    const int64_t width = widest * K;
    StepScratch s{rates, count_nonfinite(state.w, nfeat * K), b.step, b.step + width,
                  b.step + 2 * width, b.step + 3 * width};
    if constexpr (kMulti) {
        Multinomial m;
        m.classes = K;
        m.nobs = ex.X.nobs;
        m.offset = fm.offset;
        m.nonfinite = b.counts;
        m.was = b.counts + K;
        m.now = b.counts + 2 * K;
        m.eta = b.perclass;
        m.prob = b.perclass + K;
        for (int64_t c = 0; c < K; ++c) m.nonfinite[c] = 0;
        for (int64_t j = 0; j < nfeat; ++j)
            for (int64_t c = 0; c < K; ++c) m.nonfinite[c] += !std::isfinite(state.w[j * K + c]);
        return run_steps(rows, st, s, ex, epochs, record, poll, ev, m);
    } else {
        switch (fm.family) {
            case Family::gaussian:
                return run_steps(rows, st, s, ex, epochs, record, poll, ev,
                                 ScalarLoss<Identity>{fm.offset});
            case Family::poisson:
                return run_steps(rows, st, s, ex, epochs, record, poll, ev,
                                 ScalarLoss<LogLink>{fm.offset});
            default:
                return run_steps(rows, st, s, ex, epochs, record, poll, ev,
                                 ScalarLoss<LogisticOffset>{fm.offset});
        }
    }
}

// The state for `count` features (local numbering through `column`, or
// none): records when `records`, else the caller's arrays; the multinomial
// records are ClassRecords, the one-score ones the binary path's Coord.
// With an evaluator, its buffers come from the same scratch and the best
// model it kept goes back into the caller's arrays once the records are
// stored.
template <class Rows>
Outcome run_on_state(Rows& rows, Scratch& scratch, int64_t widest, const int32_t* column,
                     int64_t count, bool records, const Examples& ex, const FamilyModel& fm,
                     State state, const Rates& rates, int64_t epochs, LossRecord& record,
                     const Poll& poll, size_t bytes, Evaluator* ev) {
    const int64_t K = classes_of(fm);
    const bool multi = fm.family == Family::multinomial;
    const Buffers b = take_buffers(scratch, widest, K);
    double* rec = records && multi ? scratch.take<double>(3 * K * count) : nullptr;
    Coord* coord = records && !multi ? scratch.take<Coord>(count) : nullptr;
    if (ev) ev->allocate(scratch);
    bytes += ev ? ev->scratch_bytes() : 0;
    if (scratch.failed()) return no_memory(bytes);
    clear_blocks(record, epochs);
    if (ev) ev->start();
    Outcome out;
    if (multi) {
        // Without records worth their copy the caller's arrays are read in
        // place.
        if (records) {
            const ClassRecords st(rec, K, column, count, state);
            st.load();
            out = run_family<true>(rows, st, b, widest, ex, fm, state, rates, epochs, record,
                                   poll, ev);
            st.store();
        } else {
            const ClassState st(state, K, column, feature_count(ex) * K);
            out = run_family<true>(rows, st, b, widest, ex, fm, state, rates, epochs, record,
                                   poll, ev);
        }
    } else if (records) {
        const RecordState st(coord, column, count, state);
        st.load();
        out = run_family<false>(rows, st, b, widest, ex, fm, state, rates, epochs, record, poll,
                                ev);
        st.store();
    } else {
        const ClassState st(state, 1, column, feature_count(ex));
        out = run_family<false>(rows, st, b, widest, ex, fm, state, rates, epochs, record, poll,
                                ev);
    }
    if (ev && out.status == Status::ok) {
        // The count of non-finite weights is the call's own: none reads it after.
        int64_t nonfinite = 0;
        ev->finish(out.steps, &nonfinite, record, block_count(epochs, record.epochs_per_block));
    }
    out.scratch_bytes = bytes;
    return out;
}

Outcome family_layout(const Examples& ex, const FamilyModel& fm, State state, const Rates& rates,
                      int64_t epochs, LossRecord& record, const Poll& poll, Evaluator* ev) {
    const int64_t K = classes_of(fm);
    const int64_t nfeat = feature_count(ex);
    const size_t record_bytes = static_cast<size_t>(3 * K * nfeat) * sizeof(double);
    // Rows assembled as they are read (CSR, encoded): the state's records
    // only when use_records says they pay for themselves.
    auto read_on_the_fly = [&](auto&& rows) {
        const bool records = use_records(rows.stored(), epochs, nfeat);
        const size_t bytes = rows.scratch_bytes() + family_bytes(rows.widest(), K) +
                             (records ? record_bytes : 0);
        Scratch scratch;
        rows.allocate(scratch);
        return run_on_state(rows, scratch, rows.widest(), nullptr, nfeat, records, ex, fm, state,
                            rates, epochs, record, poll, bytes, ev);
    };
    switch (ex.X.layout) {
        case Layout::dense: {
            DenseRows rows(ex.X, ex.intercept);
            const size_t bytes = rows.scratch_bytes() + family_bytes(rows.widest(), K);
            Scratch scratch;
            rows.allocate(scratch);
            return run_on_state(rows, scratch, rows.widest(), nullptr, nfeat, false, ex, fm,
                                state, rates, epochs, record, poll, bytes, ev);
        }
        case Layout::csc: {
            RowIndex ix;
            const size_t bytes =
                row_index_bytes(ex.X, ex.intercept) + family_bytes(nfeat, K) + record_bytes;
            if (!build_row_index(ix, ex.X, ex.intercept)) return no_memory(bytes);
            CscRows rows(ix, ex.X.nobs);
            Scratch scratch;
            return run_on_state(rows, scratch, ix.widest, ix.column, ix.features, true, ex, fm,
                                state, rates, epochs, record, poll, bytes, ev);
        }
        case Layout::csr:
            return read_on_the_fly(CsrRows(ex.X, ex.intercept));
        case Layout::encoded:
            return read_on_the_fly(EncodedRows(ex.X, ex.intercept));
    }
    return Outcome{};
}

}  // namespace

Outcome train_family(const Examples& ex, const FamilyModel& fm, State state, const Rates& rates,
                     int64_t epochs, LossRecord& record, Poll poll, Holdout* holdout) {
    if (fm.family == Family::binomial && fm.offset == nullptr)
        return train(ex, state, rates, epochs, record, poll, holdout);
    if (holdout) {
        holdout->evaluations = 0;
        holdout->kept_steps = 0;
        holdout->stopped = false;
    }
    if (ex.X.nobs <= 0 || ex.X.ncol < 0 || epochs <= 0) {
        clear_blocks(record, epochs);
        return Outcome{};
    }
    if (!holdout) return family_layout(ex, fm, state, rates, epochs, record, poll, nullptr);
    Evaluator ev(*holdout, ex.X.nobs, feature_count(ex) * classes_of(fm), ex.intercept, state,
                 rates, ex.threads);
    return family_layout(ex, fm, state, rates, epochs, record, poll, &ev);
}

}  // namespace zendrel
