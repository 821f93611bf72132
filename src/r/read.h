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

// The matrix behind x (a layout code below kEntries), read in place, with
// one object left protected (the terms of an encoded design, R_NilValue
// for the others). The R layer has checked a matrix's class, slots and
// values; an encoded design is checked here, since a wrong feature id or
// code would reach past the model or the map: `entry` names the caller in
// the error.
Design read_design(SEXP x, int layout, const char* entry);

// Whether compressed offsets ptr[0 .. major] and indices ix[0 .. stored - 1]
// are sound: offsets that never decrease, indices in 0 .. minor - 1,
// strictly increasing within each major slice.
bool compressed_sound(const int* ptr, const int* ix, int64_t major, int64_t minor,
                      int64_t stored);

}  // namespace glue
}  // namespace zendrel

#endif
