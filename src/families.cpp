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
    if (record.blocks)
        for (int64_t b = 0; b < block_count(epochs, record.epochs_per_block); ++b)
            record.blocks[b] = LossBlock{};
}

// The step's buffers hold every class of the widest row; the multinomial
// policy adds five arrays of one element per class.
size_t family_bytes(int64_t widest, int64_t classes) {
    return static_cast<size_t>(3 * widest * classes) * sizeof(double) +
           static_cast<size_t>(5 * classes) * sizeof(double);
}

// Takes the step's buffers and runs the loop on `st` with the family's loss.
template <class Rows>
Outcome run_family(Rows& rows, const ClassState& st, Scratch& scratch, int64_t widest,
                   const Examples& ex, const FamilyModel& fm, State state, const Rates& rates,
                   int64_t epochs, LossRecord& record, const Poll& poll, size_t bytes) {
    const int64_t nfeat = feature_count(ex);
    const int64_t K = fm.family == Family::multinomial ? fm.classes : 1;
    const int64_t width = widest * K;
    double* buf = scratch.take<double>(3 * width);
    int64_t* counts = scratch.take<int64_t>(3 * K);
    double* perclass = scratch.take<double>(2 * K);
    if (scratch.failed()) return no_memory(bytes);
    clear_blocks(record, epochs);
    StepScratch s{rates, count_nonfinite(state.w, nfeat * K), buf, buf + width, buf + 2 * width};
    Outcome out;
    switch (fm.family) {
        case Family::binomial:
            out = run_steps(rows, st, s, ex, epochs, record, poll, nullptr,
                            ScalarLoss<LogisticOffset>{fm.offset});
            break;
        case Family::gaussian:
            out = run_steps(rows, st, s, ex, epochs, record, poll, nullptr,
                            ScalarLoss<Identity>{fm.offset});
            break;
        case Family::poisson:
            out = run_steps(rows, st, s, ex, epochs, record, poll, nullptr,
                            ScalarLoss<LogLink>{fm.offset});
            break;
        case Family::multinomial: {
            Multinomial m;
            m.classes = K;
            m.nobs = ex.X.nobs;
            m.offset = fm.offset;
            m.nonfinite = counts;
            m.was = counts + K;
            m.now = counts + 2 * K;
            m.eta = perclass;
            m.prob = perclass + K;
            for (int64_t c = 0; c < K; ++c) m.nonfinite[c] = 0;
            for (int64_t j = 0; j < nfeat; ++j)
                for (int64_t c = 0; c < K; ++c)
                    m.nonfinite[c] += !std::isfinite(state.w[j * K + c]);
            out = run_steps(rows, st, s, ex, epochs, record, poll, nullptr, m);
            break;
        }
    }
    out.scratch_bytes = bytes;
    return out;
}

Outcome family_layout(const Examples& ex, const FamilyModel& fm, State state, const Rates& rates,
                      int64_t epochs, LossRecord& record, const Poll& poll) {
    const int64_t K = fm.family == Family::multinomial ? fm.classes : 1;
    const int64_t coords = feature_count(ex) * K;
    const ClassState arrays(state, K, nullptr, coords);
    switch (ex.X.layout) {
        case Layout::dense: {
            DenseRows rows(ex.X, ex.intercept);
            const size_t bytes = rows.scratch_bytes() + family_bytes(rows.widest(), K);
            Scratch scratch;
            rows.allocate(scratch);
            return run_family(rows, arrays, scratch, rows.widest(), ex, fm, state, rates, epochs,
                              record, poll, bytes);
        }
        case Layout::csc: {
            RowIndex ix;
            const size_t bytes = row_index_bytes(ex.X, ex.intercept) +
                                 family_bytes(feature_count(ex), K);
            if (!build_row_index(ix, ex.X, ex.intercept)) return no_memory(bytes);
            CscRows rows(ix, ex.X.nobs);
            Scratch scratch;
            const ClassState local(state, K, ix.column, coords);
            return run_family(rows, local, scratch, ix.widest, ex, fm, state, rates, epochs,
                              record, poll, bytes);
        }
        case Layout::csr: {
            CsrRows rows(ex.X, ex.intercept);
            const size_t bytes = rows.scratch_bytes() + family_bytes(rows.widest(), K);
            Scratch scratch;
            rows.allocate(scratch);
            return run_family(rows, arrays, scratch, rows.widest(), ex, fm, state, rates, epochs,
                              record, poll, bytes);
        }
        case Layout::encoded: {
            EncodedRows rows(ex.X, ex.intercept);
            const size_t bytes = rows.scratch_bytes() + family_bytes(rows.widest(), K);
            Scratch scratch;
            rows.allocate(scratch);
            return run_family(rows, arrays, scratch, rows.widest(), ex, fm, state, rates, epochs,
                              record, poll, bytes);
        }
    }
    return Outcome{};
}

}  // namespace

Outcome train_family(const Examples& ex, const FamilyModel& fm, State state, const Rates& rates,
                     int64_t epochs, LossRecord& record, Poll poll) {
    if (fm.family == Family::binomial && fm.offset == nullptr)
        return train(ex, state, rates, epochs, record, poll);
    if (ex.X.nobs <= 0 || ex.X.ncol < 0 || epochs <= 0) {
        clear_blocks(record, epochs);
        return Outcome{};
    }
    return family_layout(ex, fm, state, rates, epochs, record, poll);
}

}  // namespace zendrel
