// Waiting on a 32-bit value until another thread changes it; kept apart from the rest of
// the threads seam so that a program linking it takes only these two functions.
#include "os/threads.h"

#include "os/windows/win.h"

namespace tarsel::os {

void wait_while_equal(const std::atomic<std::int32_t>& value, std::int32_t old) {
    static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t));
    // Returns at once when the value differs; a wake between our caller's load and this call
    // is not lost, since the system compares under its own lock.
    WaitOnAddress(const_cast<std::atomic<std::int32_t>*>(&value), &old, sizeof old, INFINITE);
}

void wake_waiters(std::atomic<std::int32_t>& value) { WakeByAddressAll(&value); }

}  // namespace tarsel::os
