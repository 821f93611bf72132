// The learner's quick path: its fields, rows, labels and weights read and
// checked as the R layer's checks would check them, so that a call of a
// few rows need not go through them.

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The class of x when it is one of the sparse classes the quick path
// reads: 1 dgCMatrix, 2 dgRMatrix, 3 dgTMatrix; else 0.
int sparse_class(SEXP x) {
    const SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
    if (TYPEOF(cls) != STRSXP || XLENGTH(cls) < 1) return 0;
    const char* name = CHAR(STRING_ELT(cls, 0));
    if (std::strcmp(name, "dgCMatrix") == 0) return 1;
    if (std::strcmp(name, "dgRMatrix") == 0) return 2;
    if (std::strcmp(name, "dgTMatrix") == 0) return 3;
    return 0;
}

// Whether the strings a and b are identical(), as fast as they can be told
// so: usually the same vector, or vectors of the same strings of R's cache.
bool same_strings(SEXP a, SEXP b) {
    if (a == b) return true;
    const R_xlen_t n = XLENGTH(a);
    if (n != XLENGTH(b)) return false;
    if (n > 0 && std::memcmp(STRING_PTR_RO(a), STRING_PTR_RO(b), n * sizeof(SEXP)) == 0 &&
        ATTRIB(a) == R_NilValue && ATTRIB(b) == R_NilValue)
        return true;
    return R_compute_identical(a, b, 16);
}

// Whether the Dimnames of a matrix of nrow rows lines its columns up with
// the learner's features as match_features() would without moving them:
// no column names, no feature names, or column names identical to the
// features (usually the very same vector, which costs nothing to compare).
bool names_line_up(SEXP dimnames, int64_t nrow, int64_t ncol, const Fields& f) {
    if (TYPEOF(dimnames) != VECSXP || XLENGTH(dimnames) != 2) return false;
    const SEXP rows = VECTOR_ELT(dimnames, 0);
    const SEXP cols = VECTOR_ELT(dimnames, 1);
    if (rows != R_NilValue && (TYPEOF(rows) != STRSXP || XLENGTH(rows) != nrow)) return false;
    if (cols == R_NilValue) return true;
    if (TYPEOF(cols) != STRSXP || XLENGTH(cols) != ncol) return false;
    const SEXP features = element(f.base, "features");
    return features == R_NilValue || same_strings(cols, features);
}

// The rows of a dgTMatrix whose triplets run in order of rows and, within
// a row, of columns, none repeated (as a dgRMatrix's rows sliced come):
// the rows of the dgRMatrix they make, read in place. ptr is the caller's
// two offsets for one row; more rows get theirs in *hold. False for
// anything else (repeated triplets are summed by the checked path).
bool read_triplets(SEXP x, int64_t nrow, int64_t ncol, int* ptr, Design& d, SEXP* hold) {
    const SEXP i = Rf_getAttrib(x, Rf_install("i"));
    const SEXP j = Rf_getAttrib(x, Rf_install("j"));
    const SEXP v = Rf_getAttrib(x, Rf_install("x"));
    if (TYPEOF(i) != INTSXP || TYPEOF(j) != INTSXP || TYPEOF(v) != REALSXP ||
        XLENGTH(i) != XLENGTH(v) || XLENGTH(j) != XLENGTH(v) || XLENGTH(v) > 2147483647)
        return false;
    const int64_t stored = XLENGTH(v);
    const int* row = INTEGER(i);
    const int* col = INTEGER(j);
    // Unsigned, a negative index (NA included) is beyond every range.
    int64_t bad = 0;
    for (int64_t k = 0; k < stored; ++k)
        bad += (static_cast<uint32_t>(row[k]) >= static_cast<uint64_t>(nrow)) |
               (static_cast<uint32_t>(col[k]) >= static_cast<uint64_t>(ncol));
    for (int64_t k = 1; k < stored; ++k)
        bad += (row[k] < row[k - 1]) | ((row[k] == row[k - 1]) & (col[k] <= col[k - 1]));
    if (bad || read_values(v, Values::row, nullptr, false).fault != Fault::none) return false;
    int* offsets = ptr;
    if (nrow > 1) {
        *hold = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(nrow + 1));
        offsets = INTEGER(*hold);
    }
    // Offsets from the sorted rows: row r starts after every triplet of a
    // row below it.
    int64_t k = 0;
    for (int64_t r = 0; r <= nrow; ++r) {
        while (k < stored && row[k] < r) ++k;
        offsets[r] = static_cast<int>(k);
    }
    d.layout = Layout::csr;
    d.nobs = nrow;
    d.ncol = ncol;
    d.x = REAL(v);
    d.ptr = offsets;
    d.idx = col;
    return true;
}

