/*
 * Per-thread state set by a FailAllocation's lifetime decides whether the wrapper forwards a
 * request or returns ENOMEM.
 */
#include "failing_alloc.h"

#include <cerrno>
#include <cstddef>

extern "C" int __real_posix_memalign(void** p, std::size_t alignment, std::size_t size);

namespace {

thread_local bool armed = false;
thread_local long fail_from = 0;
thread_local long count = 0;

}  // namespace

extern "C" int __wrap_posix_memalign(void** p, std::size_t alignment, std::size_t size) {
    // Unarmed calls are not counted; refused ones are. With fail_from 2, counts 0 and 1 pass and
    // the third call fails.
    if (armed && count++ >= fail_from) return ENOMEM;
    return __real_posix_memalign(p, alignment, size);
}

namespace zendrel_test {

FailAllocation::FailAllocation(long n) {
    fail_from = n;
    count = 0;
    armed = true;
}

FailAllocation::~FailAllocation() { armed = false; }

long FailAllocation::asked() const { return count; }

}  // namespace zendrel_test
