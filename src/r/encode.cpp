// The encoder's entry points (R/encode.R): an encoded design as a matrix,
// its unseen rows, its numeric columns read, and feature hashes.

#include <cmath>
#include <cstring>

#include "../encode.h"
#include "../hash.h"
#include "../train.h"
#include "../zendrel.h"
#include "glue.h"
#include "outside.h"
#include "read.h"

using namespace zendrel::glue;

extern "C" {

// The rows of an encoded design as a compressed matrix, every value that
// training on it would see (the intercept is the model's and is left out).
//   x    an encoded design: list(nobs, ncol, terms), nobs rows of ncol
//        features (both whole doubles), terms a list of
//          list(kind = "numeric", feature = <0-based integer>, values = <nobs doubles>)
//          list(kind = "categorical", codes = <nobs integers, 1-based level, 0 or NA
//               for none>, map = <integer feature of each level, -1 for none>,
//               values = NULL or <nobs doubles>, na = NULL or <the level an NA
//               code reads as, 0 for none>)
//          list(kind = "tokens", offsets = <nobs + 1 integers from 0>,
//               codes = <integer level of each token>, map = <as above>)
//        checked here: an R error says what is wrong
//   csc  FALSE: by rows (dgRMatrix slots: p has nobs + 1 row offsets, idx the
//        0-based column of each value); TRUE: by columns (dgCMatrix slots:
//        p has ncol + 1 column offsets, idx the 0-based row)
// Returns list(p, idx, x, nrow, ncol), idx and x vectors outside R's heap
// (see outside_vector), or NULL when memory could not be had. More than
// 2^31 - 1 values is an R error.
ZENDREL_EXPORT SEXP zendrel_encode(SEXP x, SEXP csc) {
    SEXP hold;
    const zendrel::Design d = read_design(x, kEncoded, "zendrel_encode", &hold);
    PROTECT(hold);
    const bool by_column = Rf_asLogical(csc) == TRUE;
    const int64_t major = by_column ? d.ncol : d.nobs;
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP names = Rf_allocVector(STRSXP, 5);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"p", "idx", "x", "nrow", "ncol"};
    for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    SEXP p = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(major + 1));
    SET_VECTOR_ELT(res, 0, p);
    SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(static_cast<int>(d.nobs)));
    SET_VECTOR_ELT(res, 4, Rf_ScalarInteger(static_cast<int>(d.ncol)));
    int* ptr = INTEGER(p);
    const int threads = call_threads();
    if (!zendrel::count_encoded(d, by_column, ptr + 1, threads)) {
        UNPROTECT(2);
        return R_NilValue;
    }
    ptr[0] = 0;
    int64_t total = 0;
    for (int64_t m = 1; m <= major; ++m) {
        total += ptr[m];
        if (total > 2147483647) {
            Rf_error("zendrel_encode: the rows hold more than 2^31 - 1 values");
        }
        ptr[m] = static_cast<int>(total);
    }
    // Outside R's heap: see outside_vector.
    SEXP val = outside_vector(REALSXP, static_cast<R_xlen_t>(total));
    SET_VECTOR_ELT(res, 2, val);
    SEXP idx = outside_vector(INTSXP, static_cast<R_xlen_t>(total));
    SET_VECTOR_ELT(res, 1, idx);
    if (val == R_NilValue || idx == R_NilValue) {
        UNPROTECT(2);
        return R_NilValue;
    }
    const bool ok = zendrel::encode_rows(d, by_column, ptr, INTEGER(idx), REAL(val), threads);
    UNPROTECT(2);
    return ok ? res : R_NilValue;
}

// The number of rows of an encoded design (as zendrel_encode takes it) in
// which some categorical code or token above 0 has no feature (its map
// entry is -1): the rows with levels the dictionary lacks. A double, or
// NULL when memory ran out.
ZENDREL_EXPORT SEXP zendrel_unseen_rows(SEXP x) {
    SEXP hold;
    const zendrel::Design d = read_design(x, kEncoded, "zendrel_unseen_rows", &hold);
    PROTECT(hold);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 1));
    const int64_t rows = zendrel::count_unseen_rows(d);
    UNPROTECT(2);
    if (rows < 0) return R_NilValue;
    REAL(out)[0] = static_cast<double>(rows);
    return out;
}

