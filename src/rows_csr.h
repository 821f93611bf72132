// Rows of a compressed-sparse-row matrix, read where they lie: row r is
// positions ptr[r] .. ptr[r + 1] - 1 of the caller's idx and x, no index
// built. With an intercept each row is copied into a small buffer behind
// feature 0, the matrix's columns shifted up by one.

#ifndef ZENDREL_ROWS_CSR_H
#define ZENDREL_ROWS_CSR_H

#include <cstddef>
#include <cstdint>

#include "memory.h"
#include "rows.h"
#include "train.h"

namespace zendrel {

class CsrRows {
  public:
    CsrRows(const Design& X, bool intercept)
        : ptr_(X.ptr), idx_(X.idx), x_(X.x), nobs_(X.nobs), shift_(intercept ? 1 : 0) {
        int64_t widest = 0;
        for (int64_t r = 0; r < nobs_; ++r) {
            const int64_t len = int64_t{ptr_[r + 1]} - ptr_[r];
            if (len > widest) widest = len;
        }
        widest_ = widest + shift_;
    }

    // The most active features of any row.
    int64_t widest() const { return widest_; }
    // Active values over one pass.
    int64_t stored() const { return int64_t{ptr_[nobs_]} - ptr_[0] + shift_ * nobs_; }

    size_t scratch_bytes() const {
        return shift_ ? static_cast<size_t>(widest_) * (sizeof(int32_t) + sizeof(double)) : 0;
    }

    void allocate(Scratch& scratch) {
        if (!shift_) return;
        feat_ = scratch.take<int32_t>(widest_);
        val_ = scratch.take<double>(widest_);
        if (feat_ && val_) {
            feat_[0] = 0;
            val_[0] = 1.0;
        }
    }

    // Rows touch the feature state at random: ask for a later row's entries
    // while this one computes, so that a step rarely waits on memory.
    Ahead ahead(int64_t r) const {
        int64_t ra = r + kAhead;
        if (ra >= nobs_) ra %= nobs_;
        const int b = ptr_[ra];
        return {idx_ + b, int64_t{ptr_[ra + 1]} - b, static_cast<int32_t>(shift_)};
    }

    Row row(int64_t r) const {
        const int b = ptr_[r];
        const int64_t len = int64_t{ptr_[r + 1]} - b;
        if (!shift_) return {idx_ + b, x_ + b, len};
        for (int64_t a = 0; a < len; ++a) {
            feat_[a + 1] = idx_[b + a] + 1;
            val_[a + 1] = x_[b + a];
        }
        return {feat_, val_, len + 1};
    }

  private:
    static constexpr int64_t kAhead = 2;
    const int* ptr_;
    const int* idx_;
    const double* x_;
    int64_t nobs_, shift_, widest_ = 0;
    int32_t* feat_ = nullptr;
    double* val_ = nullptr;
};

}  // namespace zendrel

#endif
