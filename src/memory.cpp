#include "memory.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zendrel {
namespace {

constexpr size_t kLine = 64;

// Blocks of kPooledFrom bytes or more are given back to a pool of up to
// kPoolBytes when they are released, and a later block of at least half
// the size takes one from there: a call's buffers come to the next call
// (the next fold, chunk, setting or fit of the same data) without a page
// fault, where fresh memory costs one every 4 KB (at 10^6 x 2^20, 27
// values a row, a row index alone is 132 MB: 33,000 faults, some 60 ms).
// Blocks held are given to the kernel to take back when it needs the
// memory (MADV_FREE): while it has not, reusing them costs nothing.
// A sanitizer build pools nothing, so that every block stays checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif
constexpr size_t kPooledFrom = size_t{1} << 20;
constexpr size_t kPoolBytes = size_t{512} << 20;
constexpr int kLiveSlots = 256, kPoolSlots = 32;

struct Block {
    void* memory;
    size_t bytes;
};
// Calls on several threads (cross-validation's settings) share the pool.
std::mutex g_lock;
Block g_live[kLiveSlots];  // blocks out that may go to the pool
int g_lives = 0;
Block g_pool[kPoolSlots];
int g_pooled = 0;
size_t g_pool_bytes = 0;

}  // namespace

void let_kernel_take(void* memory, size_t bytes) {
#if defined(MADV_FREE)
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(memory) + page - 1) / page * page;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(memory) + bytes) / page * page;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_FREE);
#else
    (void)memory;
    (void)bytes;
#endif
}

// Fresh blocks are plain pages, not huge ones. Asked for with
// madvise(MADV_HUGEPAGE), the buffers of a fresh one-epoch call at
// 10^6 x 2^20 took some 45 huge-page faults instead of 20,000 small ones,
// yet its system time went from a steady 0.04-0.07 s to anywhere in
// 0.02-0.30 s (a huge page is cleared at its fault, and on a virtual
// machine whose host takes back free memory it comes from memory the host
// must first give again), and the steps ran no faster with them (a row's
// records are prefetched rows ahead): medians of ten fresh processes,
// 0.77 s with huge pages, 0.71 s without.
void* allocate_bytes(size_t bytes) {
    const bool pooled = kPooling && bytes >= kPooledFrom;
    if (pooled) {
        std::lock_guard<std::mutex> hold(g_lock);
        int best = -1;
        for (int k = 0; k < g_pooled; ++k) {
            const size_t have = g_pool[k].bytes;
            if (have >= bytes && have / 2 <= bytes && (best < 0 || have < g_pool[best].bytes))
                best = k;
        }
        if (best >= 0 && g_lives < kLiveSlots) {
            const Block b = g_pool[best];
            g_pool[best] = g_pool[--g_pooled];
            g_pool_bytes -= b.bytes;
            g_live[g_lives++] = b;
            return b.memory;
        }
    }
    void* p = nullptr;
    if (posix_memalign(&p, kLine, bytes) != 0) return nullptr;
    if (pooled) {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_lives < kLiveSlots) g_live[g_lives++] = Block{p, bytes};
    }
    return p;
}

void release(void* p) {
    if (p == nullptr) return;
    if (kPooling) {
        std::lock_guard<std::mutex> hold(g_lock);
        for (int k = 0; k < g_lives; ++k) {
            if (g_live[k].memory != p) continue;
            const Block b = g_live[k];
            g_live[k] = g_live[--g_lives];
            if (g_pooled < kPoolSlots && g_pool_bytes + b.bytes <= kPoolBytes) {
                let_kernel_take(b.memory, b.bytes);
                g_pool[g_pooled++] = b;
                g_pool_bytes += b.bytes;
                return;
            }
            break;
        }
    }
    std::free(p);
}

}  // namespace zendrel
