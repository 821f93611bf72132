// A hash of rows that does not depend on how they are cut into chunks, for
// checkpoints (R/checkpoint.R): a resume checks that the rows it skips are
// the rows its checkpoint trained on.

#include <cstring>

#include "../hash.h"
#include "../zendrel.h"
#include "glue.h"

namespace {

// splitmix64's finaliser: every bit of the result depends on every bit of z.
inline uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

inline uint64_t double_code(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline uint64_t string_code(SEXP s) {
    if (s == NA_STRING) return 0x4e41u;  // no hash of bytes below 2^32 is shifted to this
    const char* c = CHAR(s);
    const size_t n = static_cast<size_t>(LENGTH(s));
    return (static_cast<uint64_t>(zendrel::murmur3_32(c, n, 0x2545F491u)) << 32) ^
           zendrel::murmur3_32(c, n, zendrel::kHashSeed) ^ (uint64_t{1} << 63);
}

// Adds the codes of the n values of v, column `col` of the rows, to rows[].
void add_column(SEXP v, R_xlen_t offset, int64_t n, uint64_t col, uint64_t* rows) {
    const uint64_t salt = mix(col + 1);
    for (int64_t r = 0; r < n; ++r) {
        uint64_t c;
        switch (TYPEOF(v)) {
            case REALSXP: c = double_code(REAL(v)[offset + r]); break;
            case INTSXP: c = static_cast<uint32_t>(INTEGER(v)[offset + r]); break;
            case LGLSXP: c = static_cast<uint32_t>(LOGICAL(v)[offset + r]); break;
            default: c = string_code(STRING_ELT(v, offset + r)); break;
        }
        rows[r] += mix(c ^ salt);
    }
}

}  // namespace

extern "C" {

// The hash of n rows, added to the hash of the rows before them.
//   cols    a list of plain vectors (double, integer, logical, character)
//           of n values each, or double matrices of n rows (each column a
//           column of the rows)
//   sparse  NULL, or list(p, j, x): the slots of a CSR matrix of n rows
//   first   the place of the first row among all the rows, a whole double
//   h       the hash of the rows before, two doubles: its high and low 32
//           bits
// Returns the new hash, as h. Each row's code sums a mix of each value
// with its column; the hash sums a mix of each row's code with its place,
// modulo 2^64: the rows cut into chunks in any way give the same hash.
ZENDREL_EXPORT SEXP zendrel_rows_hash(SEXP cols, SEXP sparse, SEXP first, SEXP h) {
    if (TYPEOF(cols) != VECSXP || !Rf_isReal(first) || XLENGTH(first) != 1 ||
        !zendrel::glue::plain_doubles(h, 2)) {
        Rf_error("zendrel_rows_hash: malformed arguments");
    }
    int64_t n = -1;
    const R_xlen_t k_cols = XLENGTH(cols);
    for (R_xlen_t k = 0; k < k_cols; ++k) {
        SEXP v = VECTOR_ELT(cols, k);
        const int t = TYPEOF(v);
        if (t != REALSXP && t != INTSXP && t != LGLSXP && t != STRSXP) {
            Rf_error("zendrel_rows_hash: column %lld is not a vector", static_cast<long long>(k + 1));
        }
        SEXP dim = Rf_getAttrib(v, R_DimSymbol);
        const int64_t rows = dim == R_NilValue ? XLENGTH(v) : INTEGER(dim)[0];
        if (n >= 0 && rows != n) Rf_error("zendrel_rows_hash: columns of different lengths");
        n = rows;
    }
    SEXP sp_p = R_NilValue, sp_j = R_NilValue, sp_x = R_NilValue;
    if (sparse != R_NilValue) {
        if (TYPEOF(sparse) != VECSXP || XLENGTH(sparse) != 3) {
            Rf_error("zendrel_rows_hash: malformed sparse rows");
        }
        sp_p = VECTOR_ELT(sparse, 0);
        sp_j = VECTOR_ELT(sparse, 1);
        sp_x = VECTOR_ELT(sparse, 2);
        if (TYPEOF(sp_p) != INTSXP || TYPEOF(sp_j) != INTSXP || TYPEOF(sp_x) != REALSXP ||
            XLENGTH(sp_p) < 1 || XLENGTH(sp_j) != XLENGTH(sp_x)) {
            Rf_error("zendrel_rows_hash: malformed sparse rows");
        }
        const int64_t rows = XLENGTH(sp_p) - 1;
        if (n >= 0 && rows != n) Rf_error("zendrel_rows_hash: columns of different lengths");
        n = rows;
        const int* p = INTEGER(sp_p);
        if (p[0] != 0 || p[rows] != XLENGTH(sp_j)) Rf_error("zendrel_rows_hash: malformed sparse rows");
        for (int64_t r = 0; r < rows; ++r) {
            if (p[r + 1] < p[r]) Rf_error("zendrel_rows_hash: malformed sparse rows");
        }
    }
    const double place = REAL(first)[0];
    if (!(place >= 1 && place < 9007199254740992.0)) Rf_error("zendrel_rows_hash: bad `first`");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    if (n <= 0) {
        REAL(out)[0] = REAL(h)[0];
        REAL(out)[1] = REAL(h)[1];
        UNPROTECT(1);
        return out;
    }
    SEXP buf = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n) * 8));
    uint64_t* rows = reinterpret_cast<uint64_t*>(RAW(buf));
    std::memset(rows, 0, static_cast<size_t>(n) * 8);
    uint64_t col = 0;
    for (R_xlen_t k = 0; k < k_cols; ++k) {
        SEXP v = VECTOR_ELT(cols, k);
        SEXP dim = Rf_getAttrib(v, R_DimSymbol);
        const int64_t width = dim == R_NilValue ? 1 : (n ? XLENGTH(v) / n : 0);
        for (int64_t c = 0; c < width; ++c) add_column(v, static_cast<R_xlen_t>(c * n), n, col++, rows);
    }
    if (sparse != R_NilValue) {
        const int* p = INTEGER(sp_p);
        const int* j = INTEGER(sp_j);
        const double* x = REAL(sp_x);
        const uint64_t salt = mix(col + 1);
        for (int64_t r = 0; r < n; ++r) {
            for (int e = p[r]; e < p[r + 1]; ++e) {
                rows[r] += mix(double_code(x[e]) ^ mix(salt + static_cast<uint32_t>(j[e])));
            }
        }
    }
    uint64_t sum = (static_cast<uint64_t>(REAL(h)[0]) << 32) | static_cast<uint64_t>(REAL(h)[1]);
    const uint64_t base = static_cast<uint64_t>(place);
    for (int64_t r = 0; r < n; ++r) sum += mix(rows[r] ^ mix(base + static_cast<uint64_t>(r)));
    REAL(out)[0] = static_cast<double>(sum >> 32);
    REAL(out)[1] = static_cast<double>(sum & 0xffffffffull);
    UNPROTECT(2);
    return out;
}

}  // extern "C"
