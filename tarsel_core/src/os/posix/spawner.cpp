#include "os/posix/spawner.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "os/threads.h"

namespace tarsel::os::posix {

namespace {

struct Request {
    const ExecPlan* plan = nullptr;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
};

struct Spawner {
    std::mutex lock;
    std::condition_variable work;  // a request queued, a child reaped
    std::condition_variable done;  // a request answered
    std::deque<Request*> queue;
    bool running = false;  // the thread runs and will look at the queue again
    std::size_t live = 0;  // children started and not yet reaped
};

// Never destroyed: the thread may still be leaving while statics are torn down.
Spawner& spawner() {
    static auto* s = new Spawner;
    return *s;
}

void serve() {
    // Signals go to other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Named, so that a look at the process's threads tells it from the jobs' threads.
    pthread_setname_np(pthread_self(), kSpawnerThreadName);
    Spawner& s = spawner();
    std::unique_lock guard(s.lock);
    std::optional<std::chrono::steady_clock::time_point> stopping_since;
    for (;;) {
        if (!s.queue.empty()) {
            Request* r = s.queue.front();
            s.queue.pop_front();
            guard.unlock();
            int error = 0;
            const pid_t pid = clone_exec(*r->plan, error);
            guard.lock();
            if (pid > 0) ++s.live;
            r->pid = pid;
            r->error = error;
            r->done = true;
            s.done.notify_all();
            continue;
        }
        if (s.live == 0) break;
        // The library's stop flag is polled: it comes with no wake of its own.
        if (stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            if (!stopping_since) stopping_since = now;
            else if (now - *stopping_since >= kStopBound) break;
        } else {
            stopping_since.reset();
        }
        s.work.wait_for(guard, std::chrono::milliseconds(100));
    }
    s.running = false;
}

}  // namespace

pid_t spawn_on_spawner(const ExecPlan& plan, int& error) {
    Spawner& s = spawner();
    Request r;
    r.plan = &plan;
    std::unique_lock guard(s.lock);
    s.queue.push_back(&r);
    if (!s.running) {
        // Started under the lock, with the request queued, so it cannot leave before seeing it.
        s.running = start_detached(&serve);
        if (!s.running) {
            s.queue.pop_back();
            error = EAGAIN;
            return -1;
        }
    }
    s.work.notify_one();
    s.done.wait(guard, [&r] { return r.done; });
    error = r.error;
    return r.pid;
}

void spawned_child_reaped() {
    Spawner& s = spawner();
    std::lock_guard guard(s.lock);
    if (s.live > 0 && --s.live == 0) s.work.notify_one();
}

}  // namespace tarsel::os::posix