// A numeric column as its terms read it: each value divided by scale, an
// NA or NaN read as 0 and its row marked.
//   values  doubles
//   scale   one double, the divisor
// Returns list(values, na, first_na, first_inf): the values read (`values`
// itself when none is NA and scale is 1, else a new vector with values'
// attributes), NULL or the 0/1 integer indicator of the NA rows, and the
// 1-based rows of the first NA and of the first infinite value (0: none).
// With an infinite value the values are returned unread.
ZENDREL_EXPORT SEXP zendrel_read_numeric(SEXP values, SEXP scale) {
    if (TYPEOF(values) != REALSXP || TYPEOF(scale) != REALSXP || XLENGTH(scale) != 1)
        Rf_error("zendrel_read_numeric: `values` and `scale` must be doubles");
    const R_xlen_t n = XLENGTH(values);
    if (n > 2147483646) Rf_error("zendrel_read_numeric: `values` is too long");
    const double s = REAL(scale)[0];
    const double* v = REAL(values);
    R_xlen_t first_na = 0, first_inf = 0, nas = 0;
    for (R_xlen_t r = 0; r < n; ++r) {
        const bool na = std::isnan(v[r]);
        nas += na;
        if (na && first_na == 0) first_na = r + 1;
        if (std::isinf(v[r]) && first_inf == 0) first_inf = r + 1;
    }
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP fields = Rf_allocVector(STRSXP, 4);
    Rf_setAttrib(res, R_NamesSymbol, fields);
    const char* names[] = {"values", "na", "first_na", "first_inf"};
    for (int k = 0; k < 4; ++k) SET_STRING_ELT(fields, k, Rf_mkChar(names[k]));
    SET_VECTOR_ELT(res, 2, Rf_ScalarInteger(static_cast<int>(first_na)));
    SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(static_cast<int>(first_inf)));
    SET_VECTOR_ELT(res, 0, values);
    if (first_inf || (nas == 0 && s == 1)) {
        UNPROTECT(1);
        return res;
    }
    SEXP out = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(res, 0, out);
    DUPLICATE_ATTRIB(out, values);
    double* o = REAL(out);
    // As R reads it: NA set to 0, then every value divided unless scale is 1.
    for (R_xlen_t r = 0; r < n; ++r) o[r] = std::isnan(v[r]) ? 0.0 : v[r];
    if (s != 1)
        for (R_xlen_t r = 0; r < n; ++r) o[r] = o[r] / s;
    if (nas) {
        SEXP na = Rf_allocVector(INTSXP, n);
        SET_VECTOR_ELT(res, 1, na);
        int* a = INTEGER(na);
        for (R_xlen_t r = 0; r < n; ++r) a[r] = std::isnan(v[r]);
    }
    UNPROTECT(1);
    return res;
}

// Whether the integer vector x (a factor's codes, read in place whatever
// its class) holds NA: TRUE or FALSE. R's anyNA() of a factor goes through
// is.na(), a logical vector as long as the factor.
ZENDREL_EXPORT SEXP zendrel_has_na(SEXP x) {
    if (TYPEOF(x) != INTSXP) Rf_error("zendrel_has_na: `x` must be integers");
    const int* v = INTEGER(x);
    const R_xlen_t n = XLENGTH(x);
    R_xlen_t r = 0;
    while (r < n && v[r] != NA_INTEGER) ++r;
    return Rf_ScalarLogical(r < n);
}

// Feature hashes of strings: MurmurHash3 x86_32 under seed 0x5A3D1E2F of
// each string's UTF-8 bytes (see hash.h).
//   strings  a character vector without NA
//   bits     1 .. 30: the 0-based bucket of each string among 2^bits, as
//            integers; 32: the whole hash, as doubles (for tests)
// Anything else is an R error.
ZENDREL_EXPORT SEXP zendrel_hash(SEXP strings, SEXP bits) {
    if (TYPEOF(strings) != STRSXP) Rf_error("zendrel_hash: `strings` must be a character vector");
    const int b = Rf_asInteger(bits);
    if (b == NA_INTEGER || ((b < 1 || b > 30) && b != 32))
        Rf_error("zendrel_hash: `bits` must be a whole number in 1 .. 30 (or 32)");
    const R_xlen_t n = XLENGTH(strings);
    for (R_xlen_t k = 0; k < n; ++k)
        if (STRING_ELT(strings, k) == NA_STRING)
            Rf_error("zendrel_hash: `strings` must not hold NA; element %lld does",
                     static_cast<long long>(k + 1));
    const bool whole = b == 32;
    SEXP out = PROTECT(Rf_allocVector(whole ? REALSXP : INTSXP, n));
    for (R_xlen_t k = 0; k < n; ++k) {
        // Translation may take R memory for each string: give it back each time.
        const void* vmax = vmaxget();
        const char* s = Rf_translateCharUTF8(STRING_ELT(strings, k));
        const uint32_t h = zendrel::feature_hash(s, std::strlen(s));
        vmaxset(vmax);
        if (whole)
            REAL(out)[k] = static_cast<double>(h);
        else
            INTEGER(out)[k] = static_cast<int>(zendrel::bucket(h, b));
    }
    UNPROTECT(1);
    return out;
}

}  // extern "C"
