#include "os/threads.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>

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

void* run(void* arg) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
    try {
        (*work)();
    } catch (...) {
    }
    work.reset();
    Count& c = count();
    std::lock_guard guard(c.lock);
    if (--c.running == 0) c.idle.notify_all();
    return nullptr;
}

}  // namespace

bool start_detached(std::function<void()> work, std::size_t stack_bytes) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes > 0 && stack_bytes >= static_cast<std::size_t>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attr, stack_bytes);
    auto* arg = new std::function<void()>(std::move(work));
    Count& c = count();
    {
        std::lock_guard guard(c.lock);
        ++c.running;
    }
    pthread_t thread;
    const int started = pthread_create(&thread, &attr, &run, arg);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        delete arg;
        std::lock_guard guard(c.lock);
        if (--c.running == 0) c.idle.notify_all();
        return false;
    }
    return true;
}

std::size_t running_detached() {
    Count& c = count();
    std::lock_guard guard(c.lock);
    return c.running;
}

bool wait_detached(std::chrono::milliseconds limit) {
    Count& c = count();
    std::unique_lock guard(c.lock);
    return c.idle.wait_for(guard, limit, [&] { return c.running == 0; });
}

}  // namespace tarsel::os
