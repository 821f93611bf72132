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
#include "glue.h"
#include "learner.h"

using zendrel::Term;
using zendrel::TermKind;

namespace {

// The plan's fields, in the order frame_plan() lists them.
enum PlanField {
    kVars, kParts, kKinds, kScales, kCenters, kFills, kTermCols, kTermKinds, kZeroNa, kQuoted,
    kHashBits, kPlanFields
};
enum ColumnKind { kNumeric = 0, kLevels = 1, kTokens = 2 };

// What one column of the row gives its terms: its factor in a term's
// value (1 for a level), its level's bytes (null: NA) when it has levels,
// whether a numeric value was NA, its level count, its tokens.
struct Column {
    double value;
    double size;
    const char* label;
    size_t label_len;
    bool na;
    SEXP tokens;
};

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

bool is_asis(SEXP col) {
    const SEXP cls = Rf_getAttrib(col, R_ClassSymbol);
    return TYPEOF(cls) == STRSXP && XLENGTH(cls) == 1 && std::strcmp(CHAR(STRING_ELT(cls, 0)), "AsIs") == 0;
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

// Writes a column's part of a name: "col", or "col=level" (NA: "col=NA").
char* write_part(char* out, const char* part, size_t part_len, const char* label,
                 size_t label_len, bool has_level, bool quoted) {
    std::memcpy(out, part, part_len);
    out += part_len;
    if (!has_level) return out;
    *out++ = '=';
    if (!label) {
        *out++ = 'N';
        *out++ = 'A';
        return out;
    }
    return out + zendrel::level_part(label, label_len, quoted, out);
}

// The bytes write_part() writes at most.
size_t part_most(size_t part_len, size_t label_len) {
    return part_len + 1 + zendrel::level_part_most(label_len < 2 ? 2 : label_len);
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

}  // namespace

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
    auto* part_bytes = reinterpret_cast<const char**>(R_alloc(ncols > 0 ? ncols : 1, sizeof(char*)));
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
                bytes += part_most(part_len[k], std::strlen(b));
            }
            count += n;
            continue;
        }
        double size = 1.0;
        for (R_xlen_t a = 0; a < width; ++a) {
            const Column& c = cols[tcol[a]];
            size *= c.size;
            bytes += part_most(part_len[tcol[a]], c.label_len) + 1;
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
                out = write_part(out, part_bytes[k], part_len[k], b, na ? 0 : std::strlen(b), true,
                                 quoted);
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
            out = write_part(out, part_bytes[k], part_len[k], cols[k].label, cols[k].label_len,
                             kinds[k] == kLevels, quoted);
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
            out = write_part(out, part_bytes[k], part_len[k], nullptr, 0, true, false);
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
