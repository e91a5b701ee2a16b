// Waiting on a 32-bit value until another thread changes it; kept apart from the rest of
// the threads seam so that a program linking it takes only these two functions.
#include "os/threads.h"

namespace tarsel::os {

void wait_while_equal(const std::atomic<std::int32_t>& value, std::int32_t old) {
    // libstdc++ waits on a 32-bit atomic with the futex directly.
    value.wait(old, std::memory_order_relaxed);
}

void wake_waiters(std::atomic<std::int32_t>& value) { value.notify_all(); }

}  // namespace tarsel::os
