// The services the library takes from the process that loads it. Declared
// here rather than through R's or a BLAS's headers so that both builds see
// exactly the same prototypes: R's shared library supplies Rprintf (the
// C++ tests link a recording stand-in instead), and the BLAS supplies dgemv_.

#ifndef ZENDREL_HOST_H
#define ZENDREL_HOST_H

#include <climits>
#include <limits>

static_assert(sizeof(int) == 4 && INT_MAX == 2147483647, "R's integers are 32-bit");
static_assert(std::numeric_limits<double>::is_iec559, "model arithmetic is IEEE 754 double");

extern "C" {

void Rprintf(const char* format, ...);

// The standard Fortran BLAS matrix-vector product y := alpha*op(A)*x + beta*y,
// called with its eleven arguments and no hidden string-length argument.
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* x, const int* incx,
            const double* beta, double* y, const int* incy);
}

#endif
