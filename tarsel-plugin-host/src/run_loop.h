// The run loop a plug-in's editor on Linux asks its frame for: file-descriptor handlers and
// repeating timers, driven by the thread that runs the editor window. Registration may come
// from any thread; handlers are called on the driving thread without the lock held, so a
// handler may (un)register handlers or timers, itself included, while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ref.h"
#include "vst3/view.h"

namespace tarsel::host {

class RunLoop {
public:
    using Clock = std::chrono::steady_clock;

    RunLoop() = default;
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // kInvalidArgument for a null handler or a negative descriptor; a handler may watch
    // several descriptors. Each registration holds a reference to the handler.
    vst3::tresult add_handler(vst3::linux_ui::IEventHandler* handler, int fd);
    // Drops every registration of `handler`; kResultFalse when it had none.
    vst3::tresult remove_handler(vst3::linux_ui::IEventHandler* handler);
    // A repeating timer every `ms` milliseconds (0 is taken as 1), first due `ms` from now.
    vst3::tresult add_timer(vst3::linux_ui::ITimerHandler* handler, std::uint64_t ms);
    vst3::tresult remove_timer(vst3::linux_ui::ITimerHandler* handler);

    // The watched descriptors, each once.
    std::vector<int> fds() const;
    // Milliseconds until the next timer is due (0 when one is overdue), or -1 with none.
    int ms_to_next_timer() const;
    // Calls onFDIsSet of every handler registered on `fd`.
    void dispatch_fd(int fd);
    // Calls onTimer of every due timer and schedules its next run.
    void dispatch_timers();
    // Waits at most `max_ms` (-1: until something happens) for a watched descriptor to be
    // readable or a timer to fall due, and dispatches what is ready. Returns at once when
    // nothing is registered and `max_ms` is 0.
    void run_once(int max_ms);
    // Drops every handler and timer (the editor closes).
    void clear();

    std::size_t handler_count() const;
    std::size_t timer_count() const;

private:
    struct Watch {
        Ref<vst3::linux_ui::IEventHandler> handler;
        int fd;
    };
    struct Timer {
        Ref<vst3::linux_ui::ITimerHandler> handler;
        std::chrono::milliseconds every;
        Clock::time_point due;
    };
    mutable std::mutex lock_;
    std::vector<Watch> watches_;
    std::vector<Timer> timers_;
};

}  // namespace tarsel::host
