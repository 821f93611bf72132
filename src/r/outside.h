// Vectors whose elements live outside R's heap (see outside.cpp).

#ifndef ZENDREL_R_OUTSIDE_H
#define ZENDREL_R_OUTSIDE_H

#include "glue.h"

namespace zendrel {
namespace glue {

// A vector of n ints (INTSXP) or doubles (REALSXP) outside R's heap, its
// elements unset, unprotected; or R_NilValue when the memory cannot be had.
SEXP outside_vector(SEXPTYPE type, R_xlen_t n);

}  // namespace glue
}  // namespace zendrel

#endif
