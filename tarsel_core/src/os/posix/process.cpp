// Child processes on POSIX: started by the spawner thread (posix/spawner.h) so that each dies
// with this process, pipes that are close-on-exec from their making, and a wait that reaps
// exactly once under a lock so that no signal goes to a process id after it was given back
// to the system.
#include "os/process.h"

#include "os/child_state.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "os/posix/fd.h"
#include "os/posix/spawner.h"
#include "os/run_collect_clock.h"

extern char** environ;

namespace tarsel::os {

namespace posix {

// A descriptor owned alone.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { close_fd(fd_); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        close_fd(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class PipeIn final : public InStream {
public:
    explicit PipeIn(UniqueFd fd) : fd_(std::move(fd)) {}
    std::ptrdiff_t read(void* data, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(fd_.get(), data, size);
            if (n >= 0) return n;
            if (errno != EINTR) return -1;
        }
    }
    bool wait_readable(std::chrono::milliseconds limit) override { return wait_fd_readable(fd_.get(), limit); }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

class PipeOut final : public OutStream {
public:
    explicit PipeOut(UniqueFd fd) : fd_(std::move(fd)) {}
    bool write_all(const void* data, std::size_t size) override {
        return write_all_no_sigpipe(fd_.get(), data, size);
    }
    void close_write() override { fd_.reset(); }

private:
    UniqueFd fd_;
};

}  // namespace posix

using posix::PipeIn;
using posix::PipeOut;
using posix::UniqueFd;

PlatformChild::~PlatformChild() { posix::close_fd(pidfd); }

namespace {

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Reaps the child if it has exited; true when it is reaped (now or before). Holds the lock.
// A child someone else reaped (ECHILD) counts as reaped with status -1.
bool reap_locked(ChildProcess::State& s) {
    if (s.reaped) return true;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(s.child.pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    s.reaped = true;
    posix::spawned_child_reaped();
    s.status = r == s.child.pid ? decode_status(raw) : -1;
    return true;
}

// Blocks until the child has exited without reaping it, so the process id stays ours.
// False when the system cannot wait for it (then the caller backs off and retries).
bool block_until_exited(const ChildProcess::State& s) {
    siginfo_t info;
    for (;;) {
        int r = s.child.pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(s.child.pidfd), &info, WEXITED | WNOWAIT)
                                   : ::waitid(P_PID, static_cast<id_t>(s.child.pid), &info, WEXITED | WNOWAIT);
        if (r == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EINVAL && s.child.pidfd >= 0) {
            // A kernel with pidfd_open but without waitid on one.
            r = ::waitid(P_PID, static_cast<id_t>(s.child.pid), &info, WEXITED | WNOWAIT);
            if (r == 0) return true;
        }
        return errno == ECHILD;
    }
}

int ceil_ms(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms <= 0 ? 0 : ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// pipe2 with close-on-exec, both ends moved above 0-2 so that the child's dup2 onto its
// standard streams never meets one of our own ends there.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end, int& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (UniqueFd* end : {&read_end, &write_end}) {
        if (end->get() > 2) continue;
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            error = errno;
            return false;
        }
        end->reset(moved);
    }
    return true;
}

