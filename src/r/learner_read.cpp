// The learner's quick path: its fields, rows, labels and weights read and
// checked as the R layer's checks would check them, so that a call of a
// few rows need not go through them.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "glue.h"
#include "learner.h"
#include "read.h"

namespace zendrel {
namespace glue {

namespace {

SEXP field(SEXP learner, const char* name) { return Rf_findVarInFrame(learner, Rf_install(name)); }

}  // namespace

bool read_fields(SEXP learner, Fields& f) {
    if (TYPEOF(learner) != ENVSXP || !Rf_inherits(learner, "zendrel_learner")) return false;
    f.base = field(learner, "base");
    if (TYPEOF(f.base) != VECSXP) return false;
    const SEXP nfeat = element(f.base, "nfeat");
    const SEXP icpt = element(f.base, "intercept");
    const SEXP own = field(learner, "intercept");
    const int64_t ncol = count_in(nfeat, 2147483646.0);
    if (ncol < 0 || !plain(nfeat) || !single_flag(icpt) || !single_flag(own) ||
        LOGICAL(own)[0] != LOGICAL(icpt)[0])
        return false;
    f.intercept = LOGICAL(icpt)[0] == TRUE;
    f.ncol = ncol;
    const int64_t n = ncol + (f.intercept ? 1 : 0);
    f.w = field(learner, "w");
    f.z = field(learner, "z");
    f.sqgrad = field(learner, "sqgrad");
    f.counts = field(learner, "counts");
    f.log = field(learner, "log");
    f.steplog = field(learner, "steplog");
    f.hyper = field(learner, "hyper");
    f.index = field(learner, "index");
    if (!plain_doubles(f.w, n) || !plain_doubles(f.z, n) || !plain_doubles(f.sqgrad, n) ||
        !plain_doubles(f.counts, 4) || TYPEOF(f.log) != REALSXP ||
        (f.steplog != R_NilValue && TYPEOF(f.steplog) != REALSXP) ||
        TYPEOF(f.hyper) != REALSXP || XLENGTH(f.hyper) != 4)
        return false;
    const SEXP dim = Rf_getAttrib(f.log, R_DimSymbol);
    return TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2 && INTEGER(dim)[1] == kLogColumns;
}

namespace {

// The rows of a dgRMatrix of ncol columns without column names, in the
// form check_x() and match_features() would pass on, checked as they and
// the library check it: sound slots and finite values. False for anything
// else (a dgRMatrix with column names is matched by name in R).
bool read_csr(SEXP x, int64_t ncol, zendrel::Design& d) {
    if (!Rf_isS4(x)) return false;
    const SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
    if (TYPEOF(cls) != STRSXP || XLENGTH(cls) < 1 ||
        std::strcmp(CHAR(STRING_ELT(cls, 0)), "dgRMatrix") != 0)
        return false;
    const SEXP dim = Rf_getAttrib(x, Rf_install("Dim"));
    const SEXP p = Rf_getAttrib(x, Rf_install("p"));
    const SEXP j = Rf_getAttrib(x, Rf_install("j"));
    const SEXP v = Rf_getAttrib(x, Rf_install("x"));
    const SEXP names = Rf_getAttrib(x, Rf_install("Dimnames"));
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 1 ||
        INTEGER(dim)[1] != ncol || TYPEOF(p) != INTSXP || TYPEOF(j) != INTSXP ||
        TYPEOF(v) != REALSXP || XLENGTH(j) != XLENGTH(v) || TYPEOF(names) != VECSXP ||
        XLENGTH(names) != 2 || VECTOR_ELT(names, 1) != R_NilValue)
        return false;
    const int64_t nrow = INTEGER(dim)[0];
    const SEXP rows = VECTOR_ELT(names, 0);
    if (rows != R_NilValue && (TYPEOF(rows) != STRSXP || XLENGTH(rows) != nrow)) return false;
    const int64_t stored = XLENGTH(j);
    if (XLENGTH(p) != nrow + 1 || INTEGER(p)[0] != 0 || INTEGER(p)[nrow] != stored ||
        !compressed_sound(INTEGER(p), INTEGER(j), nrow, ncol, stored))
        return false;
    const double* val = REAL(v);
    int64_t bad = 0;
    for (int64_t k = 0; k < stored; ++k) bad += !std::isfinite(val[k]);
    if (bad) return false;
    d.layout = zendrel::Layout::csr;
    d.nobs = nrow;
    d.ncol = ncol;
    d.x = val;
    d.ptr = INTEGER(p);
    d.idx = INTEGER(j);
    return true;
}

// A plain double vector as one row, as vector_row() in R/learner.R makes
// it: its non-zero values, unnamed one per column in order, or named by
// features (through the learner's index) in the order of the features.
// The row's columns and values are written into a list it returns
// protected (R_NilValue, unprotected, for anything it does not cover: a
// name the index cannot place, names repeated, values not finite, no
// index yet); ptr is the caller's two offsets.
SEXP read_vector(SEXP x, const Fields& f, int* ptr, zendrel::Design& d) {
    if (TYPEOF(x) != REALSXP || !plain(x)) return R_NilValue;
    const R_xlen_t k = XLENGTH(x);
    const double* v = REAL(x);
    int64_t bad = 0, active = 0;
    for (R_xlen_t a = 0; a < k; ++a) {
        bad += !std::isfinite(v[a]);
        active += v[a] != 0.0;
    }
    if (bad) return R_NilValue;
    const SEXP names = k ? Rf_getAttrib(x, R_NamesSymbol) : R_NilValue;
    if (names == R_NilValue && k && k != f.ncol) return R_NilValue;
    const int32_t* table = nullptr;
    uint64_t mask = 0;
    SEXP features = R_NilValue;
    if (names != R_NilValue) {
        features = element(f.base, "features");
        if (TYPEOF(f.index) != EXTPTRSXP || TYPEOF(features) != STRSXP) return R_NilValue;
        table = static_cast<const int32_t*>(R_ExternalPtrAddr(f.index));
        const SEXP tag = R_ExternalPtrTag(f.index);
        if (!table || TYPEOF(tag) != REALSXP || XLENGTH(tag) != 1) return R_NilValue;
        mask = static_cast<uint64_t>(REAL(tag)[0]) - 1;
    }
    // Sorting keys (the feature above the value's place) when named.
    const SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, active));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, active));
    SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, names == R_NilValue ? 0 : k));
    int* col = INTEGER(VECTOR_ELT(out, 0));
    double* val = REAL(VECTOR_ELT(out, 1));
    if (names == R_NilValue) {
        int64_t n = 0;
        for (R_xlen_t a = 0; a < k; ++a) {
            if (v[a] == 0.0) continue;
            col[n] = static_cast<int>(a);
            val[n++] = v[a];
        }
    } else {
        auto* keys = reinterpret_cast<uint64_t*>(REAL(VECTOR_ELT(out, 2)));
        static_assert(sizeof(uint64_t) == sizeof(double), "keys live in a double vector");
        for (R_xlen_t a = 0; a < k; ++a) {
            const int32_t pos = indexed_position(table, mask, features, STRING_ELT(names, a));
            if (pos < 0) {
                UNPROTECT(1);
                return R_NilValue;
            }
            keys[a] = (uint64_t{static_cast<uint32_t>(pos)} << 32) | static_cast<uint64_t>(a);
        }
        std::sort(keys, keys + k);
        int64_t n = 0;
        for (R_xlen_t a = 0; a < k; ++a) {
            const uint32_t pos = static_cast<uint32_t>(keys[a] >> 32);
            // Features are distinct, so a repeated position is a repeated name.
            if (a > 0 && pos == static_cast<uint32_t>(keys[a - 1] >> 32)) {
                UNPROTECT(1);
                return R_NilValue;
            }
            const double value = v[keys[a] & 0xffffffffu];
            if (value == 0.0) continue;
            col[n] = static_cast<int>(pos);
            val[n++] = value;
        }
    }
    ptr[0] = 0;
    ptr[1] = static_cast<int>(active);
    d.layout = zendrel::Layout::csr;
    d.nobs = 1;
    d.ncol = f.ncol;
    d.x = val;
    d.ptr = ptr;
    d.idx = col;
    return out;
}

}  // namespace

