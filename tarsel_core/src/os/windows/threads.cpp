#include "os/threads.h"

#include <process.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "os/detached_count.h"
#include "os/windows/win.h"

namespace tarsel::os {

namespace {

unsigned __stdcall run(void* arg) {
    detail::run_detached(static_cast<std::function<void()>*>(arg));
    return 0;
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
    detail::detached_starting();
    // The size is the stack's reservation, which is what limits its depth; 0 takes the
    // program's default. The runtime's own thread start sets up its per-thread state.
    const auto stack = static_cast<unsigned>(std::min<std::size_t>(stack_bytes, 1u << 30));
    const std::uintptr_t thread =
        _beginthreadex(nullptr, stack, &run, arg, stack > 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (thread == 0) {
        delete arg;
        detail::detached_finished();
        return false;
    }
    // Detached: nobody joins it, so its handle is not kept.
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
}

}  // namespace tarsel::os
