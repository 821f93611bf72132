// Rows of a compressed-sparse-column matrix, regrouped by row once per call
// so that a pass reads each row's features and values in one run.

#ifndef ZENDREL_ROWS_CSC_H
#define ZENDREL_ROWS_CSC_H

#include <cstddef>
#include <cstdint>
#include <thread>

#include "memory.h"
#include "parallel.h"
#include "rows.h"
#include "train.h"

namespace zendrel {

// The values of a CSC design regrouped by row. Row r's active features are
// feat[start[r] .. start[r + 1] - 1] with their values in values(r).
// Features are numbered locally: the model features that give at least one
// value, in ascending order, are 0, 1, 2, ...; column[u] is the model's index
// of local feature u (matrix column j is model feature j + intercept).
// Local numbers keep the features' order, so each row's features stay
// ascending, and a call's state covers only the features it can touch. The
// intercept, when there is one, is local feature 0 with value 1.0 in every
// row and model index 0.
//
// A column gives its values in order while their rows strictly increase and
// lie in 0 .. nobs - 1; the first value that breaks this and every later
// value of the column are left out, since a cursor walking the column row by
// row, pass after pass, would stop there for good.
//
// An index may hold a window of the rows (see RowPlan): then row r of the
// window is row first_row + r of the design, and column is null (the plan
// keeps it).
struct RowIndex {
    // One offset per row held, and one more. Every one fits: fewer than
    // 2^31 stored values plus fewer than 2^31 intercept values.
    uint32_t* start = nullptr;
    int32_t* feat = nullptr;    // one per value taken
    double* val = nullptr;      // one per value taken, or `widest` copies of the one value
    int32_t* column = nullptr;  // one per local feature
    int64_t features = 0;       // local features
    int64_t widest = 0;         // the most values in any one row
    // Every value taken has the same bits (indicator data: all 1.0, the
    // intercept's included). Then val holds that value once per position of
    // the widest row, every row reads its values from there, and the index
    // moves a third of the bytes.
    bool constant = false;

    const double* values(int64_t r) const { return constant ? val : val + start[r]; }

    RowIndex() = default;
    RowIndex(const RowIndex&) = delete;
    RowIndex& operator=(const RowIndex&) = delete;
    ~RowIndex() {
        release(start);
        release(feat);
        release(val);
        release(column);
    }
};

// The plan of a row index built window by window: the column runs a
// row-by-row walk takes, the local numbering, and the counts of values per
// block of rows and part of the columns, so that any window of whole blocks
// of rows can then be filled on its own. Parts of the columns are counted
// and gathered side by side, blocks of rows sorted side by side; the index
// is the same for any number of threads and any window size.
class RowPlan {
  public:
    RowPlan() = default;
    RowPlan(const RowPlan&) = delete;
    RowPlan& operator=(const RowPlan&) = delete;
    ~RowPlan();

    // Plans the index of a csc design of nobs >= 1 rows in windows of about
    // window_values values (at least one block of rows each; <= 0: one
    // window of every row), with `threads` threads. pack as for
    // build_row_index. False if memory cannot be had.
    bool make(const Design& X, bool intercept, int threads, int64_t window_values, bool pack);

    int64_t windows() const { return windows_; }
    int64_t first_row(int64_t w) const;
    int64_t end_row(int64_t w) const;
    // The most values of any row (a bound from the blocks' counts when
    // there is more than one window).
    int64_t widest_bound() const { return widest_bound_; }
    int64_t features() const { return features_; }
    const int32_t* column() const { return column_; }
    bool constant() const { return constant_; }
    // Gives the local numbering to a whole index, which then owns it.
    int32_t* take_column() {
        int32_t* c = column_;
        column_ = nullptr;
        return c;
    }
    // The bytes of the plan and of one window's index.
    size_t plan_bytes() const;
    size_t window_bytes() const;

    // Takes the memory of an index that can hold any window; false if it
    // cannot be had.
    bool allocate(RowIndex& ix) const;
    // Fills ix (from allocate) with window w's rows: ix.start[r - first_row(w)]
    // for its rows. Windows must be filled in order, w = 0, 1, ..., and
    // again from 0; one fill at a time.
    void fill(int64_t w, RowIndex& ix);

  private:
    template <class Keep>
    void scatter(int part, int64_t w, RowIndex& ix, const Keep& keep);
    template <class Keep>
    void sort(int part, int64_t w, RowIndex& ix, const Keep& keep);

