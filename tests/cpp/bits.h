// Doubles in the tests are compared by their bits: a tolerance, even of a
// few ULPs, hides exactly the faults that matter in this library. Any two
// NaNs count as equal, whatever their sign or payload.
#ifndef ZENDREL_TESTS_BITS_H
#define ZENDREL_TESTS_BITS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zendrel_test {

inline uint64_t bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline bool same_bits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

inline std::string show(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g (0x%016llx)", x,
                  static_cast<unsigned long long>(bits(x)));
    return buf;
}

inline ::testing::AssertionResult SameBits(double actual, double expected) {
    if (same_bits(actual, expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << show(actual) << ", want " << show(expected);
}

inline ::testing::AssertionResult SameBits(const std::vector<double>& actual,
                                           const std::vector<double>& expected) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure()
               << "length " << actual.size() << ", want " << expected.size();
    for (size_t i = 0; i < actual.size(); ++i)
        if (!same_bits(actual[i], expected[i]))
            return ::testing::AssertionFailure() << "element " << i << ": got "
                                                 << show(actual[i]) << ", want "
                                                 << show(expected[i]);
    return ::testing::AssertionSuccess();
}

}  // namespace zendrel_test

#endif
