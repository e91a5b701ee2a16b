/*
 * Keeps a process-wide count of running detached threads under a mutex, signalling a condition
 * variable when it falls to zero so wait_detached can block until all have ended, and an atomic
 * stop flag that threads can poll.
 */
#include "os/detached_count.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "os/threads.h"

namespace tarsel::os {

namespace {

struct Count {
    std::mutex lock;
    std::condition_variable idle;
    std::size_t running = 0;
};

// Never destroyed: a thread may still be finishing while statics are torn down.
Count& count() {
    static auto* c = new Count;
    return *c;
}

std::atomic<bool> stopping{false};

}  // namespace

namespace detail {

void detached_starting() {
    Count& c = count();
    std::lock_guard guard(c.lock);
    ++c.running;
}

void detached_finished() {
    Count& c = count();
    std::lock_guard guard(c.lock);
    if (--c.running == 0) c.idle.notify_all();
}

void run_detached(std::function<void()>* work) {
    std::unique_ptr<std::function<void()>> owned(work);
    try {
        (*owned)();
    } catch (...) {
    }
    // The work is freed before uncounting, so a waiter woken by wait_detached finds its captures
    // already destroyed.
    owned.reset();
    detached_finished();
}

}  // namespace detail

std::size_t running_detached() {
    Count& c = count();
    std::lock_guard guard(c.lock);
    return c.running;
}

bool wait_detached(std::chrono::milliseconds limit) {
    Count& c = count();
    std::unique_lock guard(c.lock);
    // True when the count reached zero within the limit; false on timeout.
    return c.idle.wait_for(guard, limit, [&] { return c.running == 0; });
}

void request_stop() { stopping.store(true, std::memory_order_release); }

bool stop_requested() { return stopping.load(std::memory_order_acquire); }

void clear_stop() { stopping.store(false, std::memory_order_release); }

}  // namespace tarsel::os
