// The yardstick: the training arithmetic of the library written as the
// tightest loop we can, over row-major input, on the same three state arrays
// (w, z, sqgrad), with no call structure: the lazy weights of the row's
// features, their ascending-order dot product with the row, the logistic
// 1 / (exp(-x) + 1), the log loss and the update, each formula in the
// library's order and grouping, so it gives the library's bits on finite
// data. Vectorised where the arithmetic allows (the dot product stays a
// sequential sum), with the vector width chosen for the CPU at run time.
// It does none of the library's bookkeeping (no count of non-finite
// weights, no row index): it is the bound the library is measured against.

#ifndef ZENDREL_BENCH_YARDSTICK_H
#define ZENDREL_BENCH_YARDSTICK_H

#include <cstdint>

namespace zendrel_bench {

struct Hyper {
    double alpha, beta, lambda1, lambda2;
};

// epochs passes over the rows of a CSR matrix whose rows hold distinct,
// ascending columns. loss (epochs * nrow) is written when save_loss.
// prefetch: touch the state of a row two rows ahead.
void yardstick_sparse(const int32_t* row_ptr, const int32_t* row_col, const double* row_val,
                      const double* y, int64_t nrow, double* w, double* z, double* sqgrad,
                      double* loss, int64_t epochs, Hyper h, bool save_loss, bool prefetch);

// The same with the state interleaved for the call: w, z and sqgrad of each
// feature copied at entry into one 32-byte record (half a cache line, so a
// feature costs one miss instead of three) and back at exit, and the state
// of the row two rows ahead prefetched. Not the yardstick of the goals (it
// leaves the three arrays); the bound on what a change of layout can buy.
void yardstick_sparse_interleaved(const int32_t* row_ptr, const int32_t* row_col,
                                  const double* row_val, const double* y, int64_t nrow,
                                  int64_t nfeat, double* w, double* z, double* sqgrad,
                                  double* loss, int64_t epochs, Hyper h, bool save_loss);

// The same on a column-major dense matrix, read in blocks of rows
// transposed into a small scratch buffer; a feature is active where its
// value is neither +0 nor -0.
void yardstick_dense(const double* X, const double* y, int64_t nrow, int64_t ncol, double* w,
                     double* z, double* sqgrad, double* loss, int64_t epochs, Hyper h,
                     bool save_loss);

// The floor under sparse training: every row reads the w, z and sqgrad of
// its features and nothing else (no arithmetic, no writes). Returns their
// sum so the reads cannot be dropped.
double state_read(const int32_t* row_ptr, const int32_t* row_col, int64_t nrow, const double* w,
                  const double* z, const double* sqgrad);

// A plain counting pass turning a CSC matrix into CSR (the job of the
// library's once-per-call row index, without its checks), for comparison.
void csc_to_csr(const int32_t* col_ptr, const int32_t* col_row, const double* col_val,
                int64_t nrow, int64_t ncol, int32_t* row_ptr, int32_t* row_col, double* row_val);

}  // namespace zendrel_bench

#endif
