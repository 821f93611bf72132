// Rows of a dense column-major matrix, read in blocks: each block of rows is
// transposed into a row-major buffer of about kBlockBytes, so each cache
// line of the matrix is fetched once instead of once for every row that it
// holds, and a long run of rows per column lets the hardware prefetch it.

#ifndef ZENDREL_ROWS_DENSE_H
#define ZENDREL_ROWS_DENSE_H

#include <algorithm>
#include <cstdint>

#include "kernels.h"
#include "memory.h"
#include "rows.h"
#include "train.h"

namespace zendrel {

class DenseRows {
  public:
    // With intercept, every row has 1.0 in front of the matrix's columns.
    DenseRows(const Design& X, bool intercept)
        : X_(X.x), nobs_(X.nobs), ncol_(X.ncol), shift_(intercept ? 1 : 0),
          nfeat_(X.ncol + shift_), block_size_(std::min(block_rows(nfeat_), X.nobs)) {}

    // The most active features of any row.
    int64_t widest() const { return nfeat_; }

    size_t scratch_bytes() const {
        return static_cast<size_t>(nfeat_) * (sizeof(int32_t) + sizeof(double)) +
               static_cast<size_t>(block_size_ * nfeat_) * sizeof(double);
    }

    void allocate(Scratch& scratch) {
        feat_ = scratch.take<int32_t>(nfeat_);
        val_ = scratch.take<double>(nfeat_);
        block_ = scratch.take<double>(block_size_ * nfeat_);
    }

    // The model's arrays are read in order, which the hardware prefetches.
    Ahead ahead(int64_t) const { return {nullptr, 0, 0}; }

    Row row(int64_t r) {
        if (r < begin_ || r >= end_) transpose(r);
        // The row's active features: every value other than +0 and -0 (NaN
        // compares unequal to 0, so it is active). A row without zeros is
        // its own list of values.
        const double* row = block_ + (r - begin_) * nfeat_;
        int64_t k = count_nonzero(row, nfeat_);
        if (k == nfeat_) return {nullptr, row, k};
        k = 0;
        for (int64_t j = 0; j < nfeat_; ++j) {
            const double v = row[j];
            feat_[k] = static_cast<int32_t>(j);
            val_[k] = v;
            k += v != 0.0;
        }
        return {feat_, val_, k};
    }

  private:
    static constexpr int64_t kBlockBytes = 256 * 1024;

    static int64_t block_rows(int64_t nfeat) {
        const int64_t rows = kBlockBytes / 8 / (nfeat > 0 ? nfeat : 1);
        return rows < 8 ? 8 : rows > 1024 ? 1024 : rows;
    }

    // The block of rows from `first` on. A matrix that fits one block is
    // transposed once per call, not once per pass.
    void transpose(int64_t first) {
        begin_ = first;
        end_ = std::min(first + block_size_, nobs_);
        const int64_t rows = end_ - begin_;
        if (shift_)
            for (int64_t t = 0; t < rows; ++t) block_[t * nfeat_] = 1.0;
        for (int64_t j = 0; j < ncol_; ++j) {
            const double* col = X_ + j * nobs_ + begin_;
            double* out = block_ + shift_ + j;
            for (int64_t t = 0; t < rows; ++t) out[t * nfeat_] = col[t];
        }
    }

    const double* X_;
    int64_t nobs_, ncol_, shift_, nfeat_, block_size_;
    int32_t* feat_ = nullptr;
    double* val_ = nullptr;
    double* block_ = nullptr;
    int64_t begin_ = 0, end_ = 0;
};

}  // namespace zendrel

#endif
