#include "outside.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

#include "../memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The memory of collected vectors of kPooledFrom bytes or more is kept for
// the next vectors of the same size, up to kPoolBytes: a model trained a few
// rows a call asks for the same three sizes every call, and fresh memory
// costs a page fault every 4 KB (at 2^20 features most of such a call).
// Kept memory is given to the kernel to take back when it needs it
// (MADV_FREE): while it has not, reusing it costs nothing.
constexpr size_t kPooledFrom = size_t{1} << 20;
constexpr double kPoolBytes = 512.0 * 1024 * 1024;
constexpr int kPoolSlots = 96;
struct Pooled {
    void* memory;
    size_t bytes;
};
Pooled g_pool[kPoolSlots];
int g_pooled = 0;
double g_pool_bytes = 0.0;

void* take_memory(size_t bytes) {
    for (int k = 0; k < g_pooled; ++k) {
        if (g_pool[k].bytes != bytes) continue;
        void* memory = g_pool[k].memory;
        g_pool[k] = g_pool[--g_pooled];
        g_pool_bytes -= static_cast<double>(bytes);
        return memory;
    }
    return std::malloc(bytes);
}

void give_memory(void* memory, size_t bytes) {
    if (bytes >= kPooledFrom && g_pooled < kPoolSlots &&
        g_pool_bytes + static_cast<double>(bytes) <= kPoolBytes) {
        zendrel::let_kernel_take(memory, bytes);
        g_pool[g_pooled++] = Pooled{memory, bytes};
        g_pool_bytes += static_cast<double>(bytes);
        return;
    }
    std::free(memory);
}

void free_outside(SEXP handle) {
    void* memory = R_ExternalPtrAddr(handle);
    if (memory != nullptr) {
        const double bytes = REAL(R_ExternalPtrTag(handle))[0];
        g_outside_bytes -= bytes;
        give_memory(memory, static_cast<size_t>(bytes));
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
    void* memory = take_memory(bytes);
    R_SetExternalPtrAddr(handle, memory);
    if (memory != nullptr) g_outside_bytes += static_cast<double>(bytes);
    UNPROTECT(4);
    return memory == nullptr ? R_NilValue : v;
}

SEXP copy_model_vector(SEXP from, int64_t* nonfinite, int64_t* nans) {
    const R_xlen_t n = XLENGTH(from);
    SEXP to = n >= kOutsideModel ? outside_vector(REALSXP, n) : R_NilValue;
    if (to == R_NilValue) to = Rf_allocVector(REALSXP, n);
    const double* a = REAL(from);
    double* b = REAL(to);
    // v - v is 0 for a finite v and NaN otherwise. Four at a time the copy
    // and the counts cost what a memcpy costs; one at a time three times
    // as much.
    int64_t bad = 0, nan = 0;
    R_xlen_t j = 0;
#if defined(__SSE2__)
    __m128i bad0 = _mm_setzero_si128(), bad1 = bad0, nan0 = bad0, nan1 = bad0;
    for (; j + 4 <= n; j += 4) {
        const __m128d v0 = _mm_loadu_pd(a + j), v1 = _mm_loadu_pd(a + j + 2);
        _mm_storeu_pd(b + j, v0);
        _mm_storeu_pd(b + j + 2, v1);
        const __m128d d0 = _mm_sub_pd(v0, v0), d1 = _mm_sub_pd(v1, v1);
        // A mask lane is all ones, -1 as an integer: subtracting counts it.
        bad0 = _mm_sub_epi64(bad0, _mm_castpd_si128(_mm_cmpunord_pd(d0, d0)));
        bad1 = _mm_sub_epi64(bad1, _mm_castpd_si128(_mm_cmpunord_pd(d1, d1)));
        nan0 = _mm_sub_epi64(nan0, _mm_castpd_si128(_mm_cmpunord_pd(v0, v0)));
        nan1 = _mm_sub_epi64(nan1, _mm_castpd_si128(_mm_cmpunord_pd(v1, v1)));
    }
    int64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(bad0, bad1));
    bad = lanes[0] + lanes[1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(nan0, nan1));
    nan = lanes[0] + lanes[1];
#endif
    for (; j < n; ++j) {
        const double v = a[j];
        b[j] = v;
        bad += !(v - v == 0.0);
        nan += v != v;
    }
    *nonfinite = bad;
    *nans = nan;
    return to;
}

}  // namespace glue
}  // namespace zendrel
