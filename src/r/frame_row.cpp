// The learner's one-row encoder: a data frame of one row under a formula
// learner's encoding, read straight into the row the library trains on.
// Each term of the encoding becomes a one-row term (terms.h) whose level
// is the row's feature, found by the feature name's hash or in the
// learner's index of names; the row is then assembled as every encoded row
// is (rows_encoded.h), so it holds exactly the entries encode_frame() and
// the matrix builder give it. Anything this path does not cover (a column
// of another kind, values the checks refuse, a string not in UTF-8, a name
// without a feature) is declined, for the checked path to take.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "../hash.h"
#include "../names.h"
#include "../rows_encoded.h"
#include "../terms.h"
#include "../zendrel.h"
#include "frame_row.h"
#include "glue.h"
#include "learner.h"

using zendrel::Term;
using zendrel::TermKind;
using namespace zendrel::glue;

extern "C" {

// The row of a one-row data frame x under a learner's plan (see
// frame_plan() in R/learner.R): list(entries = list(j, x), stats), j the
// row's 0-based features, increasing, x their values, stats NULL or (with
// hashing) the counts of distinct names and of distinct buckets; NULL for
// a row this path declines; -1L when the dictionary's index (`index`, of
// the strings `features`) has lost its memory and must be built again.
ZENDREL_EXPORT SEXP zendrel_frame_row(SEXP plan, SEXP x, SEXP features, SEXP index) {
    if (!plan_is_whole(plan)) return Rf_ScalarInteger(-2);
    if (TYPEOF(x) != VECSXP) return R_NilValue;
    const SEXP vars = VECTOR_ELT(plan, kVars), parts = VECTOR_ELT(plan, kParts);
    const SEXP term_cols = VECTOR_ELT(plan, kTermCols);
    const R_xlen_t ncols = XLENGTH(vars), nterms = XLENGTH(term_cols);
    const int* kinds = INTEGER(VECTOR_ELT(plan, kKinds));
    const double* scales = REAL(VECTOR_ELT(plan, kScales));
    const double* centers = REAL(VECTOR_ELT(plan, kCenters));
    const double* fills = REAL(VECTOR_ELT(plan, kFills));
    const int* term_kinds = INTEGER(VECTOR_ELT(plan, kTermKinds));
    const bool zero_na = LOGICAL(VECTOR_ELT(plan, kZeroNa))[0] == TRUE;
    const bool quoted = LOGICAL(VECTOR_ELT(plan, kQuoted))[0] == TRUE;
    const int bits = INTEGER(VECTOR_ELT(plan, kHashBits))[0];
    const bool hashed = bits != 0;
    if (hashed && (bits < 1 || bits > 30)) return R_NilValue;
    const int32_t* table = nullptr;
    uint64_t mask = 0;
    if (!hashed) {
        if (TYPEOF(index) != EXTPTRSXP || TYPEOF(features) != STRSXP) return Rf_ScalarInteger(-1);
        table = static_cast<const int32_t*>(R_ExternalPtrAddr(index));
        const SEXP tag = R_ExternalPtrTag(index);
        if (!table || TYPEOF(tag) != REALSXP || XLENGTH(tag) != 1) return Rf_ScalarInteger(-1);
        mask = static_cast<uint64_t>(REAL(tag)[0]) - 1;
    }

    // The columns. R memory taken here (R_alloc) goes back when the call
    // returns, or when R raises an error.
    const SEXP names = Rf_getAttrib(x, R_NamesSymbol);
    auto* cols = reinterpret_cast<Column*>(R_alloc(ncols > 0 ? ncols : 1, sizeof(Column)));
    auto* part_bytes =
        reinterpret_cast<const char**>(R_alloc(ncols > 0 ? ncols : 1, sizeof(char*)));
    auto* part_len = reinterpret_cast<size_t*>(R_alloc(ncols > 0 ? ncols : 1, sizeof(size_t)));
    for (R_xlen_t k = 0; k < ncols; ++k) {
        part_bytes[k] = utf8_bytes(STRING_ELT(parts, k));
        if (!part_bytes[k]) return R_NilValue;
        part_len[k] = std::strlen(part_bytes[k]);
        const SEXP col = frame_column(x, names, STRING_ELT(vars, k));
        if (!read_column(col, kinds[k], centers[k], scales[k], fills[k], zero_na, cols[k]))
            return R_NilValue;
    }

    // How many names the terms give and how many bytes they take at most.
    int64_t count = 0;
    size_t bytes = 0;
    for (R_xlen_t t = 0; t < nterms; ++t) {
        const SEXP tc = VECTOR_ELT(term_cols, t);
        const int* tcol = INTEGER(tc);
        const R_xlen_t width = XLENGTH(tc);
        if (term_kinds[t] == kTokens) {
            const int k = tcol[0];
            const SEXP tk = cols[k].tokens;
            const R_xlen_t n = Rf_xlength(tk);
            for (R_xlen_t a = 0; a < n; ++a) {
                const SEXP s = STRING_ELT(tk, a);
                const char* b = s == NA_STRING ? "NA" : utf8_bytes(s);
                if (!b) return R_NilValue;
                bytes += zendrel::name_part_most(part_len[k], std::strlen(b));
            }
            count += n;
            continue;
        }
        double size = 1.0;
        for (R_xlen_t a = 0; a < width; ++a) {
            const Column& c = cols[tcol[a]];
            size *= c.size;
            bytes += zendrel::name_part_most(part_len[tcol[a]], c.label_len) + 1;
            if (c.na) bytes += part_len[tcol[a]] + 3;
        }
        if (width > 1 && size > 9007199254740992.0) return R_NilValue;
        count += 1 + (width == 1 && cols[tcol[0]].na);
    }
    if (count >= INT32_MAX) return R_NilValue;

    // The names, term by term in formula order, and their values.
    char* arena = R_alloc(bytes > 0 ? bytes : 1, 1);
    const R_xlen_t slots = count > 0 ? count : 1;
    auto* name_at = reinterpret_cast<size_t*>(R_alloc(slots, sizeof(size_t)));
    auto* name_len = reinterpret_cast<size_t*>(R_alloc(slots, sizeof(size_t)));
    auto* value = reinterpret_cast<double*>(R_alloc(slots, sizeof(double)));
    auto* ids = reinterpret_cast<int*>(R_alloc(slots, sizeof(int)));
    auto* codes = reinterpret_cast<int*>(R_alloc(slots, sizeof(int)));
    auto* terms = reinterpret_cast<Term*>(R_alloc(2 * nterms + 1, sizeof(Term)));
    auto* offsets = reinterpret_cast<int*>(R_alloc(2 * nterms + 1, sizeof(int)));
    // Per one-row term: its first name, and its kind.
    auto* term_first = reinterpret_cast<int64_t*>(R_alloc(2 * nterms + 1, sizeof(int64_t)));
    char* out = arena;
    int64_t m = 0, nt = 0;
    auto name_done = [&](char* start, double v) {
        name_at[m] = static_cast<size_t>(start - arena);
        name_len[m] = static_cast<size_t>(out - start);
        value[m] = v;
        ++m;
    };
    for (R_xlen_t t = 0; t < nterms; ++t) {
        const SEXP tc = VECTOR_ELT(term_cols, t);
        const int* tcol = INTEGER(tc);
        const R_xlen_t width = XLENGTH(tc);
        Term* term = new (&terms[nt]) Term();
        term_first[nt] = m;
        if (term_kinds[t] == kTokens) {
            const int k = tcol[0];
            const SEXP tk = cols[k].tokens;
            const R_xlen_t n = Rf_xlength(tk);
            if (n == 0) continue;
            for (R_xlen_t a = 0; a < n; ++a) {
                const SEXP s = STRING_ELT(tk, a);
                const bool na = s == NA_STRING;
                const char* b = na ? nullptr : utf8_bytes(s);
                char* start = out;
                out = zendrel::name_part(out, part_bytes[k], part_len[k], b,
                                         na ? 0 : std::strlen(b), true, quoted);
                codes[m] = static_cast<int>(a + 1);
                name_done(start, 1.0);
            }
            term->kind = TermKind::tokens;
            term->codes = codes + term_first[nt];
            term->levels = n;
            offsets[2 * nt] = 0;
            offsets[2 * nt + 1] = static_cast<int>(n);
            term->offsets = offsets + 2 * nt;
            ++nt;
            continue;
        }
        // A level's factor is 1, which leaves the product of the numeric
        // values exactly as the encoder multiplies them, left to right.
        double v = cols[tcol[0]].value;
        for (R_xlen_t a = 1; a < width; ++a) v *= cols[tcol[a]].value;
        char* start = out;
        for (R_xlen_t a = 0; a < width; ++a) {
            const int k = tcol[a];
            if (a > 0) *out++ = ':';
            out = zendrel::name_part(out, part_bytes[k], part_len[k], cols[k].label,
                                     cols[k].label_len, kinds[k] == kLevels, quoted);
        }
        name_done(start, v);
        codes[m - 1] = 1;
        term->kind = term_kinds[t] == kNumeric ? TermKind::numeric : TermKind::categorical;
        term->codes = codes + (m - 1);
        term->values = value + (m - 1);
        term->levels = 1;
        ++nt;
        if (width == 1 && cols[tcol[0]].na) {
            // A numeric NA also gives the column's level "NA", of value 1.
            const int k = tcol[0];
            Term* na_term = new (&terms[nt]) Term();
            term_first[nt] = m;
            start = out;
            out = zendrel::name_part(out, part_bytes[k], part_len[k], nullptr, 0, true, false);
            name_done(start, 1.0);
            codes[m - 1] = 1;
            na_term->kind = TermKind::categorical;
            na_term->codes = codes + (m - 1);
            na_term->values = value + (m - 1);
            na_term->levels = 1;
            ++nt;
        }
    }

    // Each name's feature: its bucket, or its place among the features.
    for (int64_t a = 0; a < m; ++a) {
        const char* s = arena + name_at[a];
        if (hashed) {
            ids[a] = static_cast<int>(zendrel::bucket(zendrel::feature_hash(s, name_len[a]), bits));
        } else {
            const SEXP c = Rf_mkCharLenCE(s, static_cast<int>(name_len[a]), CE_UTF8);
            ids[a] = zendrel::glue::indexed_position(table, mask, features, c);
            if (ids[a] < 0) return R_NilValue;
        }
    }
    double distinct_names = 0, distinct_ids = 0;
    if (hashed && m > 0) {
        auto* order = reinterpret_cast<int64_t*>(R_alloc(m, sizeof(int64_t)));
        auto* sorted = reinterpret_cast<int*>(R_alloc(m, sizeof(int)));
        for (int64_t a = 0; a < m; ++a) {
            order[a] = a;
            sorted[a] = ids[a];
        }
        auto less = [&](int64_t p, int64_t q) {
            if (name_len[p] != name_len[q]) return name_len[p] < name_len[q];
            return std::memcmp(arena + name_at[p], arena + name_at[q], name_len[p]) < 0;
        };
        std::sort(order, order + m, less);
        std::sort(sorted, sorted + m);
        distinct_names = distinct_ids = 1;
        for (int64_t a = 1; a < m; ++a) {
            distinct_names += less(order[a - 1], order[a]);
            distinct_ids += sorted[a] != sorted[a - 1];
        }
    }
    for (int64_t t = 0; t < nt; ++t) {
        if (terms[t].kind == TermKind::numeric) terms[t].feature = ids[term_first[t]];
        else terms[t].map = ids + term_first[t];
    }

    // The row, assembled from its one-row terms as every encoded row is.
    // Nothing here calls R; the scratch is gone before R memory is taken.
    auto* row_feat = reinterpret_cast<int*>(R_alloc(slots, sizeof(int)));
    auto* row_val = reinterpret_cast<double*>(R_alloc(slots, sizeof(double)));
    int64_t n = 0;
    if (nt > 0) {
        zendrel::Design design;
        design.layout = zendrel::Layout::encoded;
        design.nobs = 1;
        design.terms = terms;
        design.nterms = nt;
        zendrel::Scratch scratch;
        zendrel::EncodedRows rows(design, false);
        rows.allocate(scratch);
        if (scratch.failed()) n = -1;
        else {
            const zendrel::Row row = rows.row(0);
            for (int64_t a = 0; a < row.k; ++a) {
                row_feat[a] = row.feat[a];
                row_val[a] = row.val[a];
            }
            n = row.k;
        }
    }
    if (n < 0) return R_NilValue;

    SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP entries = Rf_allocVector(VECSXP, 2);
    SET_VECTOR_ELT(result, 0, entries);
    SEXP j = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(entries, 0, j);
    SEXP v = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(entries, 1, v);
    for (int64_t a = 0; a < n; ++a) {
        INTEGER(j)[a] = row_feat[a];
        REAL(v)[a] = row_val[a];
    }
    SEXP entry_names = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(entries, R_NamesSymbol, entry_names);
    SET_STRING_ELT(entry_names, 0, Rf_mkChar("j"));
    SET_STRING_ELT(entry_names, 1, Rf_mkChar("x"));
    if (hashed) {
        SEXP stats = Rf_allocVector(REALSXP, 2);
        SET_VECTOR_ELT(result, 1, stats);
        REAL(stats)[0] = distinct_names;
        REAL(stats)[1] = distinct_ids;
    }
    SEXP result_names = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(result, R_NamesSymbol, result_names);
    SET_STRING_ELT(result_names, 0, Rf_mkChar("entries"));
    SET_STRING_ELT(result_names, 1, Rf_mkChar("stats"));
    UNPROTECT(1);
    return result;
}

}  // extern "C"