// A one-row dgCMatrix of ncol columns as the CSR design of its row (its
// columns in order, the values in place): the engine is spared a row index
// over every column. Its slots checked as check_compressed() would check
// them, in one read of the column offsets instead of two: at 2^18 columns
// the offsets are a megabyte, and reading them is most of the call.
// Offsets that never decrease from 0 to the number of values, each column
// holding at most one value (in row 0), finite values. Sixteen offsets are
// compared with their successors at a time (SSE2, which every x86-64 has;
// generic vector types compile to a pass four times slower); only the rare
// sixteen where an offset moves are looked at one by one, which also finds
// any that decreases. False,
// for the checked path to take and report on, for anything else. The
// columns go into *hold.
bool read_csc_row(SEXP x, int64_t ncol, int* ptr, Design& d, SEXP* hold) {
    const SEXP p = Rf_getAttrib(x, Rf_install("p"));
    const SEXP i = Rf_getAttrib(x, Rf_install("i"));
    const SEXP v = Rf_getAttrib(x, Rf_install("x"));
    if (TYPEOF(p) != INTSXP || XLENGTH(p) != ncol + 1 || TYPEOF(i) != INTSXP ||
        TYPEOF(v) != REALSXP || XLENGTH(i) != XLENGTH(v))
        return false;
    const int* off = INTEGER(p);
    const int64_t stored = XLENGTH(v);
    if (off[0] != 0 || off[ncol] != stored || stored > ncol) return false;
    const int* row = INTEGER(i);
    for (int64_t k = 0; k < stored; ++k)
        if (row[k] != 0) return false;
    if (read_values(v, Values::row, nullptr, false).fault != Fault::none) return false;
    *hold = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(stored));
    int* col = INTEGER(*hold);
    int64_t n = 0;
    int64_t c = 0;
    while (c < ncol) {
        int64_t end = ncol;
#if defined(__SSE2__)
        if (c + 16 <= ncol) {
            const __m128i* a = reinterpret_cast<const __m128i*>(off + c);
            const __m128i* b = reinterpret_cast<const __m128i*>(off + c + 1);
            const __m128i same = _mm_and_si128(
                _mm_and_si128(_mm_cmpeq_epi32(_mm_loadu_si128(a), _mm_loadu_si128(b)),
                              _mm_cmpeq_epi32(_mm_loadu_si128(a + 1), _mm_loadu_si128(b + 1))),
                _mm_and_si128(_mm_cmpeq_epi32(_mm_loadu_si128(a + 2), _mm_loadu_si128(b + 2)),
                              _mm_cmpeq_epi32(_mm_loadu_si128(a + 3), _mm_loadu_si128(b + 3))));
            if (_mm_movemask_epi8(same) == 0xFFFF) {
                c += 16;
                continue;
            }
            end = c + 16;
        }
#endif
        for (; c < end; ++c) {
            const int64_t step = static_cast<int64_t>(off[c + 1]) - off[c];
            if (step == 0) continue;
            if (step != 1 || n == stored) return false;
            col[n++] = static_cast<int>(c);
        }
    }
    if (n != stored) return false;
    ptr[0] = 0;
    ptr[1] = static_cast<int>(stored);
    d.layout = Layout::csr;
    d.nobs = 1;
    d.ncol = ncol;
    d.x = REAL(v);
    d.ptr = ptr;
    d.idx = col;
    return true;
}

