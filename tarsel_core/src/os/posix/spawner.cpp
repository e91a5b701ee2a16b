#include "os/posix/spawner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "os/posix/fd.h"
#include "os/threads.h"

namespace tarsel::os::posix {

namespace {

struct Request {
    const ForkPlan* plan = nullptr;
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

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1u << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

// Every descriptor from 3 up closes at exec (our status pipe among them).
void cloexec_from_3(int highest) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
    for (int fd = 3; fd <= highest; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The child between fork and exec: system calls only. Any failure is written to `status`
// (an errno value) before the child exits; a successful exec closes `status` unwritten.
[[noreturn]] void child_side(const ForkPlan& plan, pid_t parent, int status, int highest) {
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) {
        error = errno;
    } else if (::getppid() != parent) {
        _exit(127);  // the parent died before the request took hold: nobody waits for us
    }
    for (int i = 0; i < 3 && error == 0; ++i) {
        if (plan.fds[i] >= 0) {
            if (::dup2(plan.fds[i], i) < 0) error = errno;
        } else if (plan.null[i]) {
            const int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0) {
                error = errno;
            } else if (fd != i) {
                if (::dup2(fd, i) < 0) error = errno;
                ::close(fd);
            }
        }
    }
    if (error == 0) {
        cloexec_from_3(highest);
        // Default actions first, then nothing blocked (the spawner thread blocks all).
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &action, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // As execvp: a path that is missing or not ours to run lets the next one be tried.
        bool denied = false;
        error = ENOENT;
        for (const char* const* path = plan.paths; *path != nullptr; ++path) {
            ::execve(*path, plan.argv, plan.envp);
            error = errno;
            if (error == EACCES) {
                denied = true;
            } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                       error != ETIMEDOUT) {
                break;
            }
        }
        if (denied && (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT))
            error = EACCES;
    }
    while (::write(status, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// A pipe with both ends close-on-exec and above 2, so that the child's dup2 onto its
// standard streams never meets it.
bool status_pipe(int fds[2], int& error) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    for (int k = 0; k < 2; ++k) {
        if (fds[k] > 2) continue;
        const int moved = ::fcntl(fds[k], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            error = errno;
            close_fd(fds[0]);
            close_fd(fds[1]);
            return false;
        }
        close_fd(fds[k]);
        fds[k] = moved;
    }
    return true;
}

// On the spawner thread: forks, and waits until the child runs its program or has failed.
pid_t fork_exec(const ForkPlan& plan, int& error) {
    int status[2];
    if (!status_pipe(status, error)) return -1;
    rlimit files{};
    const int highest = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536))
                            : 65536;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) child_side(plan, parent, status[1], highest);
    if (pid < 0) error = errno;
    close_fd(status[1]);
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(status[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    close_fd(status[0]);
    if (pid < 0) return -1;
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        error = child_error;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

void serve() {
    // Signals go to other threads; the children start with all of them blocked until their
    // handlers are back at the defaults.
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
            const pid_t pid = fork_exec(*r->plan, error);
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

pid_t spawn_on_spawner(const ForkPlan& plan, int& error) {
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