    const Design* X_ = nullptr;
    bool intercept_ = false, beside_ = true, constant_ = false;
    int parts_ = 1, shift_ = 0;
    int64_t buckets_ = 0, windows_ = 0, features_ = 0, taken_ = 0;
    int64_t most_values_ = 0, most_rows_ = 0, most_buckets_ = 0, largest_bucket_ = 0;
    int64_t widest_bound_ = 0;
    uint64_t constant_bits_ = 0;
    int64_t* part_column_ = nullptr;  // parts + 1 column boundaries
    int64_t* part_local_ = nullptr;   // the first local feature of each part
    int64_t* counts_ = nullptr;       // parts x buckets, part-major
    int64_t* window_bucket_ = nullptr;  // windows + 1 bucket boundaries
    int64_t* place_ = nullptr;          // parts x most_buckets write positions
    // Per local feature, part by part from part_slot_[t] on: its column,
    // the end of its run, its first value not yet gathered and that value's
    // row (INT32_MAX: none left); kept together and read in order, so that
    // a window passes over the features without a visit to those that have
    // nothing in it. A part's region has room for a feature per column or
    // per value of the part, whichever is fewer, and only what is used is
    // ever touched: a call of a few rows over many columns pays for its
    // few features.
    struct ColumnState {
        int32_t column, end, next, row;
    };
    ColumnState* col_ = nullptr;
    int64_t* part_slot_ = nullptr;
    int32_t* column_ = nullptr;         // per local feature
    // Per part: sort buffers of the largest bucket and a row cursor per row
    // of a block; and each value's row within its block when kept apart.
    uint32_t* sort_word_[kMaxThreads] = {};
    double* sort_val_[kMaxThreads] = {};
    int64_t* sort_cursor_[kMaxThreads] = {};
    int64_t part_widest_[kMaxThreads] = {};
    int64_t* window_start_ = nullptr;  // most_buckets + 1 offsets of the window being filled
    uint16_t* row_in_block_ = nullptr;
};

// The window size a training call of `epochs` epochs over `stored` values
// with `threads` threads gives RowPlan::make (0: one window). The index is
// built in windows of about a quarter of the values, the same pages filled
// again window after window: with two threads or more the next window is
// filled by a thread of its own while the loop trains the last, two held at
// a time (about half the input with general values, a fifth for
// indicators); with one thread by the loop once it is past the window's
// end, into the same window. Fresh pages are dear (their first touch cost a
// fresh R process 0.1-0.6 s of system time at 10^6 x 2^20, 27 values a
// row): one epoch on one thread holds 48 MB beside the data in one window
// (0.15x the input for indicators) against 132 MB whole, in about the same
// time (0.55-1.2 s either way on a shared machine). Only a call of several
// epochs on one thread holds the index whole, built once for all its
// epochs: filling the windows again every epoch on the loop's thread cost
// five epochs 1.9-2.9 s against 1.7-1.8 s whole.
inline int64_t row_window_values(int64_t stored, int64_t epochs, int threads) {
    constexpr int64_t kWholeValues = int64_t{1} << 21;
    if (stored <= kWholeValues || (threads < 2 && epochs > 1)) return 0;
    return stored / 4 > kWholeValues / 2 ? stored / 4 : kWholeValues / 2;
}

// Builds the index of a csc design of nobs >= 1 rows, all of its rows at
// once, with `threads` threads; false if scratch memory cannot be had (ix
// then holds nothing worth reading). While it is built, each value's row is
// kept in the spare bits of its feature's word when the features leave
// enough of them; pack = false keeps the rows in an array of their own even
// then, so that both ways can be tested. The index is the same either way
// and for any number of threads.
bool build_row_index(RowIndex& ix, const Design& X, bool intercept, bool pack = true,
                     int threads = 1);

// What build_row_index takes at most, from the design's sizes and column
// offsets alone.
size_t row_index_bytes(const Design& X, bool intercept);

// How many leading values of column j a row-by-row walk takes.
inline int64_t column_run(const int* colptr, const int* rowidx, int64_t j, int64_t nobs) {
    const int64_t begin = colptr[j], end = colptr[j + 1];
    int64_t prev = -1, k = begin;
    for (; k < end; ++k) {
        const int64_t r = rowidx[k];
        if (r <= prev || r >= nobs) break;
        prev = r;
    }
    return k - begin;
}

// Rows from an index held whole, or from windows of a plan: while the loop
// trains one window, the next is filled into the other by a thread of its
// own (when the plan has more than one window and a thread can be had),
// else at the window's end by the loop's own thread.
class CscRows {
  public:
    explicit CscRows(const RowIndex& ix, int64_t nobs)
        : plan_(nullptr), ix_(&ix), hi_(nobs), nobs_(nobs) {}
    // Window 0 must be filled into *first already; second is the other
    // window's memory, or first itself when no thread fills beside the loop
    // (then each window is filled where the last was, once it is done).
    // `fills` is how many more windows the call may need (epochs times the
    // windows, less the one filled), so that none is filled in vain.
    CscRows(RowPlan& plan, RowIndex* first, RowIndex* second, int64_t nobs, bool overlap,
            int64_t fills);
    CscRows(const CscRows&) = delete;
    CscRows& operator=(const CscRows&) = delete;
    ~CscRows();

    // Rows touch the feature state at random: ask for a later row's entries
    // while this one computes, so that a step rarely waits on memory. A
    // later row in the next window gives no hint.
    Ahead ahead(int64_t r) {
        if (r < lo_ || r >= hi_) next_window();
        int64_t ra = r + kAhead;
        if (ra >= nobs_) ra %= nobs_;
        if (ra < lo_ || ra >= hi_) return {nullptr, 0, 0};
        const uint32_t b = ix_->start[ra - lo_];
        return {ix_->feat + b, ix_->start[ra - lo_ + 1] - b, 0};
    }

    Row row(int64_t r) {
        if (r < lo_ || r >= hi_) next_window();
        const uint32_t b = ix_->start[r - lo_];
        return {ix_->feat + b, ix_->values(r - lo_), ix_->start[r - lo_ + 1] - b};
    }

  private:
    // Three rows ahead: on a busy machine (load 10 to 20 on 15 cores, 10^6
    // rows of 27 values over 2^20 features) three gave an epoch of 5.5-5.9
    // ns per value where two, four and six gave 5.9-6.5, 5.8-6.1 and 6.5.
    static constexpr int64_t kAhead = 3;
    void next_window();
    void start_filling(int64_t w);
    void finish_filling();

    RowPlan* plan_;
    const RowIndex* ix_;
    RowIndex* now_ = nullptr;
    RowIndex* spare_ = nullptr;
    int64_t lo_ = 0, hi_, nobs_;
    int64_t window_ = 0, filling_ = -1, fills_ = 0;
    bool overlap_ = false, thread_running_ = false;
    std::thread filler_;
};

}  // namespace zendrel

#endif