// The rows of a dgCMatrix, a dgRMatrix or a dgTMatrix of the learner's
// columns, in the form check_x() and match_features() would pass on,
// checked as they and the library check them: sound slots and finite
// values, columns lined up with the features. False for anything else.
bool read_matrix(SEXP x, const Fields& f, int* ptr, Design& d, SEXP* hold) {
    const int cls = sparse_class(x);
    if (cls == 0) return false;
    const SEXP dim = Rf_getAttrib(x, Rf_install("Dim"));
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 1 ||
        INTEGER(dim)[1] != f.ncol)
        return false;
    const int64_t nrow = INTEGER(dim)[0];
    if (!names_line_up(Rf_getAttrib(x, Rf_install("Dimnames")), nrow, f.ncol, f)) return false;
    if (cls == 3) return read_triplets(x, nrow, f.ncol, ptr, d, hold);
    if (cls == 1 && nrow == 1) return read_csc_row(x, f.ncol, ptr, d, hold);
    char msg[256];
    int64_t nonfinite = -1;
    if (check_compressed(x, cls == 2, msg, sizeof msg, &nonfinite) || nonfinite >= 0)
        return false;
    d = read_design(x, cls == 2 ? kCsr : kCsc, "zendrel_learner_step", hold);
    return true;
}

// The values of a double, integer or logical vector, read as doubles.
struct Numbers {
    explicit Numbers(SEXP x)
        : real(TYPEOF(x) == REALSXP ? REAL(x) : nullptr),
          ints(TYPEOF(x) == INTSXP ? INTEGER(x) : TYPEOF(x) == LGLSXP ? LOGICAL(x) : nullptr) {}
    double operator[](R_xlen_t a) const { return real ? real[a] : static_cast<double>(ints[a]); }
    const double* real;
    const int* ints;
};

// The values of v[0 .. k - 1] that are not 0.
template <class T>
int64_t count_active(const T* v, R_xlen_t k) {
    int64_t active = 0;
    for (R_xlen_t a = 0; a < k; ++a) active += v[a] != 0;
    return active;
}

// The columns and values of the values of v[0 .. k - 1] that are not 0.
template <class T>
void gather_active(const T* v, R_xlen_t k, int* col, double* val) {
    int64_t n = 0;
    for (R_xlen_t a = 0; a < k; ++a) {
        if (v[a] == 0) continue;
        col[n] = static_cast<int>(a);
        val[n++] = static_cast<double>(v[a]);
    }
}

