// The encoder's dictionaries (R/encode.R): the level combinations of a
// categorical term and the distinct strings of a column, numbered in order
// of first appearance.

#include <cstring>

#include "../levels.h"
#include "../names.h"
#include "../zendrel.h"
#include "glue.h"

extern "C" {

// The level combinations of a categorical term numbered in order of first
// appearance, and the feature name of each combination.
//   codes   a list of the term's factors: nobs integer codes each, 1 ..
//           levels or NA
//   levels  integer: each factor's number of levels
//   na      integer: the code each factor's NA reads as; NA when NA stays
//           NA, and then a row holding it has the one combination "NA"
//   labels  a list of each factor's level labels: levels strings, UTF-8,
//           no NA
//   parts   the term's columns in order: names, UTF-8
//   factor  integer, one per part: the 1-based factor it is, 0 for a
//           numeric column
//   in_place  TRUE for one factor whose codes the design reads in place:
//           no combination numbers are written, and each combination is
//           the factor's level (an NA code must then read as a level)
// Returns list(codes, first, names, level): each row's combination number
// (nobs integers; NULL in place), the 1-based row where each combination
// first appears, its name, the parts joined by ":", a factor's part
// "name=label" (label "NA" for an NA that stays NA), a numeric column's its
// name; and in place the level of each combination (else NULL). Or one
// integer: 1 not enough memory, 2 a code outside NA, 1 .. levels. Wrong
// arguments are an R error, raised before anything is held.
ZENDREL_EXPORT SEXP zendrel_number_levels(SEXP codes, SEXP levels, SEXP na, SEXP labels,
                                          SEXP parts, SEXP factor, SEXP in_place) {
    const R_xlen_t nf = TYPEOF(codes) == VECSXP ? XLENGTH(codes) : 0;
    const bool own = Rf_asLogical(in_place) == TRUE;
    if (nf < 1 || nf > 64 || TYPEOF(levels) != INTSXP || XLENGTH(levels) != nf ||
        TYPEOF(na) != INTSXP || XLENGTH(na) != nf || TYPEOF(labels) != VECSXP ||
        XLENGTH(labels) != nf || TYPEOF(parts) != STRSXP || TYPEOF(factor) != INTSXP ||
        XLENGTH(factor) != XLENGTH(parts) || (own && nf != 1))
        Rf_error("zendrel_number_levels: malformed arguments");
    const R_xlen_t nobs = TYPEOF(VECTOR_ELT(codes, 0)) == INTSXP ? XLENGTH(VECTOR_ELT(codes, 0)) : -1;
    if (nobs < 0 || nobs > 2147483646) Rf_error("zendrel_number_levels: `codes` must be integers");
    auto* f = reinterpret_cast<zendrel::Factor*>(R_alloc(nf, sizeof(zendrel::Factor)));
    for (R_xlen_t k = 0; k < nf; ++k) {
        const SEXP c = VECTOR_ELT(codes, k);
        const SEXP lab = VECTOR_ELT(labels, k);
        const int nl = INTEGER(levels)[k];
        const int nc = INTEGER(na)[k];
        if (TYPEOF(c) != INTSXP || XLENGTH(c) != nobs || TYPEOF(lab) != STRSXP ||
            nl == NA_INTEGER || XLENGTH(lab) != nl || (nc != NA_INTEGER && (nc < 1 || nc > nl)))
            Rf_error("zendrel_number_levels: factor %lld is malformed", static_cast<long long>(k + 1));
        for (R_xlen_t l = 0; l < nl; ++l)
            if (STRING_ELT(lab, l) == NA_STRING)
                Rf_error("zendrel_number_levels: labels must not hold NA");
        f[k].codes = INTEGER(c);
        f[k].levels = nl;
        f[k].na_code = nc == NA_INTEGER ? zendrel::kNaCode : nc;
    }
    for (R_xlen_t p = 0; p < XLENGTH(parts); ++p) {
        const int which = INTEGER(factor)[p];
        if (STRING_ELT(parts, p) == NA_STRING || which == NA_INTEGER || which < 0 || which > nf)
            Rf_error("zendrel_number_levels: `parts` or `factor` is malformed");
    }
    // Room for the first rows of every combination there can be: each of
    // the product of the levels, and "NA".
    double product = 1;
    for (R_xlen_t k = 0; k < nf; ++k) product *= static_cast<double>(f[k].levels);
    const R_xlen_t room =
        product + 1 < static_cast<double>(nobs) ? static_cast<R_xlen_t>(product + 1) : nobs;
    SEXP renumbered = PROTECT(own ? R_NilValue : Rf_allocVector(INTSXP, nobs));
    SEXP first_rows = PROTECT(Rf_allocVector(INTSXP, room));
    int64_t n = 0;
    const zendrel::NumberStatus status = zendrel::number_combinations(
        f, static_cast<int>(nf), nobs, own ? nullptr : INTEGER(renumbered), INTEGER(first_rows),
        &n);
    if (status != zendrel::NumberStatus::ok) {
        UNPROTECT(2);
        return Rf_ScalarInteger(status == zendrel::NumberStatus::no_memory ? 1 : 2);
    }
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP fields = Rf_allocVector(STRSXP, 4);
    Rf_setAttrib(res, R_NamesSymbol, fields);
    SET_STRING_ELT(fields, 0, Rf_mkChar("codes"));
    SET_STRING_ELT(fields, 1, Rf_mkChar("first"));
    SET_STRING_ELT(fields, 2, Rf_mkChar("names"));
    SET_STRING_ELT(fields, 3, Rf_mkChar("level"));
    SET_VECTOR_ELT(res, 0, renumbered);
    SEXP first = first_rows;
    if (n < room) {
        first = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n));
        if (n) std::memcpy(INTEGER(first), INTEGER(first_rows), static_cast<size_t>(n) * sizeof(int));
    }
    SET_VECTOR_ELT(res, 1, first);
    if (own) {
        SEXP level = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n));
        SET_VECTOR_ELT(res, 3, level);
        for (int64_t k = 0; k < n; ++k) {
            int c = f[0].codes[INTEGER(first)[k] - 1];
            if (c == NA_INTEGER) c = f[0].na_code;
            if (c == NA_INTEGER) Rf_error("zendrel_number_levels: an NA code must read as a level");
            INTEGER(level)[k] = c;
        }
    }
    SEXP names = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n));
    SET_VECTOR_ELT(res, 2, names);
    // Each name is gathered in buf, which grows (in R memory, given back
    // when the call returns) when a name needs more: sizing it by every
    // label's length up front would read all the labels of a large factor
    // where only the used ones need reading.
    size_t room_bytes = 256;
    char* buf = R_alloc(room_bytes, 1);
    const R_xlen_t nparts = XLENGTH(parts);
    const int* which_factor = INTEGER(factor);
    for (int64_t k = 0; k < n; ++k) {
        const int64_t r = INTEGER(first)[k] - 1;
        size_t len = 0;
        for (R_xlen_t p = 0; p < nparts; ++p) {
            const SEXP part = STRING_ELT(parts, p);
            SEXP label = R_NilValue;
            size_t need = static_cast<size_t>(LENGTH(part)) + 1;
            const int which = which_factor[p];
            if (which != 0) {
                const zendrel::Factor& fk = f[which - 1];
                int c = fk.codes[r];
                if (c == NA_INTEGER) c = fk.na_code;
                if (c != NA_INTEGER) label = STRING_ELT(VECTOR_ELT(labels, which - 1), c - 1);
                need += 1 + (label == R_NilValue ? 2 : static_cast<size_t>(LENGTH(label)));
            }
            if (len + need > room_bytes) {
                const size_t bigger = 2 * (len + need);
                char* grown = R_alloc(bigger, 1);
                std::memcpy(grown, buf, len);
                buf = grown;
                room_bytes = bigger;
            }
            if (p) buf[len++] = ':';
            // The labels come quoted as names need them (name_levels()).
            const bool na = label == R_NilValue;
            char* end = zendrel::name_part(buf + len, CHAR(part), static_cast<size_t>(LENGTH(part)),
                                           na ? nullptr : CHAR(label),
                                           na ? 0 : static_cast<size_t>(LENGTH(label)), which != 0,
                                           false);
            len = static_cast<size_t>(end - buf);
        }
        SET_STRING_ELT(names, static_cast<R_xlen_t>(k),
                       Rf_mkCharLenCE(buf, static_cast<int>(len), CE_UTF8));
    }
    UNPROTECT(3);
    return res;
}

