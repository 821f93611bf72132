// The readers of values: a row's numbers, row weights and labels, checked
// as they are read. The R layer's checks (R/check.R) and the learner's
// quick path both go through these, so that they refuse the same values;
// the R layer words the error from the finding.

#include <cmath>

#include "../parallel.h"
#include "../zendrel.h"
#include "glue.h"
#include "read.h"

namespace zendrel {
namespace glue {

namespace {

// Non-finite values (NA included) and values outside what `kind` allows,
// counted without a branch per value.
struct Counts {
    int64_t nonfinite, outside;
};

bool allowed(double v, Values kind) {
    switch (kind) {
        case Values::weights: return v >= 0.0;
        case Values::labels: return v >= 0.0 && v <= 1.0;
        case Values::row: break;
    }
    return true;
}

Counts count_doubles(const double* v, int64_t n, Values kind) {
    Counts c{0, 0};
    if (kind == Values::row) {
        for (int64_t k = 0; k < n; ++k) c.nonfinite += !std::isfinite(v[k]);
    } else if (kind == Values::weights) {
        for (int64_t k = 0; k < n; ++k) {
            c.nonfinite += !std::isfinite(v[k]);
            c.outside += v[k] < 0.0;
        }
    } else {
        for (int64_t k = 0; k < n; ++k) {
            c.nonfinite += !std::isfinite(v[k]);
            c.outside += (v[k] < 0.0) | (v[k] > 1.0);
        }
    }
    return c;
}

// Long vectors are counted in parts side by side: counts add up the same
// however they are split.
Counts count_doubles_in_parts(const double* v, int64_t n, Values kind) {
    const int parts = pass_parts(n);
    if (parts == 1) return count_doubles(v, n, kind);
    Counts part[kMaxThreads];
    run_parts(parts, [&](int t) {
        const int64_t lo = share_begin(n, parts, t), hi = share_begin(n, parts, t + 1);
        part[t] = count_doubles(v + lo, hi - lo, kind);
    });
    Counts c{0, 0};
    for (int t = 0; t < parts; ++t) {
        c.nonfinite += part[t].nonfinite;
        c.outside += part[t].outside;
    }
    return c;
}

Counts count_ints(const int* v, int64_t n, int shift, Values kind) {
    Counts c{0, 0};
    const int64_t low = kind == Values::row ? INT64_MIN : 0;
    const int64_t high = kind == Values::labels ? 1 : INT64_MAX;
    for (int64_t k = 0; k < n; ++k) {
        const int64_t a = int64_t{v[k]} - shift;
        c.nonfinite += v[k] == NA_INTEGER;
        c.outside += (v[k] != NA_INTEGER) & ((a < low) | (a > high));
    }
    return c;
}

}  // namespace

Finding read_values(SEXP v, Values kind, double* out, bool codes) {
    const int64_t n = XLENGTH(v);
    Finding found{Fault::none, 0};
    if (TYPEOF(v) == REALSXP) {
        const double* x = REAL(v);
        const Counts c = count_doubles_in_parts(x, n, kind);
        if (c.nonfinite) {
            while (std::isfinite(x[found.at])) ++found.at;
            found.fault = Fault::not_finite;
        } else if (c.outside) {
            while (allowed(x[found.at], kind)) ++found.at;
            found.fault = Fault::outside;
        } else if (out) {
            for (int64_t k = 0; k < n; ++k) out[k] = x[k];
        }
        return found;
    }
    // Integers and logicals (and a factor's codes, counted from 1).
    const int* x = TYPEOF(v) == LGLSXP ? LOGICAL(v) : INTEGER(v);
    const int shift = codes ? 1 : 0;
    const Counts c = count_ints(x, n, shift, kind);
    if (c.nonfinite) {
        while (x[found.at] != NA_INTEGER) ++found.at;
        found.fault = Fault::not_finite;
    } else if (c.outside) {
        while (allowed(static_cast<double>(x[found.at] - shift), kind)) ++found.at;
        found.fault = Fault::outside;
    } else if (out) {
        for (int64_t k = 0; k < n; ++k) out[k] = static_cast<double>(x[k] - shift);
    }
    return found;
}

Finding read_class_codes(const double* y, int64_t n, int64_t classes) {
    for (int64_t r = 0; r < n; ++r)
        if (!(y[r] >= 0 && y[r] < static_cast<double>(classes)) || y[r] != std::floor(y[r]))
            return Finding{std::isfinite(y[r]) ? Fault::outside : Fault::not_finite, r};
    return Finding{Fault::none, 0};
}

}  // namespace glue
}  // namespace zendrel

using namespace zendrel::glue;

extern "C" {

// Checks values as the readers read them.
//   x     a double, integer or logical vector (or matrix, read as its
//         values in order)
//   kind  0 a row's numbers: finite; 1 weights: finite and >= 0; 2 labels:
//         finite and in [0, 1]
// Returns NULL when all is well, or c(fault, position): fault 1 a value is
// NA, NaN or infinite, 2 a value lies outside what `kind` allows (checked
// only when every value is finite); position the 1-based place of the
// first such value, as a double.
ZENDREL_EXPORT SEXP zendrel_check_values(SEXP x, SEXP kind) {
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
        Rf_error("zendrel_check_values: `x` must be numbers or logicals");
    const int k = Rf_asInteger(kind);
    if (k < 0 || k > 2) Rf_error("zendrel_check_values: `kind` must be 0, 1 or 2");
    const Finding found = read_values(x, static_cast<Values>(k), nullptr, false);
    if (found.fault == Fault::none) return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = static_cast<double>(found.fault);
    REAL(out)[1] = static_cast<double>(found.at + 1);
    UNPROTECT(1);
    return out;
}

}  // extern "C"