// A plain numeric, integer or logical vector as one row, as vector_row()
// in R/learner.R makes it: its non-zero values, unnamed one per column in
// order, or named by features (through the learner's index) in the order
// of the features. The row's columns and values go into a list, *hold.
// False for anything it does not cover: a name the index cannot place,
// names repeated, values not finite, no index yet. ptr is the caller's
// two offsets.
bool read_vector(SEXP x, const Fields& f, int* ptr, Design& d, SEXP* hold) {
    if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) || !plain(x))
        return false;
    if (read_values(x, Values::row, nullptr, false).fault != Fault::none) return false;
    const R_xlen_t k = XLENGTH(x);
    const Numbers v(x);
    const int64_t active = v.real ? count_active(v.real, k) : count_active(v.ints, k);
    SEXP names = k ? Rf_getAttrib(x, R_NamesSymbol) : R_NilValue;
    const SEXP features = element(f.base, "features");
    // Named by every feature in order (a dense row sliced from a matrix
    // whose column names are the features): the positions are the places.
    // Only with an index, which exists only when the features are distinct
    // (repeated names are refused).
    if (names != R_NilValue && k == f.ncol && TYPEOF(features) == STRSXP &&
        TYPEOF(f.index) == EXTPTRSXP && R_ExternalPtrAddr(f.index) &&
        same_strings(names, features))
        names = R_NilValue;
    if (names == R_NilValue && k && k != f.ncol) return false;
    const int32_t* table = nullptr;
    uint64_t mask = 0;
    if (names != R_NilValue) {
        if (TYPEOF(f.index) != EXTPTRSXP || TYPEOF(features) != STRSXP) return false;
        table = static_cast<const int32_t*>(R_ExternalPtrAddr(f.index));
        const SEXP tag = R_ExternalPtrTag(f.index);
        if (!table || TYPEOF(tag) != REALSXP || XLENGTH(tag) != 1) return false;
        mask = static_cast<uint64_t>(REAL(tag)[0]) - 1;
    }
    // Sorting keys (the feature above the value's place) when named.
    const SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, active));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, active));
    SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, names == R_NilValue ? 0 : k));
    UNPROTECT(1);
    // Nothing below allocates: out needs no protection until the caller
    // protects *hold.
    int* col = INTEGER(VECTOR_ELT(out, 0));
    double* val = REAL(VECTOR_ELT(out, 1));
    if (names == R_NilValue) {
        if (v.real)
            gather_active(v.real, k, col, val);
        else
            gather_active(v.ints, k, col, val);
    } else {
        auto* keys = reinterpret_cast<uint64_t*>(REAL(VECTOR_ELT(out, 2)));
        static_assert(sizeof(uint64_t) == sizeof(double), "keys live in a double vector");
        for (R_xlen_t a = 0; a < k; ++a) {
            const int32_t pos = indexed_position(table, mask, features, STRING_ELT(names, a));
            if (pos < 0) return false;
            keys[a] = (uint64_t{static_cast<uint32_t>(pos)} << 32) | static_cast<uint64_t>(a);
        }
        std::sort(keys, keys + k);
        int64_t n = 0;
        for (R_xlen_t a = 0; a < k; ++a) {
            const uint32_t pos = static_cast<uint32_t>(keys[a] >> 32);
            // Features are distinct, so a repeated position is a repeated name.
            if (a > 0 && pos == static_cast<uint32_t>(keys[a - 1] >> 32)) return false;
            const double value = v[static_cast<R_xlen_t>(keys[a] & 0xffffffffu)];
            if (value == 0.0) continue;
            col[n] = static_cast<int>(pos);
            val[n++] = value;
        }
    }
    *hold = out;
    ptr[0] = 0;
    ptr[1] = static_cast<int>(active);
    d.layout = Layout::csr;
    d.nobs = 1;
    d.ncol = f.ncol;
    d.x = val;
    d.ptr = ptr;
    d.idx = col;
    return true;
}

}  // namespace

bool read_rows(SEXP x, bool prepared, const Fields& f, int* ptr, Design& d, SEXP* hold) {
    *hold = R_NilValue;
    if (prepared) {
        d = learner_design(x, kEntries, f.ncol, ptr, "zendrel_learner_step", hold);
        return true;
    }
    return Rf_isS4(x) ? read_matrix(x, f, ptr, d, hold) : read_vector(x, f, ptr, d, hold);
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
        return read_values(y, Values::labels, out, true).fault == Fault::none;
    }
    if (OBJECT(y)) return false;
    return read_values(y, Values::labels, out, false).fault == Fault::none;
}

bool read_weights(SEXP weights, int64_t nobs, double* out) {
    if ((TYPEOF(weights) != REALSXP && TYPEOF(weights) != INTSXP &&
         TYPEOF(weights) != LGLSXP) ||
        OBJECT(weights) || XLENGTH(weights) != nobs ||
        Rf_getAttrib(weights, R_DimSymbol) != R_NilValue)
        return false;
    return read_values(weights, Values::weights, out, false).fault == Fault::none;
}

}  // namespace glue
}  // namespace zendrel
