// The readers of the data a call hands the library: a matrix or an
// encoded design read in place as the core's Design, and the soundness
// checks the R layer asks before it hands one over.

#ifndef ZENDREL_R_READ_H
#define ZENDREL_R_READ_H

#include <cstddef>
#include <cstdint>

#include "../train.h"
#include "glue.h"

namespace zendrel {
namespace glue {

// What is wrong with an encoded design, written into msg; or null. Reads
// only: allocates nothing, so a call can raise its error before it holds
// anything.
const char* check_encoded(SEXP x, char* msg, size_t size);

// The matrix behind x (a layout code below kEntries), read in place. The
// R layer has checked a matrix's class, slots and values; an encoded
// design is checked here, since a wrong feature id or code would reach
// past the model or the map: `entry` names the caller in the error. *hold
// receives the R object the design points into besides x (the terms of an
// encoded design; R_NilValue for the others), unprotected: the caller
// protects it before it allocates anything.
Design read_design(SEXP x, int layout, const char* entry, SEXP* hold);

// Whether compressed offsets ptr[0 .. major] and indices ix[0 .. stored - 1]
// are sound: offsets that never decrease, indices in 0 .. minor - 1,
// strictly increasing within each major slice.
bool compressed_sound(const int* ptr, const int* ix, int64_t major, int64_t minor,
                      int64_t stored);

// Whether ptr[0 .. major] never decreases.
bool nondecreasing(const int* ptr, int64_t major);

// Slices skipped at once where the offsets say they are all empty.
constexpr int64_t kEmptyRun = 64;

// What is wrong with the slots of a dgCMatrix (csr false) or a dgRMatrix
// (csr true) as the engine reads them, written into msg; or null, and then
// *nonfinite is the 0-based position of the first value that is NA, NaN
// or infinite, or -1. Reads only.
const char* check_compressed(SEXP x, bool csr, char* msg, size_t size, int64_t* nonfinite);

// What values may hold: a row's numbers are finite; weights finite and
// >= 0; labels finite and in [0, 1].
enum class Values { row = 0, weights = 1, labels = 2 };

// What is wrong with values: nothing, a value that is NA, NaN or
// infinite, or (all being finite) a value outside what they may hold.
enum class Fault { none = 0, not_finite = 1, outside = 2 };

struct Finding {
    Fault fault;
    int64_t at;  // the 0-based position of the first faulty value
};

// Reads the values of v (doubles, integers or logicals; with `codes`, a
// factor's codes, read as code - 1) and checks them as `kind` says: the
// first non-finite value if any, else the first outside. When all is well
// and out is not null, writes them as doubles to out[0 .. length - 1].
// Allocates nothing.
Finding read_values(SEXP v, Values kind, double* out, bool codes);

// Checks class codes of a model of `classes` classes (multinomial labels,
// as R's check_family_y() makes them from the classes): each a whole
// number 0 .. classes - 1. The first that is not, if any (NA and NaN among
// them: the engine indexes the class's probability by the code).
Finding read_class_codes(const double* y, int64_t n, int64_t classes);

}  // namespace glue
}  // namespace zendrel

#endif
