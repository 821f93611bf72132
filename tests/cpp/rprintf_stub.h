// The C++ tests' stand-in for R's console: every Rprintf call is kept as
// one string, so output can be compared byte for byte and call by call.
#ifndef ZENDREL_TESTS_RPRINTF_STUB_H
#define ZENDREL_TESTS_RPRINTF_STUB_H

#include <string>
#include <vector>

namespace zendrel_test {

// The text of each Rprintf call since the last clear, in order.
std::vector<std::string>& console();

inline std::string console_text() {
    std::string all;
    for (const auto& s : console()) all += s;
    return all;
}

}  // namespace zendrel_test

#endif
