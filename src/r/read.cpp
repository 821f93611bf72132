#include "read.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "../parallel.h"
#include "../terms.h"
#include "../zendrel.h"

namespace zendrel {
namespace glue {

namespace {

const char* const kKinds[] = {"numeric", "categorical", "tokens"};

}  // namespace

// What is wrong with an encoded design, written into msg; or null. Reads
// only: allocates nothing, so a call can raise its error before it holds
// anything.
const char* check_encoded(SEXP x, char* msg, size_t size) {
    if (TYPEOF(x) != VECSXP) return "the design must be a list";
    // Rows and features index R vectors of 32-bit lengths, and the intercept
    // comes on top of the features.
    const int64_t nobs = count_in(element(x, "nobs"), 2147483646.0);
    const int64_t ncol = count_in(element(x, "ncol"), 2147483646.0);
    if (nobs < 0) return "`nobs` must be a whole number in 0 .. 2^31 - 2";
    if (ncol < 0) return "`ncol` must be a whole number in 0 .. 2^31 - 2";
    const SEXP terms = element(x, "terms");
    if (TYPEOF(terms) != VECSXP) return "`terms` must be a list";
    for (R_xlen_t t = 0; t < XLENGTH(terms); ++t) {
        const SEXP term = VECTOR_ELT(terms, t);
        const long long at = static_cast<long long>(t + 1);
        const SEXP kind = TYPEOF(term) == VECSXP ? element(term, "kind") : R_NilValue;
        int which = -1;
        if (TYPEOF(kind) == STRSXP && XLENGTH(kind) == 1)
            for (int k = 0; k < 3; ++k)
                if (std::strcmp(CHAR(STRING_ELT(kind, 0)), kKinds[k]) == 0) which = k;
        if (which < 0) {
            std::snprintf(msg, size, "term %lld must be a list whose `kind` is \"numeric\", "
                          "\"categorical\" or \"tokens\"", at);
            return msg;
        }
        const SEXP values = element(term, "values");
        const bool values_ok = TYPEOF(values) == REALSXP && XLENGTH(values) == nobs;
        if (which == 0) {
            const SEXP feature = element(term, "feature");
            if (TYPEOF(feature) != INTSXP || XLENGTH(feature) != 1 || INTEGER(feature)[0] < 0 ||
                INTEGER(feature)[0] >= ncol) {
                std::snprintf(msg, size,
                              "term %lld: `feature` must be one integer in 0 .. ncol - 1 = %lld", at,
                              static_cast<long long>(ncol - 1));
                return msg;
            }
            if (!values_ok) {
                std::snprintf(msg, size, "term %lld: `values` must hold nobs = %lld doubles", at,
                              static_cast<long long>(nobs));
                return msg;
            }
            continue;
        }
        const SEXP map = element(term, "map");
        if (TYPEOF(map) != INTSXP || !zendrel::map_in_range(INTEGER(map), XLENGTH(map), ncol)) {
            std::snprintf(msg, size, "term %lld: `map` must hold integers in -1 .. ncol - 1 = %lld",
                          at, static_cast<long long>(ncol - 1));
            return msg;
        }
        const int64_t levels = XLENGTH(map);
        const SEXP codes = element(term, "codes");
        if (which == 1) {
            if (values != R_NilValue && !values_ok) {
                std::snprintf(msg, size, "term %lld: `values` must be NULL or hold nobs = %lld "
                              "doubles", at, static_cast<long long>(nobs));
                return msg;
            }
            if (TYPEOF(codes) != INTSXP || XLENGTH(codes) != nobs ||
                !zendrel::codes_in_range(INTEGER(codes), nobs, levels)) {
                std::snprintf(msg, size, "term %lld: `codes` must hold nobs = %lld integers, each "
                              "NA or in 0 .. %lld", at, static_cast<long long>(nobs),
                              static_cast<long long>(levels));
                return msg;
            }
            const SEXP na = element(term, "na");
            if (na != R_NilValue && !(TYPEOF(na) == INTSXP && XLENGTH(na) == 1 &&
                                      INTEGER(na)[0] >= 0 && INTEGER(na)[0] <= levels)) {
                std::snprintf(msg, size, "term %lld: `na` must be NULL or one integer in 0 .. %lld",
                              at, static_cast<long long>(levels));
                return msg;
            }
            continue;
        }
        const SEXP offsets = element(term, "offsets");
        bool offsets_ok = TYPEOF(offsets) == INTSXP && XLENGTH(offsets) == nobs + 1 &&
                          TYPEOF(codes) == INTSXP && INTEGER(offsets)[0] == 0 &&
                          INTEGER(offsets)[nobs] == XLENGTH(codes);
        if (offsets_ok) offsets_ok = zendrel::offsets_rise(INTEGER(offsets), nobs);
        if (!offsets_ok) {
            std::snprintf(msg, size, "term %lld: `offsets` must hold nobs + 1 = %lld integers "
                          "rising from 0 to the number of `codes`", at,
                          static_cast<long long>(nobs + 1));
            return msg;
        }
        if (!zendrel::codes_in_range(INTEGER(codes), XLENGTH(codes), levels)) {
            std::snprintf(msg, size,
                          "term %lld: `codes` must hold integers, each NA or in 0 .. %lld", at,
                          static_cast<long long>(levels));
            return msg;
        }
    }
    return nullptr;
}

namespace {

// The terms of a sound encoded design, in R memory (returned unprotected),
// so that nothing needs releasing if R jumps.
SEXP read_terms(SEXP x, zendrel::Design& d) {
    const SEXP terms = element(x, "terms");
    d.nterms = XLENGTH(terms);
    const SEXP store = Rf_allocVector(
        RAWSXP, static_cast<R_xlen_t>(d.nterms > 0 ? d.nterms : 1) *
                    static_cast<R_xlen_t>(sizeof(zendrel::Term)));
    auto* out = reinterpret_cast<zendrel::Term*>(RAW(store));
    for (int64_t t = 0; t < d.nterms; ++t) {
        const SEXP term = VECTOR_ELT(terms, t);
        zendrel::Term u;
        const char* kind = CHAR(STRING_ELT(element(term, "kind"), 0));
        const SEXP values = element(term, "values");
        u.values = values == R_NilValue ? nullptr : REAL(values);
        if (std::strcmp(kind, "numeric") == 0) {
            u.kind = zendrel::TermKind::numeric;
            u.feature = INTEGER(element(term, "feature"))[0];
        } else {
            u.kind = std::strcmp(kind, "tokens") == 0 ? zendrel::TermKind::tokens
                                                      : zendrel::TermKind::categorical;
            const SEXP map = element(term, "map");
            u.map = INTEGER(map);
            u.levels = XLENGTH(map);
            u.codes = INTEGER(element(term, "codes"));
            const SEXP na = element(term, "na");
            if (u.kind == zendrel::TermKind::categorical && na != R_NilValue)
                u.na_code = INTEGER(na)[0];
            if (u.kind == zendrel::TermKind::tokens) {
                u.offsets = INTEGER(element(term, "offsets"));
                u.values = nullptr;
            }
        }
        out[t] = u;
    }
    d.terms = out;
    return store;
}

// The matrix behind x, read in place, with one object left protected (the

}  // namespace

zendrel::Design read_design(SEXP x, int layout, const char* entry, SEXP* hold) {
    zendrel::Design d;
    *hold = R_NilValue;
    if (layout == kEncoded) {
        char msg[256];
        const char* wrong = check_encoded(x, msg, sizeof msg);
        if (wrong) Rf_error("%s: %s", entry, wrong);
        d.layout = zendrel::Layout::encoded;
        d.nobs = count_in(element(x, "nobs"), 2147483646.0);
        d.ncol = count_in(element(x, "ncol"), 2147483646.0);
        *hold = read_terms(x, d);
        return d;
    }
    if (layout == kDense) {
        d.layout = zendrel::Layout::dense;
        d.nobs = Rf_nrows(x);
        d.ncol = Rf_ncols(x);
        d.x = REAL(x);
        return d;
    }
    const SEXP dim = R_do_slot(x, Rf_install("Dim"));
    d.nobs = INTEGER(dim)[0];
    d.ncol = INTEGER(dim)[1];
    d.x = REAL(R_do_slot(x, Rf_install("x")));
    d.ptr = INTEGER(R_do_slot(x, Rf_install("p")));
    if (layout == kCsc) {
        d.layout = zendrel::Layout::csc;
        d.idx = INTEGER(R_do_slot(x, Rf_install("i")));
    } else {
        d.layout = zendrel::Layout::csr;
        d.idx = INTEGER(R_do_slot(x, Rf_install("j")));
    }
    return d;
}

// Whether compressed offsets and indices are sound: offsets that never
// decrease, indices in 0 .. minor - 1, strictly increasing within each major
// slice. Written as counts over straight loops rather than a walk slice by
// slice: with a million short columns the walk's branches cost more than the
// reads. Every place where an index does not exceed the one before it must
// be the first value of a slice.
bool compressed_sound(const int* ptr, const int* ix, int64_t major, int64_t minor,
                      int64_t stored) {
    if (!nondecreasing(ptr, major)) return false;
    // Range and order in one read of the indices, in parts side by side for
    // many of them (counts add up the same however they are split).
    // Unsigned, a negative index (NA included) is beyond every range.
    const uint32_t limit = static_cast<uint32_t>(minor);
    const int parts = pass_parts(stored);
    int64_t part_bad[kMaxThreads] = {}, part_descents[kMaxThreads] = {};
    run_parts(parts, [&](int t) {
        const int64_t lo = share_begin(stored, parts, t), hi = share_begin(stored, parts, t + 1);
        int64_t bad = 0, descents = 0;
        if (lo == 0 && hi > 0) bad += static_cast<uint32_t>(ix[0]) >= limit;
        for (int64_t k = lo > 1 ? lo : 1; k < hi; ++k) {
            bad += static_cast<uint32_t>(ix[k]) >= limit;
            descents += ix[k] <= ix[k - 1];
        }
        part_bad[t] = bad;
        part_descents[t] = descents;
    });
    int64_t bad = 0, descents = 0, at_starts = 0;
    for (int t = 0; t < parts; ++t) {
        bad += part_bad[t];
        descents += part_descents[t];
    }
    if (bad) return false;
    for (int64_t m = 1; m < major; ++m) {
        // The offsets never decrease: equal offsets kEmptyRun apart enclose
        // empty slices only (a one-row slice of a wide dgCMatrix is nearly
        // all empty columns).
        if (m + kEmptyRun <= major && ptr[m + kEmptyRun] == ptr[m]) {
            m += kEmptyRun - 1;
            continue;
        }
        const int64_t k = ptr[m];
        at_starts += (k > 0) & (k < ptr[m + 1]) && ix[k] <= ix[k - 1];
    }
    return descents == at_starts;
}

bool nondecreasing(const int* ptr, int64_t major) {
    // Sixteen offsets at a time, four in each of the vector registers every
    // x86-64 has: at 2^18 columns a dgCMatrix's offsets are a megabyte.
    typedef int Four __attribute__((vector_size(16)));
    Four down = {0, 0, 0, 0};
    int64_t m = 0;
    for (; m + 16 <= major; m += 16) {
        Four here[4], next[4];
        std::memcpy(here, ptr + m, sizeof here);
        std::memcpy(next, ptr + m + 1, sizeof next);
        down |= (next[0] < here[0]) | (next[1] < here[1]) | (next[2] < here[2]) |
                (next[3] < here[3]);
    }
    int bad = down[0] | down[1] | down[2] | down[3];
    for (; m < major; ++m) bad |= ptr[m + 1] < ptr[m];
    return bad == 0;
}

namespace {

// The slot `name` of x, or R_NilValue when x has none.
SEXP slot(SEXP x, const char* name) {
    const SEXP sym = Rf_install(name);
    return R_has_slot(x, sym) ? R_do_slot(x, sym) : R_NilValue;
}

}  // namespace

const char* check_compressed(SEXP x, bool csr, char* msg, size_t size, int64_t* nonfinite) {
    *nonfinite = -1;
    const SEXP dim = slot(x, "Dim");
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 0 ||
        INTEGER(dim)[1] < 0) {
        return "slot Dim must hold two counts";
    }
    const int64_t nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
    const int64_t major = csr ? nrow : ncol, minor = csr ? ncol : nrow;
    const char* major_name = csr ? "row" : "column";
    const char* index_slot = csr ? "j" : "i";
    const SEXP p = slot(x, "p");
    const SEXP idx = slot(x, index_slot);
    const SEXP val = slot(x, "x");
    if (TYPEOF(p) != INTSXP || XLENGTH(p) != major + 1) {
        std::snprintf(msg, size, "slot p must hold %lld integers, one per %s and one more",
                      static_cast<long long>(major + 1), major_name);
        return msg;
    }
    if (TYPEOF(idx) != INTSXP || TYPEOF(val) != REALSXP || XLENGTH(idx) != XLENGTH(val)) {
        std::snprintf(msg, size, "slots %s and x must hold as many integers as doubles",
                      index_slot);
        return msg;
    }
    const int* ptr = INTEGER(p);
    const int* ix = INTEGER(idx);
    const int64_t stored = XLENGTH(idx);
    if (ptr[0] != 0 || ptr[major] != stored) {
        std::snprintf(msg, size, "slot p must run from 0 to the number of values, %lld",
                      static_cast<long long>(stored));
        return msg;
    }
    if (!compressed_sound(ptr, ix, major, minor, stored)) {
        // Sound matrices never come here: find what is wrong, in order.
        for (int64_t m = 0; m < major; ++m) {
            const int64_t begin = ptr[m], end = ptr[m + 1];
            if (end < begin || end > stored) {
                std::snprintf(msg, size, "slot p decreases or passes the values at %s %lld",
                              major_name, static_cast<long long>(m + 1));
                return msg;
            }
            int64_t prev = -1;
            for (int64_t k = begin; k < end; ++k) {
                const int64_t v = ix[k];  // NA is INT_MIN: below 0
                if (v < 0 || v >= minor || v <= prev) {
                    std::snprintf(msg, size,
                                  "slot %s must hold strictly increasing indices in 0 .. %lld "
                                  "within each %s; position %lld breaks this",
                                  index_slot, static_cast<long long>(minor - 1), major_name,
                                  static_cast<long long>(k + 1));
                    return msg;
                }
                prev = v;
            }
        }
    }
    const SEXP dn = slot(x, "Dimnames");
    bool names_ok = TYPEOF(dn) == VECSXP && XLENGTH(dn) == 2;
    for (int k = 0; names_ok && k < 2; ++k) {
        const SEXP n = VECTOR_ELT(dn, k);
        names_ok = n == R_NilValue ||
                   (TYPEOF(n) == STRSXP && XLENGTH(n) == INTEGER(dim)[k]);
    }
    if (!names_ok) return "slot Dimnames must be a list of two NULL or name vectors";
    const Finding found = read_values(val, Values::row, nullptr, false);
    if (found.fault != Fault::none) *nonfinite = found.at;
    return nullptr;
}

}  // namespace glue
}  // namespace zendrel

using namespace zendrel::glue;

extern "C" {

// Checks a dgCMatrix (layout 1) or dgRMatrix (layout 2) as the engine will
// read it: slot types and lengths, offsets from 0 that never decrease and end
// at the number of values, indices within range and strictly increasing
// within each column (row), Dimnames of the right shape; then the values'
// finiteness. One pass in C over the slots, where R's validity methods
// dispatch through every class the object inherits from.
// Returns NULL when all is well, a string saying what is wrong, or the
// (1-based, double) position of the first value that is NA, NaN or infinite.
ZENDREL_EXPORT SEXP zendrel_check_sparse(SEXP x, SEXP layout) {
    char msg[256];
    int64_t nonfinite = -1;
    const char* wrong = check_compressed(x, Rf_asInteger(layout) == kCsr, msg, sizeof msg,
                                         &nonfinite);
    if (wrong) return Rf_mkString(wrong);
    return nonfinite < 0 ? R_NilValue : Rf_ScalarReal(static_cast<double>(nonfinite + 1));
}

}  // extern "C"
