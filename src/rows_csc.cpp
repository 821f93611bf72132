#include "rows_csc.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace zendrel {
namespace {

// Blocks of rows small enough that a bucket of about kTarget values is
// sorted in cache, and few enough that the gathering pass's write positions
// stay in cache too.
constexpr int64_t kTarget = 131072, kMaxBuckets = 256, kMaxBlock = 65536;
// Fewer values than this are counted and gathered by one thread: threads
// would cost more than they save.
constexpr int64_t kValuesPerPart = 16384;

int64_t stored_values(const Design& X, bool intercept) {
    return int64_t{X.ptr[X.ncol]} + (intercept ? X.nobs : 0);
}

// A block holds 2^shift rows; it depends on the design's sizes alone, so the
// estimate of row_index_bytes knows it too.
int block_shift(int64_t nobs, int64_t stored) {
    const int64_t per_row = stored / nobs > 0 ? stored / nobs : 1;
    int shift = 0;
    while ((int64_t{2} << shift) * per_row <= kTarget && (int64_t{2} << shift) <= kMaxBlock) ++shift;
    while (((nobs - 1) >> shift) + 1 > kMaxBuckets && (int64_t{2} << shift) <= kMaxBlock) ++shift;
    return shift;
}

// Whether local features 0 .. features - 1, shifted past a row within a
// block, still fit a 32-bit word.
bool fits_beside_row(int64_t features, int shift) { return features <= int64_t{1} << (32 - shift); }

// Between the two passes a value's row within its block is kept either in
// the low bits of its feature's word, which costs nothing, or, when the
// features are too many for that, in an array of its own (2 bytes a value).
struct Beside {
    int shift;
    uint32_t mask;
    uint32_t word(uint32_t u, int64_t, int64_t r) const {
        return u << shift | (static_cast<uint32_t>(r) & mask);
    }
    uint32_t row(const uint32_t* bucket, int64_t idx, int64_t) const { return bucket[idx] & mask; }
    uint32_t feature(uint32_t word) const { return word >> shift; }
};

struct Apart {
    uint16_t* row_in_block;
    uint32_t mask;
    uint32_t word(uint32_t u, int64_t pos, int64_t r) const {
        row_in_block[pos] = static_cast<uint16_t>(r & mask);
        return u;
    }
    uint32_t row(const uint32_t*, int64_t, int64_t pos) const { return row_in_block[pos]; }
    uint32_t feature(uint32_t word) const { return word; }
};

uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

RowPlan::~RowPlan() {
    release(part_column_);
    release(part_local_);
    release(counts_);
    release(window_bucket_);
    release(place_);
    release(col_);
    release(part_slot_);
    release(column_);
    release(window_start_);
    release(row_in_block_);
    for (int t = 0; t < kMaxThreads; ++t) {
        release(sort_word_[t]);
        release(sort_val_[t]);
        release(sort_cursor_[t]);
    }
}

int64_t RowPlan::first_row(int64_t w) const { return window_bucket_[w] << shift_; }

int64_t RowPlan::end_row(int64_t w) const {
    const int64_t end = window_bucket_[w + 1] << shift_;
    return end < X_->nobs ? end : X_->nobs;
}

// Rows are gathered in two passes that each write to few places at a time.
// The first (make) counts, for every part of the columns, the values of
// each block of rows; the second (fill) walks the columns in order and
// appends every value taken to the bucket of its block, each part at its
// own place within the bucket, so that a bucket holds its values in
// ascending feature order; then each bucket is sorted by row, stably,
// inside a buffer that stays in cache. Buckets are laid out in row order,
// so a bucket's region is already the region its rows take in the result.
// A direct scatter of every value to its row would instead miss the cache
// on nearly every write once the matrix outgrows it.
bool RowPlan::make(const Design& X, bool intercept, int threads, int64_t window_values, bool pack) {
    X_ = &X;
    intercept_ = intercept;
    const int64_t nobs = X.nobs, ncol = X.ncol;
    const int* const colptr = X.ptr;
    const int* const rowidx = X.idx;
    const double* const xval = X.x;
    const int64_t stored = stored_values(X, intercept);
    shift_ = block_shift(nobs, stored);
    buckets_ = ((nobs - 1) >> shift_) + 1;
    int parts = clamp_threads(threads);
    const int64_t most = stored / kValuesPerPart + 1;
    if (most < parts) parts = static_cast<int>(most);
    parts_ = parts;

    part_column_ = zendrel::allocate<int64_t>(parts + 1);
    part_local_ = zendrel::allocate<int64_t>(parts + 1);
    counts_ = zendrel::allocate<int64_t>(parts * buckets_);
    window_bucket_ = zendrel::allocate<int64_t>(buckets_ + 1);
    part_slot_ = zendrel::allocate<int64_t>(parts + 1);
    if (!part_column_ || !part_local_ || !counts_ || !window_bucket_ || !part_slot_) return false;
    std::memset(counts_, 0, static_cast<size_t>(parts * buckets_) * sizeof(int64_t));
    // Parts of about equal numbers of stored values.
    const int64_t total = colptr[ncol];
    part_column_[0] = 0;
    for (int t = 1; t < parts; ++t) {
        const int64_t want = share_begin(total, parts, t);
        int64_t j = std::lower_bound(colptr, colptr + ncol + 1, want) - colptr;
        if (j < part_column_[t - 1]) j = part_column_[t - 1];
        part_column_[t] = j > ncol ? ncol : j;
    }
    part_column_[parts] = ncol;
    part_slot_[0] = 0;
    for (int t = 0; t < parts; ++t) {
        const int64_t columns = part_column_[t + 1] - part_column_[t];
        const int64_t values = int64_t{colptr[part_column_[t + 1]]} - colptr[part_column_[t]];
        part_slot_[t + 1] = part_slot_[t] + (columns < values ? columns : values);
    }
    col_ = zendrel::allocate<ColumnState>(part_slot_[parts]);
    if (!col_) return false;

    uint64_t first_bits[kMaxThreads];
    bool have_first[kMaxThreads], same[kMaxThreads];
    int64_t nonempty[kMaxThreads], taken[kMaxThreads];
    run_parts(parts, [&](int t) {
        int64_t* const count = counts_ + t * buckets_;
        const int shift = shift_;
        uint64_t first = 0;
        bool have = false, all_same = true;
        int64_t used = 0, took = 0;
        for (int64_t j = part_column_[t]; j < part_column_[t + 1]; ++j) {
            const int64_t len = column_run(colptr, rowidx, j, nobs);
            const int64_t begin = colptr[j];
            if (len > 0)
                col_[part_slot_[t] + used] =
                    ColumnState{static_cast<int32_t>(j), static_cast<int32_t>(begin + len), 0, 0};
            for (int64_t k = begin; k < begin + len; ++k) ++count[rowidx[k] >> shift];
            // Compared as bits: -0.0 is not 0.0 here, and a NaN's payload counts.
            for (int64_t k = begin; all_same && k < begin + len; ++k) {
                const uint64_t b = bits_of(xval[k]);
                if (!have) {
                    first = b;
                    have = true;
                }
                all_same = b == first;
            }
            used += len > 0;
            took += len;
        }
        first_bits[t] = first;
        have_first[t] = have;
        same[t] = all_same;
        nonempty[t] = used;
        taken[t] = took;
    });
    // The intercept: the first value of every row, counted with part 0.
    bool have = intercept, constant = true;
    uint64_t bits = intercept ? bits_of(1.0) : 0;
    taken_ = intercept ? nobs : 0;
    if (intercept)
        for (int64_t b = 0; b < buckets_; ++b) {
            const int64_t first = b << shift_;
            counts_[b] += (first + (int64_t{1} << shift_) <= nobs ? int64_t{1} << shift_ : nobs - first);
        }
    part_local_[0] = intercept ? 1 : 0;
    for (int t = 0; t < parts; ++t) {
        constant = constant && same[t] && (!have || !have_first[t] || first_bits[t] == bits);
        if (!have && have_first[t]) {
            bits = first_bits[t];
            have = true;
        }
        taken_ += taken[t];
        part_local_[t + 1] = part_local_[t] + nonempty[t];
    }
    features_ = part_local_[parts];
    constant_ = constant && taken_ > 0;
    constant_bits_ = bits;
    beside_ = pack && fits_beside_row(features_, shift_);
    column_ = zendrel::allocate<int32_t>(features_);
    if (!column_) return false;
    if (intercept) column_[0] = 0;
    const int32_t first_column = intercept ? 1 : 0;
    run_parts(parts, [&](int t) {
        const ColumnState* const c = col_ + part_slot_[t];
        for (int64_t i = 0; i < part_local_[t + 1] - part_local_[t]; ++i)
            column_[part_local_[t] + i] = c[i].column + first_column;
    });

    // Windows of whole buckets, each of at most window_values values unless
    // one bucket alone holds more.
    const int64_t budget = window_values > 0 ? window_values : stored + 1;
    windows_ = 0;
    window_bucket_[0] = 0;
    int64_t in_window = 0;
    for (int64_t b = 0; b < buckets_; ++b) {
        int64_t values = 0;
        for (int t = 0; t < parts; ++t) values += counts_[t * buckets_ + b];
        if (values > largest_bucket_) largest_bucket_ = values;
        if (b > window_bucket_[windows_] && in_window + values > budget) {
            window_bucket_[++windows_] = b;
            in_window = 0;
        }
        in_window += values;
    }
    window_bucket_[++windows_] = buckets_;
    for (int64_t w = 0; w < windows_; ++w) {
        int64_t values = 0;
        for (int64_t b = window_bucket_[w]; b < window_bucket_[w + 1]; ++b)
            for (int t = 0; t < parts; ++t) values += counts_[t * buckets_ + b];
        most_values_ = std::max(most_values_, values);
        most_rows_ = std::max(most_rows_, end_row(w) - first_row(w));
        most_buckets_ = std::max(most_buckets_, window_bucket_[w + 1] - window_bucket_[w]);
    }
    widest_bound_ = std::min(largest_bucket_, features_);
    place_ = zendrel::allocate<int64_t>(parts * most_buckets_);
    window_start_ = zendrel::allocate<int64_t>(most_buckets_ + 1);
    if (!place_ || !window_start_) return false;
    for (int t = 0; t < parts; ++t) {
        sort_word_[t] = zendrel::allocate<uint32_t>(largest_bucket_);
        sort_val_[t] = constant_ ? nullptr : zendrel::allocate<double>(largest_bucket_);
        sort_cursor_[t] = zendrel::allocate<int64_t>((int64_t{1} << shift_) + 1);
        if (!sort_word_[t] || (!constant_ && !sort_val_[t]) || !sort_cursor_[t]) return false;
    }
    if (!beside_) {
        row_in_block_ = zendrel::allocate<uint16_t>(most_values_);
        if (!row_in_block_) return false;
    }
    return true;
}

size_t RowPlan::plan_bytes() const {
    const int64_t parts = parts_;
    const int64_t bytes = 8 * (2 * (parts + 1) + parts * buckets_ + buckets_ + 1 +
                               parts * most_buckets_ + most_buckets_ + 1) +
                          16 * part_slot_[parts_] + 4 * features_ +
                          parts * ((4 + (constant_ ? 0 : 8)) * largest_bucket_ +
                                   8 * ((int64_t{1} << shift_) + 1)) +
                          (beside_ ? 0 : 2 * most_values_);
    return static_cast<size_t>(bytes);
}

size_t RowPlan::window_bytes() const {
    const int64_t bytes = 4 * (most_rows_ + 1) + 4 * most_values_ +
                          8 * (constant_ ? widest_bound_ : most_values_);
    return static_cast<size_t>(bytes);
}

bool RowPlan::allocate(RowIndex& ix) const {
    ix.start = zendrel::allocate<uint32_t>(most_rows_ + 1);
    ix.feat = zendrel::allocate<int32_t>(most_values_);
    ix.val = zendrel::allocate<double>(constant_ ? widest_bound_ : most_values_);
    ix.features = features_;
    ix.constant = constant_;
    if (!ix.start || !ix.feat || !ix.val) return false;
    if (constant_)
        for (int64_t a = 0; a < widest_bound_; ++a) std::memcpy(ix.val + a, &constant_bits_, sizeof(double));
    return true;
}

template <class Keep>
void RowPlan::scatter(int t, int64_t w, RowIndex& ix, const Keep& keep) {
    const Design& X = *X_;
    const double* const xval = X.x;
    const int* const colptr = X.ptr;
    const int* const rowidx = X.idx;
    const int shift = shift_;
    const int64_t b0 = window_bucket_[w];
    const int64_t r0 = first_row(w), r1 = end_row(w);
    int64_t* const place = place_ + t * most_buckets_;
    // The words are written as uint32_t (a shifted feature may set the top
    // bit) and read back as int32_t, which aliases them.
    uint32_t* const word = reinterpret_cast<uint32_t*>(ix.feat);
    const bool moved = !constant_;
    if (t == 0 && intercept_) {
        for (int64_t r = r0; r < r1; ++r) {
            const int64_t pos = place[(r >> shift) - b0]++;
            word[pos] = keep.word(0, pos, r);
            if (moved) ix.val[pos] = 1.0;
        }
    }
    ColumnState* const state = col_ + part_slot_[t];
    const int64_t first_local = part_local_[t], locals = part_local_[t + 1] - first_local;
    if (windows_ == 1) {
        // Every value of every run, nothing to remember for a next window.
        for (int64_t i = 0; i < locals; ++i) {
            const int64_t end = state[i].end;
            const uint32_t u = static_cast<uint32_t>(first_local + i);
            for (int64_t k = colptr[state[i].column]; k < end; ++k) {
                const int64_t r = rowidx[k];
                const int64_t pos = place[(r >> shift) - b0]++;
                word[pos] = keep.word(u, pos, r);
                if (moved) ix.val[pos] = xval[k];
            }
        }
        return;
    }
    const int32_t none = INT32_MAX;
    for (int64_t i = 0; i < locals; ++i) {
        ColumnState& c = state[i];
        if (w == 0) {
            c.next = colptr[c.column];
            c.row = rowidx[c.next];  // a run holds at least one value
        }
        if (c.row >= r1) continue;
        const int64_t end = c.end;
        const uint32_t u = static_cast<uint32_t>(first_local + i);
        int64_t k = c.next;
        for (; k < end; ++k) {
            const int64_t r = rowidx[k];
            if (r >= r1) break;
            const int64_t pos = place[(r >> shift) - b0]++;
            word[pos] = keep.word(u, pos, r);
            if (moved) ix.val[pos] = xval[k];
        }
        c.next = static_cast<int32_t>(k);
        c.row = k < end ? rowidx[k] : none;
    }
}

// A stable counting sort of each bucket of part t's share of the window by
// row.
template <class Keep>
void RowPlan::sort(int t, int64_t w, RowIndex& ix, const Keep& keep) {
    const int64_t b0 = window_bucket_[w], nb = window_bucket_[w + 1] - b0;
    const int64_t r0 = first_row(w), nobs = X_->nobs;
    const int64_t block = int64_t{1} << shift_;
    uint32_t* const word = reinterpret_cast<uint32_t*>(ix.feat);
    uint32_t* const sort_word = sort_word_[t];
    double* const sort_val = sort_val_[t];
    int64_t* const cursor = sort_cursor_[t];
    const bool moved = !constant_;
    int64_t widest = 0;
    for (int64_t i = share_begin(nb, parts_, t); i < share_begin(nb, parts_, t + 1); ++i) {
        const int64_t lo = window_start_[i], hi = window_start_[i + 1];
        const int64_t first = (b0 + i) << shift_;
        const int64_t rows = first + block <= nobs ? block : nobs - first;
        std::memcpy(sort_word, word + lo, static_cast<size_t>(hi - lo) * sizeof(uint32_t));
        std::memset(cursor, 0, static_cast<size_t>(rows + 1) * sizeof(int64_t));
        for (int64_t idx = 0; idx < hi - lo; ++idx) ++cursor[keep.row(sort_word, idx, lo + idx) + 1];
        for (int64_t r = 0; r < rows; ++r) {
            if (cursor[r + 1] > widest) widest = cursor[r + 1];
            cursor[r + 1] += cursor[r];
            ix.start[first - r0 + r] = static_cast<uint32_t>(lo + cursor[r]);
        }
        if (moved) {
            std::memcpy(sort_val, ix.val + lo, static_cast<size_t>(hi - lo) * sizeof(double));
            for (int64_t idx = 0; idx < hi - lo; ++idx) {
                const int64_t dst = lo + cursor[keep.row(sort_word, idx, lo + idx)]++;
                word[dst] = keep.feature(sort_word[idx]);
                ix.val[dst] = sort_val[idx];
            }
        } else {
            for (int64_t idx = 0; idx < hi - lo; ++idx)
                word[lo + cursor[keep.row(sort_word, idx, lo + idx)]++] = keep.feature(sort_word[idx]);
        }
    }
    part_widest_[t] = widest;
}

void RowPlan::fill(int64_t w, RowIndex& ix) {
    const int64_t b0 = window_bucket_[w], nb = window_bucket_[w + 1] - b0;
    window_start_[0] = 0;
    for (int64_t i = 0; i < nb; ++i) {
        int64_t at = window_start_[i];
        for (int t = 0; t < parts_; ++t) {
            place_[t * most_buckets_ + i] = at;
            at += counts_[t * buckets_ + b0 + i];
        }
        window_start_[i + 1] = at;
    }
    const uint32_t mask = static_cast<uint32_t>((int64_t{1} << shift_) - 1);
    const Beside beside{shift_, mask};
    const Apart apart{row_in_block_, mask};
    run_parts(parts_, [&](int t) {
        if (beside_)
            scatter(t, w, ix, beside);
        else
            scatter(t, w, ix, apart);
    });
    run_parts(parts_, [&](int t) {
        if (beside_)
            sort(t, w, ix, beside);
        else
            sort(t, w, ix, apart);
    });
    ix.start[end_row(w) - first_row(w)] = static_cast<uint32_t>(window_start_[nb]);
    ix.widest = 0;
    for (int t = 0; t < parts_; ++t) ix.widest = std::max(ix.widest, part_widest_[t]);
    ix.features = features_;
    ix.constant = constant_;
}

size_t row_index_bytes(const Design& X, bool intercept) {
    const int64_t stored = stored_values(X, intercept);
    const int64_t sorted = stored < 4 * kTarget ? stored : 4 * kTarget;
    // Only a column that stores something can be a local feature; counting
    // those reads ncol + 1 offsets, nothing beside the index's passes.
    int64_t features = intercept ? 1 : 0;
    for (int64_t j = 0; j < X.ncol; ++j) features += X.ptr[j + 1] > X.ptr[j];
    const int64_t apart = X.nobs > 0 && !fits_beside_row(features, block_shift(X.nobs, stored)) ? 2 : 0;
    const int64_t bytes = 4 * (X.nobs + 1) + (4 + 8 + apart) * stored + (4 + 8) * sorted +
                          4 * (3 * X.ncol + 1) + 8 * (kMaxBlock + kMaxBuckets + 2);
    return static_cast<size_t>(bytes);
}

bool build_row_index(RowIndex& ix, const Design& X, bool intercept, bool pack, int threads) {
    RowPlan plan;
    if (!plan.make(X, intercept, threads, 0, pack) || !plan.allocate(ix)) return false;
    plan.fill(0, ix);
    ix.column = plan.take_column();
    return true;
}

CscRows::CscRows(RowPlan& plan, RowIndex* first, RowIndex* second, int64_t nobs, bool overlap,
                 int64_t fills)
    : plan_(&plan), ix_(first), now_(first), spare_(second), hi_(plan.end_row(0)), nobs_(nobs),
      fills_(fills), overlap_(overlap) {
    if (plan.windows() > 1) start_filling(1);
}

CscRows::~CscRows() {
    if (thread_running_) filler_.join();
}

void CscRows::start_filling(int64_t w) {
    if (fills_ <= 0) {
        filling_ = -1;
        return;
    }
    --fills_;
    filling_ = w;
    thread_running_ = false;
    if (!overlap_) return;  // filled when it is due, by the loop's thread
    try {
        filler_ = std::thread([this, w] { plan_->fill(w, *spare_); });
        thread_running_ = true;
    } catch (...) {
    }
}

void CscRows::next_window() {
    if (filling_ < 0) return;  // past the last row the call trains
    if (thread_running_) {
        filler_.join();
        thread_running_ = false;
    } else {
        plan_->fill(filling_, *spare_);
    }
    std::swap(now_, spare_);
    ix_ = now_;
    window_ = filling_;
    lo_ = plan_->first_row(window_);
    hi_ = plan_->end_row(window_);
    start_filling(window_ + 1 < plan_->windows() ? window_ + 1 : 0);
}

}  // namespace zendrel
