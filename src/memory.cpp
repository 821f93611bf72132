#include "memory.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zendrel {

void* allocate_bytes(size_t bytes) {
    constexpr size_t line = 64, huge = size_t{2} << 20;
    void* p = nullptr;
    if (bytes < huge) return posix_memalign(&p, line, bytes) == 0 ? p : nullptr;
    const size_t rounded = (bytes + huge - 1) / huge * huge;
    if (rounded < bytes || posix_memalign(&p, huge, rounded) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void release(void* p) { std::free(p); }

}  // namespace zendrel
