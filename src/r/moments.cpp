// The mean and standard deviation of a numeric column, accumulated chunk by
// chunk in the order of the rows, so that a column read in pieces (a
// stream's first pass) and read whole give the same bits. The running sums
// are long doubles kept, byte for byte, in a raw vector between calls.

#include <cmath>
#include <cstring>

#include "../zendrel.h"
#include "glue.h"

namespace {

// n, the shift K (the first finite value), sum (x - K), sum (x - K)^2,
// whether K is set, and whether an NA was seen.
struct Sums {
    long double n, shift, sum, sumsq, have_shift, na;
};

}  // namespace

extern "C" {

// acc is NULL (nothing seen yet) or the raw vector a previous call
// returned; values are doubles (NA and infinite values are left out of the
// sums; NA is noted). Returns list(acc, n, mean, sd, na): mean 0 without
// finite values, sd NA with fewer than two. Each value enters as
// d = x - K in long double; mean = K + sum d / n; the variance is
// (sum d^2 - (sum d)^2 / n) / (n - 1).
ZENDREL_EXPORT SEXP zendrel_moments(SEXP values, SEXP acc) {
    if (TYPEOF(values) != REALSXP) Rf_error("zendrel_moments: `values` must be doubles");
    Sums s{0, 0, 0, 0, 0, 0};
    if (acc != R_NilValue) {
        if (TYPEOF(acc) != RAWSXP || XLENGTH(acc) != static_cast<R_xlen_t>(sizeof(Sums)))
            Rf_error("zendrel_moments: `acc` must be what an earlier call returned");
        std::memcpy(&s, RAW(acc), sizeof(Sums));
    }
    const double* v = REAL(values);
    const R_xlen_t len = XLENGTH(values);
    for (R_xlen_t i = 0; i < len; ++i) {
        const double x = v[i];
        if (std::isnan(x)) {
            s.na = 1;
            continue;
        }
        if (std::isinf(x)) continue;
        if (s.have_shift == 0) {
            s.shift = x;
            s.have_shift = 1;
        }
        const long double d = static_cast<long double>(x) - s.shift;
        s.n += 1;
        s.sum += d;
        s.sumsq += d * d;
    }
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP names = Rf_allocVector(STRSXP, 5);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"acc", "n", "mean", "sd", "na"};
    for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    SEXP out = Rf_allocVector(RAWSXP, sizeof(Sums));
    SET_VECTOR_ELT(res, 0, out);
    std::memcpy(RAW(out), &s, sizeof(Sums));
    double mean = 0, sd = NA_REAL;
    if (s.n > 0) mean = static_cast<double>(s.shift + s.sum / s.n);
    if (s.n > 1) {
        long double var = (s.sumsq - s.sum * s.sum / s.n) / (s.n - 1);
        if (var < 0) var = 0;
        sd = static_cast<double>(std::sqrt(var));
    }
    SET_VECTOR_ELT(res, 1, Rf_ScalarReal(static_cast<double>(s.n)));
    SET_VECTOR_ELT(res, 2, Rf_ScalarReal(mean));
    SET_VECTOR_ELT(res, 3, Rf_ScalarReal(sd));
    SET_VECTOR_ELT(res, 4, Rf_ScalarLogical(s.na != 0));
    UNPROTECT(1);
    return res;
}

}  // extern "C"
