#include "run_loop.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

#include <algorithm>
#include <functional>
#include <thread>

namespace tarsel::host {

using namespace vst3;
using linux_ui::IEventHandler;
using linux_ui::ITimerHandler;

namespace {

// Moves every entry of `handler` out of `list` into `gone`, the others keeping their order.
// Room for them is made first, so that once they move nothing can fail: false, with nothing
// changed, when that room cannot be had.
template <class Entry, class Handler>
bool take_entries(std::vector<Entry>& list, const Handler* handler, std::vector<Entry>& gone) {
    auto match = [&](const Entry& e) { return e.handler.get() == handler; };
    try {
        gone.reserve(static_cast<std::size_t>(std::count_if(list.begin(), list.end(), match)));
    } catch (...) {
        return false;
    }
    auto it = std::stable_partition(list.begin(), list.end(), std::not_fn(match));
    std::move(it, list.end(), std::back_inserter(gone));
    list.erase(it, list.end());
    return true;
}

}  // namespace

tresult RunLoop::add_handler(IEventHandler* handler, int fd) {
    if (!handler || fd < 0) return kInvalidArgument;
    try {
        std::lock_guard g(lock_);
        watches_.push_back({Ref<IEventHandler>::retain(handler), fd});
        return kResultOk;
    } catch (...) {
        return kOutOfMemory;  // the list is as it was (push_back's strong guarantee)
    }
}

tresult RunLoop::remove_handler(IEventHandler* handler) {
    if (!handler) return kInvalidArgument;
    std::vector<Watch> gone;
    {
        std::lock_guard g(lock_);
        if (!take_entries(watches_, handler, gone)) return kOutOfMemory;
    }
    // Released outside the lock: a handler's last release may call back into us.
    return gone.empty() ? kResultFalse : kResultOk;
}

tresult RunLoop::add_timer(ITimerHandler* handler, std::uint64_t ms) {
    if (!handler) return kInvalidArgument;
    const auto every = std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 1, 24ull * 3600 * 1000));
    try {
        std::lock_guard g(lock_);
        timers_.push_back({Ref<ITimerHandler>::retain(handler), every, Clock::now() + every});
        return kResultOk;
    } catch (...) {
        return kOutOfMemory;
    }
}

tresult RunLoop::remove_timer(ITimerHandler* handler) {
    if (!handler) return kInvalidArgument;
    std::vector<Timer> gone;
    {
        std::lock_guard g(lock_);
        if (!take_entries(timers_, handler, gone)) return kOutOfMemory;
    }
    return gone.empty() ? kResultFalse : kResultOk;
}

std::vector<int> RunLoop::fds() const {
    std::vector<int> out;
    std::lock_guard g(lock_);
    for (const auto& w : watches_)
        if (std::find(out.begin(), out.end(), w.fd) == out.end()) out.push_back(w.fd);
    return out;
}

int RunLoop::ms_to_next_timer() const {
    std::lock_guard g(lock_);
    if (timers_.empty()) return -1;
    auto due = timers_.front().due;
    for (const auto& t : timers_) due = std::min(due, t.due);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

void RunLoop::dispatch_fd(int fd) {
    std::vector<Ref<IEventHandler>> ready;
    {
        std::lock_guard g(lock_);
        for (const auto& w : watches_)
            if (w.fd == fd) ready.push_back(w.handler);
    }
    for (auto& h : ready) {
        // A handler removed by an earlier one in this round is not called.
        bool still = false;
        {
            std::lock_guard g(lock_);
            for (const auto& w : watches_) still = still || (w.fd == fd && w.handler.get() == h.get());
        }
        if (still) h->onFDIsSet(fd);
    }
}

void RunLoop::dispatch_timers() {
    const auto now = Clock::now();
    std::vector<Ref<ITimerHandler>> due;
    {
        std::lock_guard g(lock_);
        for (auto& t : timers_) {
            if (t.due > now) continue;
            due.push_back(t.handler);
            // A late timer fires once and resumes its rhythm from now.
            t.due = std::max(t.due + t.every, now + std::chrono::milliseconds(1));
        }
    }
    for (auto& h : due) {
        bool still = false;
        {
            std::lock_guard g(lock_);
            for (const auto& t : timers_) still = still || t.handler.get() == h.get();
        }
        if (still) h->onTimer();
    }
}

void RunLoop::run_once(int max_ms) {
    const std::vector<int> watched = fds();
    int wait = ms_to_next_timer();
    if (wait < 0 || (max_ms >= 0 && max_ms < wait)) wait = max_ms;
#if defined(_WIN32)
    // No view registers descriptors on Windows (the run-loop interface is Linux's), so
    // only the timers are waited for.
    if (wait < 0) return;  // nothing could ever wake us
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
#else
    std::vector<pollfd> polls;
    polls.reserve(watched.size());
    for (int fd : watched) polls.push_back({fd, POLLIN, 0});
    if (polls.empty() && wait < 0) return;  // nothing could ever wake us
    const int n = ::poll(polls.data(), nfds_t(polls.size()), wait);
    if (n > 0)
        for (const auto& p : polls)
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) dispatch_fd(p.fd);
#endif
    dispatch_timers();
}

void RunLoop::clear() {
    std::vector<Watch> w;
    std::vector<Timer> t;
    {
        std::lock_guard g(lock_);
        w.swap(watches_);
        t.swap(timers_);
    }
}

std::size_t RunLoop::handler_count() const {
    std::lock_guard g(lock_);
    return watches_.size();
}

std::size_t RunLoop::timer_count() const {
    std::lock_guard g(lock_);
    return timers_.size();
}

}  // namespace tarsel::host
