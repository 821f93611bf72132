// The glue between R and the library: the .Call entry points under src/r/
// read R's vectors where they lie, forward them to the core below (which
// knows nothing of R) and return fresh R vectors. These are the only files
// of the library that include R's headers; this one holds what they share.
//
// An R error is a long jump. So every R object a call returns is allocated
// and protected before the engine runs, the engine takes its scratch memory
// and gives it back within the call, and the only R code that runs while
// it holds memory (the interrupt check and the progress report) runs inside
// R_ToplevelExec, which stops any long jump there. Nothing with a
// destructor lives in these functions.

#ifndef ZENDREL_R_GLUE_H
#define ZENDREL_R_GLUE_H

#include <cstddef>
#include <cstdint>

#include <R.h>
#include <Rinternals.h>

namespace zendrel {

struct LossBlock;

namespace glue {

// Layout codes, as R/native.R passes them; kEntries is one row given by
// its entries (from a numeric vector): list(j = 0-based integer columns,
// strictly increasing, x = doubles), which only the learner takes.
constexpr int kDense = 0, kCsc = 1, kCsr = 2, kEncoded = 3, kEntries = 4;

// The element of list x named `name`, or R_NilValue.
SEXP element(SEXP x, const char* name);

// A count held as a double (or an integer) scalar, or -1 when it is not a
// whole number in 0 .. most.
int64_t count_in(SEXP v, double most);

// No class and no dim: what the R layer's checks ask of a plain vector.
bool plain(SEXP v);
bool plain_doubles(SEXP v, int64_t n);
bool single_flag(SEXP v);

// The threads a call may use (row index, prediction, held-out scoring, the
// encoder): the option zendrel.threads, which native.R sets to the call's
// `threads` for the length of the call (1 when it is unset or not a whole
// number in 1 .. 64). The same bits for any number; training itself is one
// sequential pass.
int call_threads();

// The parts a read-only pass over n items takes of call_threads(): one for
// fewer than 2^20 items (the option is not even looked up then).
int pass_parts(int64_t n);

// A fresh double vector: a copy of `from`, or n zeros. Unprotected.
SEXP copy_doubles(SEXP from);
SEXP zero_doubles(int64_t n);

// Whether v is a double vector whose memory may be written through REAL():
// not ALTREP (a wrapper or a mapped file), so a model trained in place
// writes the vector itself.
bool owned_doubles(SEXP v);

// The model of a training call's result (elements 1, 2, 3 of res: w, z,
// sqgrad) before training: n zeros when w is NULL, else copies of w, z and
// sqgrad, or (into) w, z and sqgrad themselves, to be trained in place.
void set_model(SEXP res, SEXP w, SEXP z, SEXP sqgrad, int64_t n, bool into);

// Columns of the block table a training call returns to R: steps, weight,
// loss, saturated, nan.
constexpr int kBlockColumns = 5;

// The engine's nblocks block records into table, column-major nblocks x
// kBlockColumns.
void write_block_table(const LossBlock* store, int64_t nblocks, double* table);

}  // namespace glue
}  // namespace zendrel

#endif
