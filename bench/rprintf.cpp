// The core library prints through R's Rprintf; outside R the benchmark
// programs give it the C library's stdout instead.
#include <cstdarg>
#include <cstdio>

extern "C" void Rprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}
