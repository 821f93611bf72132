// Scratch memory: large blocks given back serve later calls, and the blocks
// out at any one time never overlap, however many threads take and give.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "memory.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPooling = false;  // a sanitizer build pools nothing
#else
constexpr bool kPooling = true;
#endif

constexpr size_t kMiB = size_t{1} << 20;

TEST(Memory, LargeBlocksGivenBackServeLaterRequests) {
    if (!kPooling) GTEST_SKIP() << "sanitizer build";
    // The blocks served are held to the end, and a block a case leaves in
    // the pool is of no size a later case could take.
    struct Case {
        const char* name;
        size_t first, then;
        bool same;
    };
    const Case cases[] = {
        {"the same size", 7 * kMiB + 3, 7 * kMiB + 3, true},
        {"smaller, at least half", 11 * kMiB, 6 * kMiB, true},
        {"less than half", 23 * kMiB, 11 * kMiB, false},
        {"larger", 3 * kMiB, 3 * kMiB + 1, false},
    };
    std::vector<void*> held;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* a = zendrel::allocate_bytes(c.first);
        ASSERT_NE(a, nullptr);
        zendrel::release(a);
        void* b = zendrel::allocate_bytes(c.then);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a == b, c.same);
        // The whole request can be written, whichever block serves it.
        std::memset(b, 0x5a, c.then);
        held.push_back(b);
    }
    for (void* b : held) zendrel::release(b);
}

TEST(Memory, BlocksOutNeverOverlapAcrossThreads) {
    // Eight threads take and give back blocks of a few sizes around the
    // pooling threshold, each marking its blocks with its own byte, and
    // check the marks before giving them back: a block handed to two
    // threads at once shows as another thread's mark.
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([t, &wrong] {
            const size_t sizes[] = {kMiB / 2, kMiB, kMiB + 4096, 3 * kMiB};
            for (int r = 0; r < kRounds; ++r) {
                const size_t n = sizes[(r + t) % 4];
                unsigned char* p = static_cast<unsigned char*>(zendrel::allocate_bytes(n));
                if (p == nullptr) {
                    ++wrong[t];
                    continue;
                }
                const unsigned char mark = static_cast<unsigned char>(t + 1);
                p[0] = p[n / 2] = p[n - 1] = mark;
                std::this_thread::yield();
                wrong[t] += p[0] != mark || p[n / 2] != mark || p[n - 1] != mark;
                zendrel::release(p);
            }
        });
    for (std::thread& th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
