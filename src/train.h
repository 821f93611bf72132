// The training engine's face inside the library: what the exported entry
// points (the .C ones in dense.cpp and sparse.cpp, the .Call glue under
// src/r/) hand it, and what it hands back. Nothing here is exported and
// nothing here knows of R.
//
// Counts and offsets are 64-bit: a call has no 32-bit limit of its own.

#ifndef ZENDREL_TRAIN_H
#define ZENDREL_TRAIN_H

#include <climits>
#include <cstddef>
#include <cstdint>

#include "kernels.h"

namespace zendrel {

// A design matrix as the caller holds it; nothing is copied.
//   dense: x holds nobs * ncol doubles, column-major, row r of column j at
//          r + j * nobs (64-bit offsets); ptr and idx are unused. A value is
//          active unless it is +0 or -0 (NaN is active).
//   csc:   compressed sparse columns: ptr holds ncol + 1 offsets, column j
//          stores positions ptr[j] .. ptr[j + 1] - 1 of x and idx, idx is the
//          zero-based row of each value. Every stored value is active (a
//          stored 0.0 too). A column's values are taken while their rows
//          strictly increase and lie in 0 .. nobs - 1; the first value that
//          breaks this and every later value of the column are never taken.
//   csr:   compressed sparse rows: ptr holds nobs + 1 offsets, row r stores
//          positions ptr[r] .. ptr[r + 1] - 1, idx is the zero-based column
//          of each value. Every stored value is active. The caller promises
//          that within a row the columns strictly increase and lie in
//          0 .. ncol - 1 (not checked).
//   encoded: rows assembled step by step from the nterms terms of `terms`
//          (see Term); x, ptr and idx are unused.
enum class Layout { dense, csc, csr, encoded };

// One term of an encoded design, read in place. Row r's entries from it:
//   numeric:     feature `feature` with value values[r], none when that
//                value is +0 or -0 (NaN is an entry)
//   categorical: codes[r] in 1 .. levels picks feature map[codes[r] - 1]
//                with value 1.0, or values[r] when values is not null (none
//                when that is +0 or -0); an NA code reads as the code
//                na_code (0: none), so that a factor's own codes, NA
//                included, are read in place; a code <= 0 or a map entry
//                < 0 gives no entry
//   tokens:      row r's tokens are codes[offsets[r] .. offsets[r + 1] - 1]
//                (offsets: nobs + 1 of them); each token picks its feature
//                as a categorical code does, with value 1.0
// A row's entries are its active features: taken over the terms in order,
// sorted by feature, and those naming the same feature summed in that order
// from the first value on (a sum of 0.0 stays active). The caller promises
// features in 0 .. ncol - 1 and codes in levels' range (not checked).
enum class TermKind { numeric, categorical, tokens };

struct Term {
    TermKind kind = TermKind::numeric;
    int32_t feature = 0;
    const double* values = nullptr;
    const int* codes = nullptr;
    const int* offsets = nullptr;
    const int* map = nullptr;
    int64_t levels = 0;
    int na_code = 0;  // categorical: the code an NA code (INT_MIN) reads as
};

// The code of row r of a categorical term, an NA read as its na_code.
inline int category_code(const Term& term, int64_t r) {
    const int c = term.codes[r];
    return c == INT_MIN ? term.na_code : c;
}

struct Design {
    Layout layout = Layout::dense;
    int64_t nobs = 0;  // rows
    int64_t ncol = 0;  // columns of the caller's matrix (encoded: its features)
    const double* x = nullptr;
    const int* ptr = nullptr;
    const int* idx = nullptr;
    const Term* terms = nullptr;
    int64_t nterms = 0;
};

// The model's features are the intercept, when there is one, then the
// columns of the design: nfeat = ncol + intercept, and column j is feature
// j + intercept. The intercept is feature 0 with value 1.0 in every row,
// active in every row, exactly as if the caller had put a column of ones in
// front of the matrix.
struct Examples {
    Design X;
    bool intercept = false;
    const double* y = nullptr;       // nobs labels, used as given
    const double* weight = nullptr;  // nobs row weights, or null: every row weighs 1
    // Threads that may build the row index and score the held-out set
    // (>= 1). Training itself is one sequential pass whatever this says,
    // and every result has the same bits for any count.
    int threads = 1;
};

// Feature ids are 32-bit inside the engine: nfeat must stay below 2^31.
inline int64_t feature_count(const Examples& ex) { return ex.X.ncol + (ex.intercept ? 1 : 0); }

// The model: nfeat doubles each, read and written in place.
//   nonfinite  null: train() counts the infinite and NaN weights of w
//              itself, a pass over all nfeat of them; or the caller's count
//              of them, read at the start and written back with the new
//              count when the call returns ok or stopped. A caller that
//              trains a few rows at a time on a wide model keeps the count
//              so that a call costs what its rows cost. Not checked.
struct State {
    double* w = nullptr;
    double* z = nullptr;
    double* sqgrad = nullptr;
    int64_t* nonfinite = nullptr;
};

// The progressive losses of a block of consecutive steps. A step whose
// probability equals its label exactly (p == y, the loss 0 * inf = NaN of
// the formula, 0 by the limit) is saturated: counted, adding nothing to
// loss and its weight to weight. A step whose loss is NaN otherwise (a NaN
// probability) is counted in nan and adds nothing either. Every other step
// adds weight * loss to loss (loss itself when the call has no weights)
// and its weight to weight. Steps of weight 0 add nothing but their count.
struct LossBlock {
    double loss = 0.0;
    double weight = 0.0;
    int64_t steps = 0;
    int64_t saturated = 0;
    int64_t nan = 0;
};

// Where the losses of a call go.
//   steps   null, or epochs * nobs doubles: step i's loss, the formula's
//           value as it stands, in steps[i]
//   blocks  null, or block_count(epochs, epochs_per_block) blocks (with
//           epochs_per_block >= 1), each written unless no_memory: block b
//           holds the steps of epochs b * epochs_per_block up to
//           (b + 1) * epochs_per_block - 1 (the last block may hold fewer)
struct LossRecord {
    double* steps = nullptr;
    LossBlock* blocks = nullptr;
    int64_t epochs_per_block = 1;
};

inline int64_t block_count(int64_t epochs, int64_t epochs_per_block) {
    return epochs <= 0 ? 0 : (epochs + epochs_per_block - 1) / epochs_per_block;
}

// Asked, between two steps, about every `interval` seconds of training,
// with the number of steps done so far; false stops training there.
struct Poll {
    bool (*ask)(void* context, int64_t steps_done) = nullptr;
    void* context = nullptr;
    double interval = 0.1;
};

enum class Status { ok, no_memory, stopped };

struct Outcome {
    Status status = Status::ok;
    int64_t steps = 0;         // steps run
    // The scratch memory the call takes (or wanted): an estimate of its
    // large buffers from the design's sizes, filled whatever the status.
    size_t scratch_bytes = 0;
};

// The model families (see families.h): the binary logistic one of the .C
// entry points and those beside it.
enum class Family { binomial, multinomial, gaussian, poisson };

// A held-out set scored while training, and early stopping on it.
// An evaluation scores every held-out row with the weights w as they stand
// (the bits of zendrel_predict on the same rows and weights: the BLAS
// product for dense rows, in blocks of block_rows rows behind a column of
// ones when the model has an intercept; predict_sparse otherwise) and
// computes their log loss and AUC with the arithmetic of R's
// eval_log_loss() and eval_auc() (see holdout_log_loss, holdout_auc).
// Evaluations come at the end of every epoch and, when every > 0, after
// steps every, 2 * every, ... of each epoch that fall before its end.
// With patience > 0, training stops once patience evaluations in a row
// have not lowered the best log loss so far (NaN never does), and the
// state, the non-finite count and the loss record are put back as they
// were at the best evaluation (none best: the state as training left it).
struct Holdout {
    Design X;                  // the held-out rows, ncol + intercept = nfeat
    const double* y = nullptr; // X.nobs labels in [0, 1]
    int64_t block_rows = 64;   // see above; >= 1
    int64_t every = 0;
    int64_t patience = 0;
    // Written: evaluation e (e < evaluations <= capacity) came after
    // at_step[e] steps of the call, with logloss[e] and auc[e] (NaN when
    // one class is absent; auc null: not computed, which spares a sort of
    // the scores at every evaluation). kept_steps: the steps of the call in
    // the state returned; stopped: early stopping ended training.
    int64_t capacity = 0;
    double* at_step = nullptr;
    double* logloss = nullptr;
    double* auc = nullptr;
    int64_t evaluations = 0;
    int64_t kept_steps = 0;
    bool stopped = false;
    // A family's held-out set (a training call of train_family()): scored
    // as R's family_link() and family_mean() score it, each class's link
    // with that class's weights plus the offset (null: none; X.nobs *
    // classes doubles, column-major), y the family's labels (class codes
    // for multinomial). Its figures, as R's family_metrics() computes
    // them, go to logloss[e] (the first, which early stopping lowers: log
    // loss, multiclass log loss, RMSE, mean Poisson deviance) and auc[e]
    // (the second: AUC, accuracy; NaN for gaussian and poisson). See
    // family_figures().
    bool by_family = false;
    Family family = Family::binomial;
    int64_t classes = 1;
    const double* offset = nullptr;
};

// The most evaluations that epochs passes over nobs rows can make.
inline int64_t evaluation_count(int64_t nobs, int64_t epochs, int64_t every) {
    if (nobs <= 0 || epochs <= 0) return 0;
    const int64_t per_epoch = every > 0 && every < nobs ? (nobs + every - 1) / every : 1;
    return epochs * per_epoch;
}

// The mean log loss of probabilities p for labels y, n of each, as R's
// -mean(y * log(q) + (1 - y) * log(1 - q)) with q = p clipped to
// [1e-15, 1 - 1e-15]: each term in double, their mean in long double the
// way R's mean() takes it (a sum, then a correcting second pass). NaN for
// n = 0 or a NaN probability.
double holdout_log_loss(const double* p, const double* y, int64_t n);

// The AUC of p for labels y (an event when y >= 0.5) by ranks, as R's
// eval_auc(): ranks from 1 with ties averaged and NaN probabilities ranked
// last in row order, as rank() gives them; the events' rank sum in long
// double, as sum() takes it. NaN when a class is absent. order: n int64
// of scratch.
double holdout_auc(const double* p, const double* y, int64_t n, int64_t* order);

// Runs epochs passes over the rows in stored order, one FTRL-Proximal step
// per row, on the model in `state`, with the arithmetic of the .C entry
// points bit for bit. Row r's gradient is multiplied by weight[r], when
// there are weights, before it is used; a row of weight 0 still has its
// lazy weights written and its loss scored, but z and sqgrad are left as
// they are. With a holdout, evaluates it and stops early as Holdout says;
// out.steps are then the steps run, holdout->kept_steps those kept.
//
// All scratch memory is taken before the first step: with no_memory
// nothing has been written (except when a sparse held-out set is scored:
// predict_sparse takes its own, and if that fails mid-way the call ends
// with no_memory and a partly trained state, which the caller throws
// away). With stopped (the poll said so) the state and the losses hold the
// steps run so far, which the caller throws away too.
Outcome train(const Examples& ex, State state, const Rates& rates, int64_t epochs,
              LossRecord& record, Poll poll, Holdout* holdout = nullptr);

// The scores of every row of a sparse design (csc, csr or encoded) under weights w
// of nfeat = ncol + intercept features: 0.0 plus value * w[feature] over
// the row's stored values in ascending feature order (the intercept, 1.0 *
// w[0], first); when w holds an infinite or NaN weight of a feature that
// the row does not store, the score is NaN, as in a full dense product.
// With `probability`, sigmoid of each score. Writes out[0 .. nobs - 1].
// Returns false, with out untouched, if scratch memory cannot be had.
// Unlike training, scoring takes every stored value as it stands: the caller
// promises indices in range and strictly increasing within each column (or
// row) of a csc (csr) design, and nothing is checked. `nonfinite`, when not
// null, is the caller's count of infinite and NaN weights in w, used instead
// of counting all of w (a few rows of a wide model then cost what they hold).
bool predict_sparse(const Design& X, bool intercept, const double* w, bool probability,
                    double* out, const int64_t* nonfinite = nullptr, int threads = 1);

// The scores predict_sparse gives a csr or csc design X under the final
// weights of the state (z, n = sqgrad: ncol + intercept of each, the lazy
// weight of final.h), bit for bit, with the weight computed only for the
// features X stores: a few rows of a wide model then cost what they hold
// instead of a weight for every feature. It holds only when every final
// weight is finite (predict_sparse then makes no row NaN for a weight the
// row does not store), which final_weights_finite() makes sure of in one
// read of z and n. Returns false, out untouched, for any other layout or
// a model whose weights may not all be finite: score those with
// predict_sparse and every weight.
bool predict_touched(const Design& X, bool intercept, const Rates& h, const double* z,
                     const double* n, bool probability, double* out);

// True when every final weight of the nfeat features of z and n is surely
// finite: z finite, n finite and >= 0, and the largest |z| over the least
// denominator the formula can compute ((beta + sqrt(0)) / alpha + lambda2,
// rounding being monotone) finite. False may still be a finite model.
bool final_weights_finite(const Rates& h, const double* z, const double* n, int64_t nfeat);

// The rows of an encoded design X as a compressed matrix of nobs rows and
// ncol columns, intercept left out (it is the model's, not the data's):
// every value that training would see, in the same bits. By rows (CSR) the
// major dimension is the rows and the index is the column; by_column (CSC)
// the other way round. Two passes, each taking and giving back its own
// scratch memory, so that the caller can allocate the result in between:
//   count_encoded  writes counts[m], the values of major slice m, for m in
//                  0 .. nobs - 1 (rows) or 0 .. ncol - 1 (by_column)
//   encode_rows    fills idx and x at the offsets ptr (major + 1 of them, the
//                  prefix sums of the counts, ptr[0] = 0); rows ascend within
//                  each column, columns within each row
// `threads` threads count and write parts of the rows side by side, with
// the same result for any number of them (by_column, a part's values of
// each column go after the earlier parts' values of it).
// Each returns false, having written nothing, if scratch memory cannot be had.
bool count_encoded(const Design& X, bool by_column, int* counts, int threads = 1);
bool encode_rows(const Design& X, bool by_column, const int* ptr, int* idx, double* x,
                 int threads = 1);

// The link scores of a dense matrix: out[r] = sum_j X[r + j * nobs] * w[j],
// the one BLAS dgemv_ call that lognet_predict makes, so the bits are
// lognet_predict's before its sigmoid. nobs <= 0 writes nothing; nfeat <= 0
// scores every row 0.0.
void dense_scores(const double* X, const double* w, double* out, int nobs, int nfeat);

// The link scores of a dense design X (column-major, nobs x ncol) under a
// model whose first weight is the intercept: the rows taken block_rows at a
// time (1 <= block_rows <= nobs), each block copied behind a column of ones
// into `block` and scored by dense_scores, so a row's score has the same
// bits whoever asks for it. `parts` threads (dense_block_parts) score whole
// blocks side by side, each in its own block_rows * (ncol + 1) doubles of
// `block`, so the scores are the same for any number of them.
void dense_block_scores(const Design& X, const double* w, int64_t block_rows, double* block,
                        double* out, int parts = 1);

// How many threads of `threads` dense_block_scores takes for nobs >= 1 rows
// of ncol columns in blocks of block_rows: no more than the blocks, and
// none for fewer than about 2^16 values.
int dense_block_parts(int64_t nobs, int64_t ncol, int64_t block_rows, int threads);

}  // namespace zendrel

#endif
