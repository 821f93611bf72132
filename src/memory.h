// Scratch memory of one call: taken before the first step and given back
// before the call returns. Large blocks given back are kept for later calls
// (see memory.cpp), marked for the kernel to take back when it needs them.

#ifndef ZENDREL_MEMORY_H
#define ZENDREL_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace zendrel {

// Memory for `bytes` bytes (at least one), aligned to a cache line, or null.
void* allocate_bytes(size_t bytes);

template <class T>
T* allocate(int64_t n) {
    return static_cast<T*>(allocate_bytes(static_cast<size_t>(n > 0 ? n : 1) * sizeof(T)));
}

// Gives back memory from allocate_bytes (null: nothing).
void release(void* p);

// Tells the kernel it may take back the whole pages of the n bytes at p,
// whose contents are no longer needed; where it cannot be told, nothing.
void let_kernel_take(void* p, size_t n);

// The buffers of one call, released together when it ends. After the first
// refusal every later take returns null too, so a call can ask for all it
// needs and look once at the end.
class Scratch {
  public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        for (int i = 0; i < count_; ++i) release(held_[i]);
    }

    template <class T>
    T* take(int64_t n) {
        if (failed_ || count_ == kMax) {
            failed_ = true;
            return nullptr;
        }
        T* p = allocate<T>(n);
        if (p == nullptr) {
            failed_ = true;
            return nullptr;
        }
        held_[count_++] = p;
        return p;
    }

    bool failed() const { return failed_; }

  private:
    static constexpr int kMax = 8;
    void* held_[kMax] = {};
    int count_ = 0;
    bool failed_ = false;
};

}  // namespace zendrel

#endif