// The strings of x (a character vector whose equal strings are one string
// of R's cache: all ASCII or UTF-8, as enc2utf8() leaves them) numbered in
// order of first appearance, NA a string of its own. Returns list(codes,
// first): each element's 1-based number, and the 1-based place where each
// number first appears; or the integer 1 when memory ran out.
ZENDREL_EXPORT SEXP zendrel_number_strings(SEXP x) {
    if (TYPEOF(x) != STRSXP) Rf_error("zendrel_number_strings: `x` must be a character vector");
    const R_xlen_t n = XLENGTH(x);
    if (n > 2147483646) Rf_error("zendrel_number_strings: `x` is too long");
    SEXP codes = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP first_at = PROTECT(Rf_allocVector(INTSXP, n));
    int64_t distinct = 0;
    const zendrel::NumberStatus status = zendrel::number_items(
        reinterpret_cast<const void* const*>(STRING_PTR_RO(x)), n, INTEGER(codes),
        INTEGER(first_at), &distinct);
    if (status != zendrel::NumberStatus::ok) {
        UNPROTECT(2);
        return Rf_ScalarInteger(1);
    }
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP fields = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(res, R_NamesSymbol, fields);
    SET_STRING_ELT(fields, 0, Rf_mkChar("codes"));
    SET_STRING_ELT(fields, 1, Rf_mkChar("first"));
    SET_VECTOR_ELT(res, 0, codes);
    SEXP first = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(distinct));
    SET_VECTOR_ELT(res, 1, first);
    if (distinct)
        std::memcpy(INTEGER(first), INTEGER(first_at), static_cast<size_t>(distinct) * sizeof(int));
    UNPROTECT(3);
    return res;
}

