#include "outside.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

namespace {

// Vectors whose elements live outside R's heap, in memory of their own that
// the vector owns through an external pointer and gives back when R
// collects it. An encoded matrix is the largest thing a call makes; as an
// ordinary vector it makes R grow its heap, and R grows its heap only after
// a full collection, which with many packages loaded costs more than the
// encoding. Elements are read and written through the data pointer;
// duplicating or serialising one gives an ordinary vector.
R_altrep_class_t g_outside_int, g_outside_real;
bool g_outside_made = false;

// R does not see this memory, so it would collect such vectors only as
// often as its own heap asks, and a loop that makes one large vector a
// call (a model trained one row at a time) could pile up gigabytes of
// them in between. So the bytes of the vectors not collected yet are
// counted, and making one that would take them past the budget runs a
// full collection first; after it the budget is what is still held plus
// as much again, at least kLeastBudget. Only R's main thread makes and
// frees these vectors.
constexpr double kLeastBudget = 512.0 * 1024 * 1024;
double g_outside_bytes = 0.0;
double g_outside_budget = kLeastBudget;

void free_outside(SEXP handle) {
    void* memory = R_ExternalPtrAddr(handle);
    if (memory != nullptr) {
        std::free(memory);
        g_outside_bytes -= REAL(R_ExternalPtrTag(handle))[0];
    }
    R_ClearExternalPtr(handle);
}

R_xlen_t outside_length(SEXP x) { return static_cast<R_xlen_t>(REAL(R_altrep_data2(x))[0]); }
void* outside_dataptr(SEXP x, Rboolean) { return R_ExternalPtrAddr(R_altrep_data1(x)); }
const void* outside_dataptr_or_null(SEXP x) { return R_ExternalPtrAddr(R_altrep_data1(x)); }
int outside_int_elt(SEXP x, R_xlen_t k) {
    return static_cast<const int*>(R_ExternalPtrAddr(R_altrep_data1(x)))[k];
}
double outside_real_elt(SEXP x, R_xlen_t k) {
    return static_cast<const double*>(R_ExternalPtrAddr(R_altrep_data1(x)))[k];
}
Rboolean outside_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
    Rprintf(" zendrel outside-heap vector of %lld\n", static_cast<long long>(outside_length(x)));
    return TRUE;
}

void make_outside_classes() {
    if (g_outside_made) return;
    DllInfo* dll = R_getDllInfo("Zendrel");
    g_outside_int = R_make_altinteger_class("zendrel_outside_int", "Zendrel", dll);
    g_outside_real = R_make_altreal_class("zendrel_outside_real", "Zendrel", dll);
    for (R_altrep_class_t c : {g_outside_int, g_outside_real}) {
        R_set_altrep_Length_method(c, outside_length);
        R_set_altrep_Inspect_method(c, outside_inspect);
        R_set_altvec_Dataptr_method(c, outside_dataptr);
        R_set_altvec_Dataptr_or_null_method(c, outside_dataptr_or_null);
    }
    R_set_altinteger_Elt_method(g_outside_int, outside_int_elt);
    R_set_altreal_Elt_method(g_outside_real, outside_real_elt);
    g_outside_made = true;
}

}  // namespace

namespace zendrel {
namespace glue {

// A vector of n ints (INTSXP) or doubles (REALSXP) outside R's heap, its
// elements unset; or R_NilValue when the memory cannot be had. The handle
// owns nothing until the memory is in it, and nothing R can raise an error
// in runs between the two.
SEXP outside_vector(SEXPTYPE type, R_xlen_t n) {
    make_outside_classes();
    const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * (type == INTSXP ? sizeof(int) : sizeof(double));
    if (g_outside_bytes + static_cast<double>(bytes) > g_outside_budget) {
        R_gc();  // runs the finalizers of the vectors it collects
        const double held = g_outside_bytes + static_cast<double>(bytes);
        g_outside_budget = held + (held > kLeastBudget ? held : kLeastBudget);
    }
    SEXP size = PROTECT(Rf_ScalarReal(static_cast<double>(bytes)));
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, size, R_NilValue));
    R_RegisterCFinalizerEx(handle, free_outside, TRUE);
    SEXP length = PROTECT(Rf_ScalarReal(static_cast<double>(n)));
    SEXP v = PROTECT(R_new_altrep(type == INTSXP ? g_outside_int : g_outside_real, handle, length));
    void* memory = std::malloc(bytes);
    R_SetExternalPtrAddr(handle, memory);
    if (memory != nullptr) g_outside_bytes += static_cast<double>(bytes);
    UNPROTECT(4);
    return memory == nullptr ? R_NilValue : v;
}

SEXP copy_model_vector(SEXP from) {
    const R_xlen_t n = XLENGTH(from);
    SEXP to = n >= kOutsideModel ? outside_vector(REALSXP, n) : R_NilValue;
    if (to == R_NilValue) to = Rf_allocVector(REALSXP, n);
    if (n > 0) std::memcpy(REAL(to), REAL(from), static_cast<size_t>(n) * sizeof(double));
    return to;
}

}  // namespace glue
}  // namespace zendrel
