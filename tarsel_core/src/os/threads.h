// Detached threads that the library starts for background jobs, counted so that none
// outlives the library: deinitialization waits for them, bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace tarsel::os {

// Starts `work` on a new detached thread with at least `stack_bytes` of stack (0: the
// system default). Returns false, without running `work`, when the thread cannot start.
// Any thread. An exception leaving `work` is swallowed.
bool start_detached(std::function<void()> work, std::size_t stack_bytes = 0);

// Detached threads started and not yet finished.
std::size_t running_detached();

// Waits until no detached thread runs, at most `limit`. Returns whether none runs.
bool wait_detached(std::chrono::milliseconds limit);

}  // namespace tarsel::os
