// The platform-free timing of run_collect, shared by its Linux and Windows realisations:
// the caller's limit, the library's stop flag (and the caller's own), and the grace after
// the child's exit, each checked between waits on the pipes that last at most kCollectStep.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "os/process.h"

namespace tarsel::os {

// The longest single wait on the pipes, so the stop flag is seen this soon.
inline constexpr std::chrono::milliseconds kCollectStep{50};

class CollectClock {
public:
    enum class End { none, timed_out, stopped, drained };
    struct Step {
        End end = End::none;
        std::chrono::steady_clock::duration wait{};  // when `end` is none: how long to wait next
    };

    // `keep_going` (may be empty) must outlive the clock; answering false is a stop.
    CollectClock(std::optional<std::chrono::milliseconds> limit, const std::function<bool()>& keep_going);

    // Before each wait on the pipes: notes the child's exit (reaping it, which does not
    // close the pipes) and says whether to stop reading, and otherwise how long to wait.
    Step next(ChildProcess& child);

private:
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::time_point> grace_end_;
    const std::function<bool()>& keep_going_;
};

// After the reading: a child that closed its pipes but runs on is waited for within the
// limit and while no stop is asked; one that timed out or was stopped is killed; then the
// status is taken (the child is always reaped).
void finish_collect(ChildProcess& child, CollectClock& clock, RunResult& result);

}  // namespace tarsel::os
