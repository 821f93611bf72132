/*
 * Checks R arguments and moves model vectors and loss records between R and the engine. The checks
 * answer through their return value (R_NilValue, -1, false or a default of one thread), which
 * leaves it to the caller to raise an error or decline. set_model() fills the result before
 * training, and write_block_table() copies the block records out afterwards.
 */
#include "glue.h"

#include "../train.h"

#include <cmath>
#include <cstring>

namespace zendrel {
namespace glue {

SEXP element(SEXP x, const char* name) {
    const SEXP names = Rf_getAttrib(x, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t k = 0; k < XLENGTH(names); ++k)
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(x, k);
    return R_NilValue;
}

// The range test is negated so that NaN, and an integer NA read as a double, fail it and give -1.
int64_t count_in(SEXP v, double most) {
    if ((TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) || XLENGTH(v) != 1) return -1;
    const double c = Rf_asReal(v);
    if (!(c >= 0 && c <= most) || c != std::floor(c)) return -1;
    return static_cast<int64_t>(c);
}

bool plain(SEXP v) { return !OBJECT(v) && Rf_getAttrib(v, R_DimSymbol) == R_NilValue; }

bool plain_doubles(SEXP v, int64_t n) {
    return TYPEOF(v) == REALSXP && plain(v) && XLENGTH(v) == n;
}

bool single_flag(SEXP v) {
    return TYPEOF(v) == LGLSXP && XLENGTH(v) == 1 && LOGICAL(v)[0] != NA_LOGICAL &&
           ATTRIB(v) == R_NilValue;
}

int call_threads() {
    const SEXP v = Rf_GetOption1(Rf_install("zendrel.threads"));
    if (!Rf_isNumeric(v) || XLENGTH(v) != 1) return 1;
    const double t = Rf_asReal(v);
    // The range is tested before the cast, so NaN or a huge value is never converted to int; 2.5
    // gives 1.
    return t >= 1 && t <= 64 && t == static_cast<int>(t) ? static_cast<int>(t) : 1;
}

int pass_parts(int64_t n) {
    constexpr int64_t kPerPart = int64_t{1} << 20;
    if (n < kPerPart) return 1;
    // With 8 threads allowed, 3 * 2^20 items take 3 parts; with 2 allowed, 2.
    const int64_t most = n / kPerPart;
    const int t = call_threads();
    return static_cast<int>(most < t ? most : t);
}

SEXP copy_doubles(SEXP from) {
    const R_xlen_t n = XLENGTH(from);
    SEXP to = Rf_allocVector(REALSXP, n);
    if (n > 0) std::memcpy(REAL(to), REAL(from), static_cast<size_t>(n) * sizeof(double));
    return to;
}

SEXP zero_doubles(int64_t n) {
    SEXP to = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
    if (n > 0) std::memset(REAL(to), 0, static_cast<size_t>(n) * sizeof(double));
    return to;
}

bool owned_doubles(SEXP v) { return TYPEOF(v) == REALSXP && !ALTREP(v); }

void set_model(SEXP res, SEXP w, SEXP z, SEXP sqgrad, int64_t n, bool into) {
    const SEXP model[] = {w, z, sqgrad};
    for (int k = 0; k < 3; ++k) {
        // Only w is tested for NULL. Each new vector goes into res before the next allocation
        // could collect it, so res must be protected.
        SEXP v = w == R_NilValue ? zero_doubles(n) : into ? model[k] : copy_doubles(model[k]);
        SET_VECTOR_ELT(res, k + 1, v);
    }
}

void write_block_table(const LossBlock* store, int64_t nblocks, double* table) {
    for (int64_t b = 0; b < nblocks; ++b) {
        const LossBlock& lb = store[b];
        // Column-major: with 3 blocks, the loss of block 1 lands at 1 + 2 * 3 = 7.
        table[b + 0 * nblocks] = static_cast<double>(lb.steps);
        table[b + 1 * nblocks] = lb.weight;
        table[b + 2 * nblocks] = lb.loss;
        table[b + 3 * nblocks] = static_cast<double>(lb.saturated);
        table[b + 4 * nblocks] = static_cast<double>(lb.nan);
    }
}

}  // namespace glue
}  // namespace zendrel
