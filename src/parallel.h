// Work split into parts that threads run side by side. A part's work is
// fixed by its number alone, never by which thread runs it or when, so a
// result is the same for any number of threads.

#ifndef ZENDREL_PARALLEL_H
#define ZENDREL_PARALLEL_H

#include <cstdint>
#include <thread>

namespace zendrel {

// The most threads a call starts.
constexpr int kMaxThreads = 64;

inline int clamp_threads(int threads) {
    return threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads;
}

// Runs f(0), ..., f(parts - 1), part 0 on the calling thread and each other
// part on a thread of its own; a part whose thread cannot be started runs
// on the calling thread once part 0 is done. Returns when all are done.
// f must not throw.
template <class F>
void run_parts(int parts, const F& f) {
    parts = clamp_threads(parts);
    if (parts == 1) {
        f(0);
        return;
    }
    std::thread pool[kMaxThreads];
    bool started[kMaxThreads] = {};
    for (int t = 1; t < parts; ++t) {
        try {
            pool[t] = std::thread([&f, t] { f(t); });
            started[t] = true;
        } catch (...) {
        }
    }
    f(0);
    for (int t = 1; t < parts; ++t) {
        if (started[t])
            pool[t].join();
        else
            f(t);
    }
}

// The first of n items that part t of `parts` takes: even shares in order.
inline int64_t share_begin(int64_t n, int parts, int t) {
    return static_cast<int64_t>((static_cast<__int128>(n) * t) / parts);
}

}  // namespace zendrel

#endif