// Levels or tokens as parts of feature names under the quoting rule
// (level_part): a copy of `labels` with each level that needs it written in
// backticks; NA stays NA, every string keeps its encoding.
ZENDREL_EXPORT SEXP zendrel_quote_levels(SEXP labels) {
    if (TYPEOF(labels) != STRSXP) Rf_error("zendrel_quote_levels: `labels` must be a character vector");
    const R_xlen_t n = XLENGTH(labels);
    SEXP res = PROTECT(Rf_allocVector(STRSXP, n));
    size_t room = 0;
    char* buf = nullptr;
    for (R_xlen_t i = 0; i < n; ++i) {
        const SEXP s = STRING_ELT(labels, i);
        const size_t len = s == NA_STRING ? 0 : static_cast<size_t>(LENGTH(s));
        if (s == NA_STRING || !zendrel::level_needs_quotes(CHAR(s), len)) {
            SET_STRING_ELT(res, i, s);
            continue;
        }
        if (zendrel::level_part_most(len) > room) {
            room = zendrel::level_part_most(len);
            buf = R_alloc(room, 1);
        }
        const size_t used = zendrel::level_part(CHAR(s), len, true, buf);
        SET_STRING_ELT(res, i, Rf_mkCharLenCE(buf, static_cast<int>(used), Rf_getCharCE(s)));
    }
    UNPROTECT(1);
    return res;
}

}  // extern "C"
