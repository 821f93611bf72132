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

// Trains the model online on a dense matrix: epochs passes over the rows in
// stored order, one FTRL-Proximal step per row, the model updated in place.
//   X         read, nobs * nfeat doubles, column-major (row r, feature j at r + j*nobs)
//   w         read/written, nfeat weights
//   y         read, nobs labels, nominally 0 or 1 (used as given)
//   nobs      read, number of rows
//   nfeat     read, number of features
//   z         read/written, nfeat FTRL accumulators
//   sqgrad    read/written, nfeat sums of squared gradients
//   loss      written, epochs * nobs doubles when *save_loss != 0: the log loss
//             of step i in loss[i]; neither read nor written when *save_loss == 0
//   epochs    read, number of passes
//   alpha, beta, lambda1, lambda2   read: learning rate alpha / (beta + sqrt(sqgrad[j])),
//             L1 and L2 strengths
//   save_loss read, non-zero to record every step's loss
// A feature is active in a row when its value is neither +0 nor -0 (NaN is
// active). Only active features have their weight recomputed (lazily, from z
// and sqgrad, just before the row is predicted) and their z and sqgrad
// updated; every other weight is left as it was. Passing the same vectors to
// a later call continues training exactly. Counts below 0 run no step and
// write nothing; nothing else is checked. If scratch memory cannot be had,
// the call returns with every output untouched.
ZENDREL_EXPORT void lognet_qorvax(const double* X, double* w, const double* y,
                                  const int* nobs, const int* nfeat, double* z,
                                  double* sqgrad, double* loss, const int* epochs,
                                  const double* alpha, const double* beta,
                                  const double* lambda1, const double* lambda2,
                                  const int* save_loss);

// The same training on a compressed-sparse-column matrix (zero-based):
//   xval    read, the stored values, column after column
//   colptr  read, nfeat + 1 offsets: column j stores positions colptr[j] to
//           colptr[j+1] - 1 of xval and rowidx
//   rowidx  read, the row of each stored value, strictly increasing within a column
// then the arguments of lognet_qorvax from w on, in the same order. Every
// stored value is active, a stored 0.0 included. A column's values are taken
// in order while their rows strictly increase and lie in 0 .. nobs - 1; the
// first value that breaks this, and every later value of that column, are
// never taken.
ZENDREL_EXPORT void splognet_qorvax(const double* xval, const int* colptr, const int* rowidx,
                                    double* w, const double* y, const int* nobs,
                                    const int* nfeat, double* z, double* sqgrad,
                                    double* loss, const int* epochs, const double* alpha,
                                    const double* beta, const double* lambda1,
                                    const double* lambda2, const int* save_loss);

// Sparse prediction is not provided: this entry point reads nothing, writes
// nothing and returns at once.
ZENDREL_EXPORT void splognet_predict(void);

// Prints an nrow x ncol column-major matrix to the R console through
// Rprintf: each row as "%d:" (the row's index, as a wrapping 32-bit label)
// followed by "\t%.4f" per element and "\n", then one final "\n".
// m is not read when nrow or ncol is 0. For native callers.
ZENDREL_EXPORT void print_matrix(const double* m, uint64_t nrow, uint64_t ncol);

#ifdef __cplusplus
}
#endif

#endif
