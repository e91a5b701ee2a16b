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

// The library's shut-down asks every job to stop before it waits for them: a job reads
// `stop_requested()` between its steps, ends its children and returns. One-shot runs
// (`run_collect`) end their child once it is set. Any thread. `clear_stop` is for a library
// loaded again in the same process (and for tests).
void request_stop();
bool stop_requested();
void clear_stop();

}  // namespace tarsel::os