// The paths execvp would try for `program`: itself when it names a folder, else each
// folder of PATH (the system's default list when PATH is unset) joined with it.
std::vector<std::string> exec_paths(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> paths;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        paths.push_back(folder.empty() ? program : folder + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return paths;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                  ChildStreams streams, std::string* error) {
    auto fail = [&](const std::string& what, int code) -> std::unique_ptr<ChildProcess> {
        if (error != nullptr) *error = what + ": " + posix::error_text(code);
        return nullptr;
    };
    const Stdio modes[3] = {streams.in, streams.out, streams.err};
    UniqueFd ours[3];
    UniqueFd theirs[3];
    posix::ExecPlan plan;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::pipe) {
            bool made = i == 0 ? make_pipe(theirs[i], ours[i], code) : make_pipe(ours[i], theirs[i], code);
            if (!made) return fail("cannot make a pipe", code);
            plan.fds[i] = theirs[i].get();
        }
        plan.null[i] = modes[i] == Stdio::null;
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> paths = exec_paths(program);
    std::vector<const char*> path_list;
    for (const std::string& p : paths) path_list.push_back(p.c_str());
    path_list.push_back(nullptr);
    plan.argv = argv.data();
    plan.envp = environ;
    plan.paths = path_list.data();
    plan.death_signal = streams.at_our_death == AtOurDeath::finish ? 0 : SIGKILL;

    const pid_t pid = posix::spawn_on_spawner(plan, code);
    if (pid < 0) return fail("cannot start " + program, code);

    auto state = std::make_unique<State>();
    state->child.pid = pid;
#ifdef SYS_pidfd_open
    state->child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec always
#endif
    if (modes[0] == Stdio::pipe) state->in = std::make_unique<PipeOut>(std::move(ours[0]));
    if (modes[1] == Stdio::pipe) state->out = std::make_unique<PipeIn>(std::move(ours[1]));
    if (modes[2] == Stdio::pipe) state->err = std::make_unique<PipeIn>(std::move(ours[2]));
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

int ChildProcess::wait() {
    State& s = *state_;
    for (;;) {
        {
            std::lock_guard guard(s.lock);
            if (reap_locked(s)) return s.status;
        }
        if (!block_until_exited(s)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto backoff = std::chrono::milliseconds(1);
    for (;;) {
        {
            std::lock_guard guard(s.lock);
            if (reap_locked(s)) return s.status;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
        if (s.child.pidfd >= 0) {
            // Readable once the child has exited.
            pollfd p{s.child.pidfd, POLLIN, 0};
            ::poll(&p, 1, ceil_ms(left));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, backoff));
            backoff = std::min(backoff * 2, std::chrono::milliseconds(10));
        }
    }
}

bool ChildProcess::terminate() {
    std::lock_guard guard(state_->lock);
    return !state_->reaped && ::kill(state_->child.pid, SIGTERM) == 0;
}

bool ChildProcess::kill() {
    std::lock_guard guard(state_->lock);
    return !state_->reaped && ::kill(state_->child.pid, SIGKILL) == 0;
}

RunResult run_collect(const std::string& program, const std::vector<std::string>& args,
                      std::optional<std::chrono::milliseconds> limit, const std::function<bool()>& stop) {
    RunResult result;
    std::unique_ptr<ChildProcess> child =
        ChildProcess::spawn(program, args, {Stdio::null, Stdio::pipe, Stdio::pipe}, &result.start_error);
    if (!child) return result;
    result.started = true;
    CollectClock clock(limit, stop);

    std::unique_ptr<InStream> out = child->take_stdout();
    std::unique_ptr<InStream> err = child->take_stderr();
    PipeIn* pipes[2] = {static_cast<PipeIn*>(out.get()), static_cast<PipeIn*>(err.get())};
    std::string* texts[2] = {&result.out, &result.err};
    bool open[2] = {true, true};
    char buffer[65536];
    while (open[0] || open[1]) {
        const CollectClock::Step step = clock.next(*child);
        if (step.end != CollectClock::End::none) {
            result.timed_out = step.end == CollectClock::End::timed_out;
            result.stopped = step.end == CollectClock::End::stopped;
            break;
        }
        pollfd p[2];
        int which[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) continue;
            p[count] = {pipes[i]->fd(), POLLIN, 0};
            which[count++] = i;
        }
        int ready = ::poll(p, count, ceil_ms(step.wait));
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Nothing more can be read, so the child could block on a full pipe: end it.
            child->kill();
            break;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (p[k].revents == 0) continue;
            const int i = which[k];
            std::ptrdiff_t n = pipes[i]->read(buffer, sizeof buffer);
            if (n <= 0) {
                open[i] = false;
            } else {
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    finish_collect(*child, clock, result);
    return result;
}

}  // namespace tarsel::os
