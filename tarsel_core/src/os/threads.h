// Detached threads that the library starts for background jobs, counted so that none
// outlives the library: deinitialization waits for them, bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarsel::os {

// Starts `work` on a new detached thread with at least `stack_bytes` of stack (0: the
// system default). Returns false, without running `work`, when the thread cannot start.
// Any thread; never throws. An exception leaving `work` is swallowed.
bool start_detached(std::function<void()> work, std::size_t stack_bytes = 0);

// Detached threads started and not yet finished.
std::size_t running_detached();

// Waits until no detached thread runs, at most `limit`. Returns whether none runs.
bool wait_detached(std::chrono::milliseconds limit);

// The library's shut-down asks every job to stop before it waits for them: a job reads
// `stop_requested()` between its steps, ends its children and returns. One-shot runs
// (`run_collect`) end their child once it is set. Any thread. `clear_stop` is for a library
// loaded again in the same process (and for tests).
void request_stop();
bool stop_requested();
void clear_stop();

// Blocks while `value` holds `old`; may also return early (the caller loads again and
// decides). `wake_waiters` wakes every thread blocked on `value`: call it after changing it.
// Waits on the address itself with the system's own primitive (a futex on Linux,
// WaitOnAddress on Windows), never through a table of condition variables: the MinGW
// runtime's std::atomic<T>::wait is built that way and sometimes misses a notification,
// leaving its waiter asleep for good.
void wait_while_equal(const std::atomic<std::int32_t>& value, std::int32_t old);
void wake_waiters(std::atomic<std::int32_t>& value);

}  // namespace tarsel::os
