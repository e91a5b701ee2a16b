#include "os/threads.h"

#include <process.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "os/windows/win.h"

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

void finished() {
    Count& c = count();
    std::lock_guard guard(c.lock);
    if (--c.running == 0) c.idle.notify_all();
}

unsigned __stdcall run(void* arg) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
    try {
        (*work)();
    } catch (...) {
    }
    work.reset();
    finished();
    return 0;
}

}  // namespace

bool start_detached(std::function<void()> work, std::size_t stack_bytes) {
    auto* arg = new std::function<void()>(std::move(work));
    {
        Count& c = count();
        std::lock_guard guard(c.lock);
        ++c.running;
    }
    // The size is the stack's reservation, which is what limits its depth; 0 takes the
    // program's default. The runtime's own thread start sets up its per-thread state.
    const auto stack = static_cast<unsigned>(std::min<std::size_t>(stack_bytes, 1u << 30));
    const std::uintptr_t thread =
        _beginthreadex(nullptr, stack, &run, arg, stack > 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (thread == 0) {
        delete arg;
        finished();
        return false;
    }
    // Detached: nobody joins it, so its handle is not kept.
    CloseHandle(reinterpret_cast<HANDLE>(thread));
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
