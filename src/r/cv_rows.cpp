// Cross-validation's plain rows (see cv_rows() in R/cv.R): each fold's
// rows taken from a sparse matrix's compressed rows in a worker, in one pass
// instead of R's several vector passes (about 0.03 s a fold on 40,000 rows
// of 41 values, now a few ms).

#include <cstdint>

#include "../zendrel.h"
#include "glue.h"

namespace {

// Whether p is n + 1 nondecreasing offsets from 0 to `total`.
bool offsets_ok(const int* p, int64_t n, int64_t total) {
    if (p[0] != 0 || p[n] != total) return false;
    for (int64_t r = 0; r < n; ++r)
        if (p[r + 1] < p[r]) return false;
    return true;
}

SEXP rows_list(SEXP p, SEXP j, SEXP x) {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(res, 0, p);
    SET_VECTOR_ELT(res, 1, j);
    SET_VECTOR_ELT(res, 2, x);
    SEXP names = Rf_allocVector(STRSXP, 3);
    Rf_setAttrib(res, R_NamesSymbol, names);
    const char* fields[] = {"p", "j", "x"};
    for (int k = 0; k < 3; ++k) SET_STRING_ELT(names, k, Rf_mkChar(fields[k]));
    UNPROTECT(1);
    return res;
}

}  // namespace

extern "C" {

// The rows `keep` (a logical vector, one per row; NA counts as FALSE) of
// compressed rows p, j, x as a dgRMatrix holds them (x of length 0 for
// none). Returns list(p, j, x) of the kept rows, in their order.
ZENDREL_EXPORT SEXP zendrel_cv_take_rows(SEXP p, SEXP j, SEXP x, SEXP keep) {
    if (TYPEOF(p) != INTSXP || TYPEOF(j) != INTSXP || TYPEOF(x) != REALSXP ||
        TYPEOF(keep) != LGLSXP || XLENGTH(p) != XLENGTH(keep) + 1 ||
        (XLENGTH(x) != 0 && XLENGTH(x) != XLENGTH(j)))
        Rf_error("zendrel_cv_take_rows: arguments of wrong types or lengths");
    const int64_t n = XLENGTH(keep);
    const int* rp = INTEGER(p);
    const int* kept = LOGICAL(keep);
    if (!offsets_ok(rp, n, XLENGTH(j))) Rf_error("zendrel_cv_take_rows: row offsets out of order");
    int64_t rows = 0, nnz = 0;
    for (int64_t r = 0; r < n; ++r) {
        if (kept[r] == TRUE) {
            ++rows;
            nnz += rp[r + 1] - rp[r];
        }
    }
    const bool values = XLENGTH(x) != 0;
    SEXP out_p = PROTECT(Rf_allocVector(INTSXP, rows + 1));
    SEXP out_j = PROTECT(Rf_allocVector(INTSXP, nnz));
    SEXP out_x = PROTECT(Rf_allocVector(REALSXP, values ? nnz : 0));
    int* op = INTEGER(out_p);
    int* oj = INTEGER(out_j);
    const int* ij = INTEGER(j);
    const double* from = REAL(x);
    double* to = REAL(out_x);
    int64_t row = 0, at = 0;
    op[0] = 0;
    for (int64_t r = 0; r < n; ++r) {
        if (kept[r] != TRUE) continue;
        for (int64_t k = rp[r]; k < rp[r + 1]; ++k, ++at) {
            oj[at] = ij[k];
            if (values) to[at] = from[k];
        }
        op[++row] = static_cast<int>(at);
    }
    SEXP res = rows_list(out_p, out_j, out_x);
    UNPROTECT(3);
    return res;
}

}  // extern "C"
