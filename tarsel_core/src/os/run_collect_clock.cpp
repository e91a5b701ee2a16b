/*
 * Decides, between waits on a child's pipes, whether collecting ends and how long the next wait
 * may last. CollectClock holds the caller's deadline and the grace end that begins once the child
 * has exited. finish_collect then drives the same clock after the reading to wait for, kill or
 * reap the child. The clock is asked before each wait, and the grace starts at the first call that
 * finds the child exited.
 */
#include "os/run_collect_clock.h"

#include <algorithm>

#include "os/threads.h"

namespace tarsel::os {

CollectClock::CollectClock(std::optional<std::chrono::milliseconds> limit, const std::function<bool()>& keep_going)
    : keep_going_(keep_going) {
    if (limit) deadline_ = Clock::now() + *limit;
}

CollectClock::Step CollectClock::next(ChildProcess& child) {
    // A stop is checked before the deadline, so when both hold, the run ends as stopped and not as
    // timed out.
    if (stop_requested() || (keep_going_ && !keep_going_())) return {End::stopped, {}};
    const auto now = Clock::now();
    if (deadline_ && now >= *deadline_) return {End::timed_out, {}};
    if (!grace_end_ && child.wait_for(std::chrono::milliseconds(0))) grace_end_ = now + kRunExitGrace;
    if (grace_end_ && now >= *grace_end_) return {End::drained, {}};
    Clock::duration wait = kCollectStep;
    // Each wait is cut short to end at the deadline or the grace end, so 30 ms left gives a 30 ms
    // wait instead of kCollectStep's 50.
    if (deadline_) wait = std::min(wait, *deadline_ - now);
    if (grace_end_) wait = std::min(wait, *grace_end_ - now);
    return {End::none, wait};
}

void finish_collect(ChildProcess& child, CollectClock& clock, RunResult& result) {
    while (!result.timed_out && !result.stopped && !child.status()) {
        const CollectClock::Step step = clock.next(child);
        if (step.end == CollectClock::End::timed_out) result.timed_out = true;
        if (step.end == CollectClock::End::stopped) result.stopped = true;
        if (step.end == CollectClock::End::none) {
            // Rounded up, so 0.3 ms left becomes a 1 ms wait rather than one of 0 ms.
            child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(step.wait));
        }
    }
    if (result.timed_out || result.stopped) child.kill();
    result.status = child.wait();
}

}  // namespace tarsel::os
