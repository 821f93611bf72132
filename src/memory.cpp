#include "memory.h"

#include <cstdlib>

namespace zendrel {

// Plain pages, not huge ones. Asked for with madvise(MADV_HUGEPAGE), the
// buffers of a fresh one-epoch call at 10^6 x 2^20 took some 45 huge-page
// faults instead of 20,000 small ones, yet its system time went from a
// steady 0.04-0.07 s to anywhere in 0.02-0.30 s (a huge page is cleared at
// its fault, and on a virtual machine whose host takes back free memory it
// comes from memory the host must first give again), and the steps ran no
// faster with them (a row's records are prefetched rows ahead): medians of
// ten fresh processes, 0.77 s with huge pages, 0.71 s without.
void* allocate_bytes(size_t bytes) {
    constexpr size_t line = 64;
    void* p = nullptr;
    return posix_memalign(&p, line, bytes) == 0 ? p : nullptr;
}

void release(void* p) { std::free(p); }

}  // namespace zendrel
