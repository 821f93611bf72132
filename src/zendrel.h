// Zendrel: online binary logistic regression with the per-coordinate
// FTRL-Proximal update under L1 and L2, loaded by R and called through .C.
//
// Every host-callable entry point takes only pointers and returns nothing:
// results are written into the argument arrays, which R receives back.
// Counts are signed 32-bit integers, matrices are column-major and indices
// are zero-based. No entry point checks its arguments: the caller promises
// that every array holds as many elements as the counts say. The library
// keeps no state between calls; the whole model lives in the caller's arrays.

#ifndef ZENDREL_H
#define ZENDREL_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZENDREL_EXPORT __attribute__((visibility("default")))
#else
#define ZENDREL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The logistic function 1 / (exp(-x) + 1), evaluated in exactly that order
// for every x: no branch on the sign, no clamping. Exactly 0.5 at +-0,
// exactly 1.0 from 36.73680056967711 up, +0.0 below -709.782712893384,
// NaN for NaN. For native callers; .C cannot call it.
ZENDREL_EXPORT double sigmoid(double x);

// Scores every row of a dense matrix: out[r] = sigmoid(sum_j X[r + j*nobs] * w[j]).
//   X      read, nobs * nfeat doubles, column-major, leading dimension nobs
//   w      read, nfeat doubles
//   out    written, nobs doubles; its incoming contents are not read
//   nobs   read, number of rows
//   nfeat  read, number of columns
// The product is one BLAS dgemv_ call, so the order of its sums is the
// BLAS's. nobs <= 0 writes nothing; nfeat <= 0 scores every row 0.5.
ZENDREL_EXPORT void lognet_predict(const double* X, const double* w, double* out,
                                   const int* nobs, const int* nfeat);

// Prints an nrow x ncol column-major matrix to the R console through
// Rprintf: each row as "%d:" (the row's index, as a wrapping 32-bit label)
// followed by "\t%.4f" per element and "\n", then one final "\n".
// m is not read when nrow or ncol is 0. For native callers.
ZENDREL_EXPORT void print_matrix(const double* m, uint64_t nrow, uint64_t ncol);

#ifdef __cplusplus
}
#endif

#endif
