// The hand-off of a threaded file reader: the next chunk is made on a
// thread of its own while the caller uses the one before, and the caller
// takes it once the thread is done. Used by the svmlight and the CSV
// streams; knows nothing of what a chunk holds, nor of R.

#ifndef ZENDREL_READ_AHEAD_H
#define ZENDREL_READ_AHEAD_H

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace zendrel {

class ReadAhead {
public:
    // `make(stream)` makes the next chunk into the stream's own buffers; it
    // may end early once stop_flag() is set.
    ReadAhead(void (*make)(void*), void* stream) : make_(make), stream_(stream), pid_(getpid()) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() { stop(); }

    // Starts making the next chunk on the thread; when no thread can be
    // started, wait() makes it.
    void start() {
        made_ = false;
        try {
            worker_ = std::thread([this] {
                make_(stream_);
                made_ = true;
            });
        } catch (...) {
        }
    }

    // Returns once the chunk started last is made (made here if no thread
    // made it).
    void wait() {
        if (worker_.joinable()) worker_.join();
        if (!made_) {
            make_(stream_);
            made_ = true;
        }
    }

    // Whether the stream was opened by this process: false in a forked
    // child, which has the stream's memory but not its thread.
    bool ours() const { return pid_ == getpid(); }

    // Asks the chunk under way to stop and waits for its thread.
    void stop() {
        stop_.store(true, std::memory_order_relaxed);
        if (worker_.joinable()) worker_.join();
    }

    const std::atomic<bool>* stop_flag() const { return &stop_; }

private:
    void (*make_)(void*);
    void* stream_;
    const pid_t pid_;
    // Written by the thread, read after joining it.
    bool made_ = false;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// A stream just made with `new (std::nothrow)` (null when memory could not
// be had), with its file (`file.ok()`, `file.error()`) and its ReadAhead
// (`ahead`), started on its first chunk; or null, freed, with the reason in
// message[0 .. size).
template <class Stream>
Stream* start_stream(Stream* s, char* message, size_t size) {
    if (!s) {
        std::snprintf(message, size, "not enough memory to open the file");
        return nullptr;
    }
    if (!s->file.ok()) {
        std::snprintf(message, size, "%s", s->file.error());
        delete s;
        return nullptr;
    }
    s->ahead.start();
    return s;
}

}  // namespace zendrel

#endif
