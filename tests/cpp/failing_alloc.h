// Makes the library's scratch allocations fail on demand, for the tests of
// what a call does without memory. The test binary is linked with
// --wrap=posix_memalign, so every posix_memalign call of the code linked
// into it (the library's allocate_bytes among them) comes here first; the
// library itself has no switch of its own.
#ifndef ZENDREL_TESTS_FAILING_ALLOC_H
#define ZENDREL_TESTS_FAILING_ALLOC_H

namespace zendrel_test {

// While alive, the calling thread's allocation number `n` (counting from 0)
// and every later one fails; other threads are left alone.
class FailAllocation {
  public:
    explicit FailAllocation(long n);
    ~FailAllocation();
    FailAllocation(const FailAllocation&) = delete;
    FailAllocation& operator=(const FailAllocation&) = delete;
    // How many allocations the thread asked for since the construction.
    long asked() const;
};

}  // namespace zendrel_test

#endif
