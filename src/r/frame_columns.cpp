// Reading the row of a one-row data frame column by column, and checking
// the plan it is read under, for the learner's one-row encoder
// (frame_row.cpp). Nothing here takes R memory or raises an R error.

#include <algorithm>
#include <cstring>

#include "frame_row.h"

namespace zendrel {
namespace glue {

namespace {

bool is_asis(SEXP col) {
    const SEXP cls = Rf_getAttrib(col, R_ClassSymbol);
    return TYPEOF(cls) == STRSXP && XLENGTH(cls) == 1 &&
           std::strcmp(CHAR(STRING_ELT(cls, 0)), "AsIs") == 0;
}

}  // namespace

// A string's UTF-8 bytes without translation: null for NA, for bytes of
// another encoding or of none.
const char* utf8_bytes(SEXP s) {
    if (s == NA_STRING) return nullptr;
    const char* c = CHAR(s);
    const cetype_t ce = Rf_getCharCE(s);
    if (ce == CE_UTF8) return c;
    if (ce == CE_BYTES) return nullptr;
    for (const char* p = c; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return nullptr;
    return c;
}

// The column named `var` of the list x (the first of that name), as
// .subset2() finds it; R_NilValue when there is none.
SEXP frame_column(SEXP x, SEXP names, SEXP var) {
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    const R_xlen_t n = std::min<R_xlen_t>(XLENGTH(names), XLENGTH(x));
    for (R_xlen_t k = 0; k < n; ++k) {
        const SEXP s = STRING_ELT(names, k);
        if (s == var || (s != NA_STRING && Rf_getCharCE(s) == Rf_getCharCE(var) &&
                         std::strcmp(CHAR(s), CHAR(var)) == 0))
            return VECTOR_ELT(x, k);
    }
    return R_NilValue;
}

// Reads one column of the row as its kind says; false for anything the
// quick path does not cover.
bool read_column(SEXP col, int kind, double center, double scale, double fill, bool zero_na,
                 Column& c) {
    c.value = 1.0;
    c.size = 1.0;
    c.label = nullptr;
    c.label_len = 0;
    c.na = false;
    c.tokens = R_NilValue;
    if (Rf_xlength(col) != 1 || Rf_getAttrib(col, R_DimSymbol) != R_NilValue) return false;
    if (kind == kNumeric) {
        if (OBJECT(col) || (TYPEOF(col) != REALSXP && TYPEOF(col) != INTSXP)) return false;
        double v;
        bool na;
        if (TYPEOF(col) == INTSXP) {
            na = INTEGER(col)[0] == NA_INTEGER;
            v = na ? 0.0 : static_cast<double>(INTEGER(col)[0]);
        } else {
            v = REAL(col)[0];
            na = ISNAN(v);
        }
        if (na) {
            if (!zero_na) return false;
            v = fill;
            c.na = true;
        } else if (!R_FINITE(v)) {
            return false;
        } else {
            if (center != 0) v = v - center;
            if (scale != 1) v = v / scale;
        }
        c.value = v;
        return true;
    }
    if (kind == kLevels) {
        SEXP label = NA_STRING;
        const char* logical_label = nullptr;
        if (Rf_inherits(col, "factor")) {
            const SEXP lev = Rf_getAttrib(col, R_LevelsSymbol);
            if (TYPEOF(col) != INTSXP || TYPEOF(lev) != STRSXP) return false;
            const int code = INTEGER(col)[0];
            const R_xlen_t nlev = XLENGTH(lev);
            if (code != NA_INTEGER && (code < 1 || code > nlev)) return false;
            bool lev_na = false;
            for (R_xlen_t l = 0; l < nlev && !lev_na; ++l) lev_na = STRING_ELT(lev, l) == NA_STRING;
            if (code != NA_INTEGER) label = STRING_ELT(lev, code - 1);
            // The level count bounds the term's combinations, as the
            // encoder counts them.
            c.size = static_cast<double>(nlev) + ((code == NA_INTEGER && !lev_na) ? 1.0 : 0.0);
        } else if (OBJECT(col)) {
            return false;
        } else if (TYPEOF(col) == LGLSXP) {
            const int b = LOGICAL(col)[0];
            if (b != NA_LOGICAL) logical_label = b ? "TRUE" : "FALSE";
            c.size = b == NA_LOGICAL ? 3.0 : 2.0;
        } else if (TYPEOF(col) == STRSXP) {
            label = STRING_ELT(col, 0);
        } else {
            return false;
        }
        if (logical_label) {
            c.label = logical_label;
            c.label_len = std::strlen(logical_label);
        } else if (label != NA_STRING) {
            c.label = utf8_bytes(label);
            if (!c.label) return false;
            c.label_len = std::strlen(c.label);
        }
        return true;
    }
    if (TYPEOF(col) != VECSXP || (OBJECT(col) && !is_asis(col))) return false;
    const SEXP tk = VECTOR_ELT(col, 0);
    if (tk != R_NilValue && (TYPEOF(tk) != STRSXP || OBJECT(tk))) return false;
    c.tokens = tk;
    return true;
}

// Whether plan has the fields frame_plan() makes, of their types and
// lengths, every term's columns among the columns.
bool plan_is_whole(SEXP plan) {
    if (TYPEOF(plan) != VECSXP || XLENGTH(plan) != kPlanFields) return false;
    const SEXP vars = VECTOR_ELT(plan, kVars);
    if (TYPEOF(vars) != STRSXP) return false;
    const R_xlen_t n = XLENGTH(vars);
    const int types[kPlanFields] = {STRSXP, STRSXP,  INTSXP, REALSXP, REALSXP, REALSXP,
                                    VECSXP, INTSXP, LGLSXP, LGLSXP,  INTSXP};
    for (int f = 0; f < kPlanFields; ++f)
        if (TYPEOF(VECTOR_ELT(plan, f)) != types[f]) return false;
    for (int f = kParts; f <= kFills; ++f)
        if (XLENGTH(VECTOR_ELT(plan, f)) != n) return false;
    for (int f = kZeroNa; f <= kHashBits; ++f)
        if (XLENGTH(VECTOR_ELT(plan, f)) != 1) return false;
    const SEXP term_cols = VECTOR_ELT(plan, kTermCols);
    const R_xlen_t nterms = XLENGTH(term_cols);
    if (XLENGTH(VECTOR_ELT(plan, kTermKinds)) != nterms) return false;
    const int* kinds = INTEGER(VECTOR_ELT(plan, kKinds));
    for (R_xlen_t k = 0; k < n; ++k)
        if (kinds[k] < kNumeric || kinds[k] > kTokens) return false;
    const int* term_kinds = INTEGER(VECTOR_ELT(plan, kTermKinds));
    for (R_xlen_t t = 0; t < nterms; ++t) {
        const SEXP tc = VECTOR_ELT(term_cols, t);
        if (TYPEOF(tc) != INTSXP || XLENGTH(tc) < 1) return false;
        for (R_xlen_t a = 0; a < XLENGTH(tc); ++a)
            if (INTEGER(tc)[a] < 0 || INTEGER(tc)[a] >= n) return false;
        if (term_kinds[t] < kNumeric || term_kinds[t] > kTokens) return false;
        if (term_kinds[t] == kTokens && (XLENGTH(tc) != 1 || kinds[INTEGER(tc)[0]] != kTokens))
            return false;
    }
    return true;
}

}  // namespace glue
}  // namespace zendrel
