// lognet_predict, and sigmoid with it. An input is:
//   a mode byte: odd for exact data (Bytes::exact_value), even for any data,
//   nobs count(64), nfeat count(64),
//   the nobs * nfeat entries of X in column-major order, the nfeat weights,
//   the nobs incoming values of out (which must not matter).
// Two oracles. The first is the call as documented, made literally: nothing
// for nobs <= 0, 0.5 per row for nfeat <= 0, otherwise the BLAS's own dgemv_
// (so the sums come in the BLAS's order) followed by the logistic function
// written out here. The second, for exact data only, sums each row in a
// plain loop: with every partial sum exact, the order cannot matter, so this
// checks that the product really is X times w, row by row.
// Every run also checks that X, w and the counts are unchanged and that
// nothing beside out is written.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode.h"
#include "zendrel.h"

extern "C" void dgemv_(const char* trans, const int* m, const int* n, const double* alpha,
                       const double* a, const int* lda, const double* x, const int* incx,
                       const double* beta, double* y, const int* incy);

namespace {

using zendrel_fuzz::bits_of;
using zendrel_fuzz::same_double;

constexpr size_t kGuard = 8;
const double kSentinel = -1.2345678901234567e+89;

double logistic(double x) { return 1.0 / (std::exp(-x) + 1.0); }

std::vector<double> with_dgemv(const std::vector<double>& X, const std::vector<double>& w,
                               const std::vector<double>& out_in, int nobs, int nfeat) {
    std::vector<double> out = out_in;
    if (nobs <= 0) return out;
    if (nfeat <= 0) {
        for (double& v : out) v = logistic(0.0);
        return out;
    }
    const double one = 1.0, zero = 0.0;
    const int inc = 1;
    dgemv_("n", &nobs, &nfeat, &one, X.data(), &nobs, w.data(), &inc, &zero, out.data(), &inc);
    for (double& v : out) v = logistic(v);
    return out;
}

std::vector<double> with_loop(const std::vector<double>& X, const std::vector<double>& w,
                              const std::vector<double>& out_in, int nobs, int nfeat) {
    std::vector<double> out = out_in;
    for (int r = 0; r < nobs; ++r) {
        double s = 0.0;
        for (int j = 0; j < nfeat; ++j) s += X[r + static_cast<size_t>(j) * nobs] * w[j];
        out[r] = logistic(s);
    }
    return out;
}

std::string dump(const char* name, const std::vector<double>& v) {
    std::string s = name;
    s += " = {";
    char buf[64];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", v[i]);
        s += buf;
    }
    return s + "}\n";
}

void check(const char* oracle, const std::vector<double>& got, const std::vector<double>& want,
           const std::string& call) {
    const long i = zendrel_fuzz::first_difference(got, want);
    if (i < 0) return;
    char buf[256];
    std::snprintf(buf, sizeof buf, "out[%ld]: got %.17g (0x%016llx), want %.17g (0x%016llx)\n", i,
                  got[i], static_cast<unsigned long long>(bits_of(got[i])), want[i],
                  static_cast<unsigned long long>(bits_of(want[i])));
    zendrel_fuzz::fail(oracle, buf + call);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zendrel_fuzz::Bytes in(data, size);
    const bool exact = in.u8() & 1;
    const int nobs = in.count(64), nfeat = in.count(64);
    const size_t rows = nobs > 0 ? static_cast<size_t>(nobs) : 0;
    const size_t cols = nfeat > 0 ? static_cast<size_t>(nfeat) : 0;
    auto next = [&] { return exact ? in.exact_value() : in.value(); };
    std::vector<double> X0(rows * cols), w0(cols), out0(rows);
    for (double& v : X0) v = next();
    for (double& v : w0) v = next();
    for (double& v : out0) v = in.value();

    // The logistic function alone, on every weight.
    for (double v : w0)
        if (!same_double(sigmoid(v), logistic(v))) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "x = %.17g (0x%016llx)", v,
                          static_cast<unsigned long long>(bits_of(v)));
            zendrel_fuzz::fail("sigmoid differs from 1 / (exp(-x) + 1)", buf);
        }

    // Exact-size copies of the inputs, so that the address sanitizer sees a
    // read past their ends; out inside guard bands.
    const std::vector<double> X = X0, w = w0;
    std::vector<double> band(rows + 2 * kGuard, kSentinel);
    for (size_t i = 0; i < rows; ++i) band[kGuard + i] = out0[i];
    int n = nobs, p = nfeat;
    lognet_predict(X.data(), w.data(), band.data() + kGuard, &n, &p);

    char head[96];
    std::snprintf(head, sizeof head, "nobs = %d, nfeat = %d, exact = %d\n", nobs, nfeat, exact);
    const std::string call = head + dump("X", X0) + dump("w", w0) + dump("out on entry", out0);
    if (std::getenv("ZENDREL_FUZZ_SHOW") != nullptr) std::fprintf(stderr, "%s\n", call.c_str());
    for (size_t i = 0; i < kGuard; ++i)
        if (bits_of(band[i]) != bits_of(kSentinel) || bits_of(band[kGuard + rows + i]) != bits_of(kSentinel))
            zendrel_fuzz::fail("lognet_predict wrote outside out", call);
    if (n != nobs || p != nfeat) zendrel_fuzz::fail("lognet_predict changed a count", call);
    // Inputs keep every bit, NaN payloads included.
    for (size_t i = 0; i < X.size(); ++i)
        if (bits_of(X[i]) != bits_of(X0[i])) zendrel_fuzz::fail("lognet_predict changed X", call);
    for (size_t i = 0; i < w.size(); ++i)
        if (bits_of(w[i]) != bits_of(w0[i])) zendrel_fuzz::fail("lognet_predict changed w", call);

    const std::vector<double> got(band.begin() + kGuard, band.begin() + kGuard + rows);
    check("lognet_predict differs from the literal dgemv_ call", got,
          with_dgemv(X0, w0, out0, nobs, nfeat), call);
    if (exact) check("lognet_predict differs from the exact row sums", got,
                     with_loop(X0, w0, out0, nobs, nfeat), call);
    return 0;
}
