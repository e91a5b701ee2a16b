#include "os/threads.h"

#include <pthread.h>

#include <new>

#include "os/detached_count.h"

namespace tarsel::os {

namespace {

void* run(void* arg) {
    detail::run_detached(static_cast<std::function<void()>*>(arg));
    return nullptr;
}

}  // namespace

bool start_detached(std::function<void()> work, std::size_t stack_bytes) {
    // Out of memory is a thread that cannot start, never an exception: callers start threads
    // while holding state that an unwinding would leave half made.
    std::function<void()>* arg = nullptr;
    try {
        arg = new std::function<void()>(std::move(work));
    } catch (const std::bad_alloc&) {
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete arg;
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes > 0 && stack_bytes >= static_cast<std::size_t>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attr, stack_bytes);
    detail::detached_starting();
    pthread_t thread;
    const int started = pthread_create(&thread, &attr, &run, arg);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        delete arg;
        detail::detached_finished();
        return false;
    }
    return true;
}

}  // namespace tarsel::os