bool read_rows(SEXP x, bool prepared, const Fields& f, int* ptr, zendrel::Design& d) {
    if (prepared) {
        d = learner_design(x, kEntries, f.ncol, ptr, "zendrel_learner_step");
        return true;
    }
    if (read_csr(x, f.ncol, d)) {
        PROTECT(R_NilValue);
        return true;
    }
    return read_vector(x, f, ptr, d) != R_NilValue;
}

bool read_labels(SEXP y, SEXP levels, int64_t nobs, double* out) {
    if ((TYPEOF(y) != REALSXP && TYPEOF(y) != INTSXP && TYPEOF(y) != LGLSXP) ||
        XLENGTH(y) != nobs || Rf_getAttrib(y, R_DimSymbol) != R_NilValue) return false;
    if (levels != R_NilValue) {
        if (TYPEOF(levels) != STRSXP || XLENGTH(levels) != 2 || TYPEOF(y) != INTSXP ||
            !Rf_inherits(y, "factor"))
            return false;
        const SEXP own = Rf_getAttrib(y, R_LevelsSymbol);
        if (TYPEOF(own) != STRSXP || XLENGTH(own) != 2 || ATTRIB(own) != R_NilValue ||
            STRING_ELT(own, 0) != STRING_ELT(levels, 0) ||
            STRING_ELT(own, 1) != STRING_ELT(levels, 1))
            return false;
        int64_t bad = 0;
        for (int64_t r = 0; r < nobs; ++r) {
            const int c = INTEGER(y)[r];
            bad += (c != 1) & (c != 2);
            out[r] = c - 1.0;
        }
        return bad == 0;
    }
    if (OBJECT(y)) return false;
    int64_t bad = 0;
    if (TYPEOF(y) == REALSXP) {
        for (int64_t r = 0; r < nobs; ++r) {
            const double v = REAL(y)[r];
            bad += !(v >= 0.0 && v <= 1.0);
            out[r] = v;
        }
    } else if (TYPEOF(y) == INTSXP || TYPEOF(y) == LGLSXP) {
        const int* v = TYPEOF(y) == INTSXP ? INTEGER(y) : LOGICAL(y);
        for (int64_t r = 0; r < nobs; ++r) {
            bad += (v[r] != 0) & (v[r] != 1);
            out[r] = v[r];
        }
    } else {
        return false;
    }
    return bad == 0;
}

bool read_weights(SEXP weights, int64_t nobs, double* out) {
    if ((TYPEOF(weights) != REALSXP && TYPEOF(weights) != INTSXP &&
         TYPEOF(weights) != LGLSXP) ||
        OBJECT(weights) || XLENGTH(weights) != nobs ||
        Rf_getAttrib(weights, R_DimSymbol) != R_NilValue)
        return false;
    int64_t bad = 0;
    if (TYPEOF(weights) == REALSXP) {
        for (int64_t r = 0; r < nobs; ++r) {
            const double v = REAL(weights)[r];
            bad += !(v >= 0.0 && std::isfinite(v));
            out[r] = v;
        }
    } else if (TYPEOF(weights) == INTSXP || TYPEOF(weights) == LGLSXP) {
        const int* v = TYPEOF(weights) == INTSXP ? INTEGER(weights) : LOGICAL(weights);
        for (int64_t r = 0; r < nobs; ++r) {
            bad += v[r] < 0;  // NA is INT_MIN
            out[r] = v[r];
        }
    } else {
        return false;
    }
    return bad == 0;
}

}  // namespace glue
}  // namespace zendrel
