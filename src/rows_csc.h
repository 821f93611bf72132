// Rows of a compressed-sparse-column matrix, regrouped by row once per call
// so that a pass reads each row's features and values in one run.

#ifndef ZENDREL_ROWS_CSC_H
#define ZENDREL_ROWS_CSC_H

#include <cstddef>
#include <cstdint>

#include "memory.h"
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
struct RowIndex {
    // nobs + 1 offsets. Every one fits: fewer than 2^31 stored values plus
    // fewer than 2^31 intercept values.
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

// Builds the index of a csc design of nobs >= 1 rows; false if scratch
// memory cannot be had (ix then holds nothing worth reading). While it is
// built, each value's row is kept in the spare bits of its feature's word
// when the features leave enough of them; pack = false keeps the rows in an
// array of their own even then, so that both ways can be tested. The index
// is the same either way.
bool build_row_index(RowIndex& ix, const Design& X, bool intercept, bool pack = true);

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

class CscRows {
  public:
    explicit CscRows(const RowIndex& ix, int64_t nobs) : ix_(ix), nobs_(nobs) {}

    // Rows touch the feature state at random: ask for a later row's entries
    // while this one computes, so that a step rarely waits on memory.
    Ahead ahead(int64_t r) const {
        int64_t ra = r + kAhead;
        if (ra >= nobs_) ra %= nobs_;
        const uint32_t b = ix_.start[ra];
        return {ix_.feat + b, ix_.start[ra + 1] - b, 0};
    }

    Row row(int64_t r) const {
        const uint32_t b = ix_.start[r];
        return {ix_.feat + b, ix_.values(r), ix_.start[r + 1] - b};
    }

  private:
    static constexpr int64_t kAhead = 2;
    const RowIndex& ix_;
    int64_t nobs_;
};

}  // namespace zendrel

#endif
