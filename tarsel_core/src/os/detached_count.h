// The count of detached threads behind os/threads.h, shared by the platform files that start
// them.
#pragma once

#include <functional>

namespace tarsel::os::detail {

// Counts a thread about to start; each call is matched by one detached_finished.
void detached_starting();
// Uncounts a thread that ended or could not start.
void detached_finished();
// The body of a started thread: runs and frees `work` (an exception leaving it is
// swallowed), then uncounts the thread.
void run_detached(std::function<void()>* work);

}  // namespace tarsel::os::detail
