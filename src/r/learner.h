// The live learner (R/learner.R): a model trained and scored a few rows at
// a time in place. A learner is an R environment holding its own model
// vectors, counts and loss log; its entry points read them from it by
// name and write them where they lie, so that a call costs what its rows
// cost rather than three fresh copies of the model.

#ifndef ZENDREL_R_LEARNER_H
#define ZENDREL_R_LEARNER_H

#include <cstdint>

#include "../train.h"
#include "glue.h"

namespace zendrel {
namespace glue {

// Columns of the learner's loss log, one row per training call: rows,
// weight, loss, saturated, nan, and the hashing counts of an encoded call
// (names, buckets; NA when the call had none).
constexpr int kLogColumns = 7;

// A learner's fields, read by name from its environment.
struct Fields {
    SEXP base, w, z, sqgrad, counts, log, steplog, hyper, index;
    bool intercept;
    int64_t ncol;  // the columns of its rows: its features less the intercept
};

// The design of x for a model of ncol columns, read as read_design reads
// it (*hold as there). A row of entries is checked here (its columns index
// the model); ptr, two ints of the caller's, holds its offsets.
Design learner_design(SEXP x, int layout, int64_t ncol, int* ptr, const char* entry,
                      SEXP* hold);

// Whether the learner holds all that check_learner() in R/learner.R asks
// of it, and the settings the trainer reads; fills f if so. Reads only.
bool read_fields(SEXP learner, Fields& f);

// The rows x of a learner call, read for its quick path: a dgCMatrix, a
// dgRMatrix or a dgTMatrix whose columns line up with the features, a
// plain numeric, integer or logical vector (named by features or one value
// per column), or when `prepared` the entries R/learner.R made of a data
// frame's row. *hold receives the R object the design points into besides
// x (or R_NilValue), unprotected: the caller protects it before it
// allocates. False for rows the R layer's checked path must take: other
// forms, and anything it would refuse.
bool read_rows(SEXP x, bool prepared, const Fields& f, int* ptr, Design& d, SEXP* hold);

// Labels as check_y() passes them for a learner of numeric labels
// (levels R_NilValue) or of factor labels, written as doubles to out;
// false for anything it would refuse or read otherwise.
bool read_labels(SEXP y, SEXP levels, int64_t nobs, double* out);

// Weights as check_weights() passes them, written as doubles to out.
bool read_weights(SEXP weights, int64_t nobs, double* out);

// The position of name s in the feature index (table, mask) of
// `features`, or -1 (see names.cpp).
int32_t indexed_position(const int32_t* table, uint64_t mask, SEXP features, SEXP s);

}  // namespace glue
}  // namespace zendrel

#endif
