// print_matrix against a rendering made here, fragment by fragment. An input
// is a byte for nrow and one for ncol, each modulo 17, then the nrow * ncol
// entries of m in column-major order. When either count is 0 the input's
// next two bytes give the other count, from 0 to 4095, instead, and m is a
// null pointer: nothing may be read from it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "decode.h"
#include "rprintf_stub.h"
#include "zendrel.h"

namespace {

std::string format(const char* fmt, double v) {
    char buf[512];  // "%.4f" of the largest double needs 315 characters
    const int n = std::snprintf(buf, sizeof buf, fmt, v);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The expected Rprintf calls, one string each: per row the label, every
// element, the line end; then the closing line end.
std::vector<std::string> expected(const std::vector<double>& m, uint64_t nrow, uint64_t ncol) {
    std::vector<std::string> calls;
    for (uint64_t i = 0; i < nrow; ++i) {
        char label[32];
        std::snprintf(label, sizeof label, "%d:", static_cast<int32_t>(static_cast<uint32_t>(i)));
        calls.push_back(label);
        for (uint64_t j = 0; j < ncol; ++j) calls.push_back(format("\t%.4f", m[i + nrow * j]));
        calls.push_back("\n");
    }
    calls.push_back("\n");
    return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zendrel_fuzz::Bytes in(data, size);
    uint64_t nrow = in.u8() % 17, ncol = in.u8() % 17;
    if (nrow == 0 && ncol != 0) ncol = (in.u8() | (in.u8() << 8)) & 0xfff;
    else if (ncol == 0 && nrow != 0) nrow = (in.u8() | (in.u8() << 8)) & 0xfff;
    const size_t cells = static_cast<size_t>(nrow * ncol);
    std::vector<double> m0(cells);
    for (double& v : m0) v = in.value();
    const std::vector<double> m = m0;  // exact size: a read past its end is seen

    zendrel_test::console().clear();
    print_matrix(cells ? m.data() : nullptr, nrow, ncol);
    const std::vector<std::string>& got = zendrel_test::console();
    const std::vector<std::string> want = expected(m0, nrow, ncol);

    char head[96];
    std::snprintf(head, sizeof head, "nrow = %llu, ncol = %llu, %zu calls, want %zu\n",
                  static_cast<unsigned long long>(nrow), static_cast<unsigned long long>(ncol),
                  got.size(), want.size());
    if (got.size() != want.size()) zendrel_fuzz::fail("print_matrix made the wrong number of calls", head);
    for (size_t k = 0; k < want.size(); ++k)
        if (got[k] != want[k])
            zendrel_fuzz::fail("print_matrix wrote a different fragment",
                               head + ("call " + std::to_string(k) + ": got \"" + got[k] +
                                       "\", want \"" + want[k] + "\""));
    for (size_t k = 0; k < cells; ++k)
        if (zendrel_fuzz::bits_of(m[k]) != zendrel_fuzz::bits_of(m0[k]))
            zendrel_fuzz::fail("print_matrix changed m", head);
    return 0;
}
