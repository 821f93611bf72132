/*
 * Provides Rprintf with C linkage that formats its arguments as printf would and appends the text
 * to a list held in a function-local static.
 */
#include "rprintf_stub.h"

#include <cstdarg>
#include <cstdio>

namespace zendrel_test {
std::vector<std::string>& console() {
    static std::vector<std::string> calls;
    return calls;
}
}  // namespace zendrel_test

extern "C" void Rprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring vsnprintf uses up args, so the second one needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    zendrel_test::console().push_back(text);
}
