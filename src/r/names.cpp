// The learner's feature index: each feature name's position, found by the
// address of the name's string.

#include <cstdint>
#include <cstdlib>

#include "../zendrel.h"
#include "glue.h"
#include "learner.h"

using namespace zendrel::glue;

namespace {

// The feature index: a table of 2^b positions of feature names, keyed by
// the address of each name's CHARSXP in R's string cache (ASCII strings,
// and strings of one encoding, have exactly one), probed linearly; -1 is
// an empty slot. The memory belongs to an external pointer and is freed
// with it; a saved learner comes back with a null address, and the R layer
// builds the index again.
uint64_t name_slot(SEXP s, uint64_t mask) {
    uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s));
    a ^= a >> 33;
    a *= 0xff51afd7ed558ccdULL;
    a ^= a >> 33;
    return a & mask;
}

void free_name_index(SEXP p) {
    void* table = R_ExternalPtrAddr(p);
    if (table) {
        std::free(table);
        R_ClearExternalPtr(p);
    }
}

}  // namespace

namespace zendrel {
namespace glue {

int32_t indexed_position(const int32_t* table, uint64_t mask, SEXP features, SEXP s) {
    const R_xlen_t nfeat = XLENGTH(features);
    for (uint64_t slot = name_slot(s, mask); table[slot] >= 0; slot = (slot + 1) & mask)
        if (table[slot] < nfeat && STRING_ELT(features, table[slot]) == s) return table[slot];
    return -1;
}

}  // namespace glue
}  // namespace zendrel

extern "C" {

// A feature index of the strings `features` (fewer than 2^31), for
// zendrel_learner_lookup; NULL when its memory cannot be had.
ZENDREL_EXPORT SEXP zendrel_learner_index(SEXP features) {
    if (TYPEOF(features) != STRSXP) Rf_error("zendrel_learner_index: `features` must be strings");
    const R_xlen_t n = XLENGTH(features);
    uint64_t size = 2;
    while (size < 2 * static_cast<uint64_t>(n)) size <<= 1;
    SEXP tag = PROTECT(Rf_ScalarReal(static_cast<double>(size)));
    SEXP index = PROTECT(R_MakeExternalPtr(nullptr, tag, R_NilValue));
    R_RegisterCFinalizer(index, free_name_index);
    auto* table = static_cast<int32_t*>(std::malloc(size * sizeof(int32_t)));
    if (!table) {
        UNPROTECT(2);
        return R_NilValue;
    }
    for (uint64_t s = 0; s < size; ++s) table[s] = -1;
    R_SetExternalPtrAddr(index, table);
    const uint64_t mask = size - 1;
    for (R_xlen_t k = 0; k < n; ++k) {
        const SEXP s = STRING_ELT(features, k);
        uint64_t slot = name_slot(s, mask);
        while (table[slot] >= 0 && STRING_ELT(features, table[slot]) != s) slot = (slot + 1) & mask;
        if (table[slot] < 0) table[slot] = static_cast<int32_t>(k);
    }
    UNPROTECT(2);
    return index;
}

// The 0-based position in `features` (the strings the index was built
// from) of each of `names`, or -1 where the index has none: a name not
// among the features, or one held in another encoding (the R layer asks
// match() about those). NULL when the index has lost its memory (a learner
// read back from a file), so that the R layer builds it again.
ZENDREL_EXPORT SEXP zendrel_learner_lookup(SEXP index, SEXP features, SEXP names) {
    if (TYPEOF(index) != EXTPTRSXP || TYPEOF(features) != STRSXP || TYPEOF(names) != STRSXP)
        Rf_error("zendrel_learner_lookup: wrong argument types");
    const auto* table = static_cast<const int32_t*>(R_ExternalPtrAddr(index));
    const SEXP tag = R_ExternalPtrTag(index);
    if (!table || TYPEOF(tag) != REALSXP || XLENGTH(tag) != 1) return R_NilValue;
    const uint64_t mask = static_cast<uint64_t>(REAL(tag)[0]) - 1;
    const R_xlen_t n = XLENGTH(names);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    int* pos = INTEGER(out);
    const R_xlen_t nfeat = XLENGTH(features);
    for (R_xlen_t k = 0; k < n; ++k) {
        const SEXP s = STRING_ELT(names, k);
        uint64_t slot = name_slot(s, mask);
        pos[k] = -1;
        for (; table[slot] >= 0; slot = (slot + 1) & mask) {
            if (table[slot] < nfeat && STRING_ELT(features, table[slot]) == s) {
                pos[k] = table[slot];
                break;
            }
        }
    }
    UNPROTECT(1);
    return out;
}

}  // extern "C"
