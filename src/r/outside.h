// Vectors whose elements live outside R's heap (see outside.cpp).

#ifndef ZENDREL_R_OUTSIDE_H
#define ZENDREL_R_OUTSIDE_H

#include "glue.h"

namespace zendrel {
namespace glue {

// A vector of n ints (INTSXP) or doubles (REALSXP) outside R's heap, its
// elements unset, unprotected; or R_NilValue when the memory cannot be had.
// Making one may first run a full collection of R's heap (see
// outside.cpp), as any allocation may run one.
SEXP outside_vector(SEXPTYPE type, R_xlen_t n);

// A copy of the doubles `from`, unprotected: outside R's heap when it has
// kOutsideModel or more of them (a model's vector, which training copies
// each call: 24 MB of ordinary vectors a call at 2^20 features set off a
// collection of R's heap every call or two, each costing more than the
// training of a few rows), in R's heap otherwise or when that memory
// cannot be had.
// Read once, for the caller: *nonfinite counts the infinite and NaN
// values copied, *nans the NaN among them.
constexpr R_xlen_t kOutsideModel = R_xlen_t{1} << 17;
SEXP copy_model_vector(SEXP from, int64_t* nonfinite, int64_t* nans);

}  // namespace glue
}  // namespace zendrel

#endif
