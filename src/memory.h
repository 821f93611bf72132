// Scratch memory of one call: taken from the heap before the first step and
// given back before the call returns. Nothing is kept between calls.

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

void release(void* p);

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
