#include "os/posix/clone_exec.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// The C library's clone under its other exported name. The sanitizers' runtimes wrap `clone`,
// and their wrapper resets their own state in the child, which here is our state too.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace tarsel::os::posix {

namespace {

// A system call made directly: the result, or minus the errno value. No errno is written and
// no symbol is bound, so the child may make it.
#if defined(__x86_64__)
[[gnu::always_inline]] inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall" : "=a"(result) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return result;
}
#else
// Elsewhere through the C library, which writes the calling thread's errno (that thread waits
// meanwhile); the parent makes a call first, so the symbol is bound before the child runs.
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    const long result = ::syscall(n, a, b, c, d);
    return result == -1 ? -errno : result;
}
#endif

template <typename T>
long arg(T value) {
    return (long)(value);
}

// The kernel's own sigaction record, all zero: the default action, no flags, nothing masked.
struct KernelSigaction {
    void (*handler)(int) = nullptr;
    unsigned long flags = 0;
    void (*restorer)() = nullptr;
    unsigned long mask = 0;
};
constexpr long kSigsetBytes = 8;
constexpr int kHighestSignal = 64;

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1u << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

// Room for the child's few frames (and, off x86-64, for the C library's system call).
constexpr std::size_t kChildStackBytes = 32 * 1024;

struct ChildArgs {
    const ExecPlan* plan;
    long parent;   // our process id
    int highest;   // the highest descriptor to mark close-on-exec without close_range
    // The child's only write to our memory: the errno value of its failure, read once the
    // clone has returned (the child has then exited or replaced its program).
    volatile int error;
};

[[noreturn]] void child_exit() {
    for (;;) sys(SYS_exit_group, 127);
}

bool retry_next_path(long error) {
    return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT;
}

// The child between clone and exec, on its own stack, every signal blocked.
int child_main(void* p) {
    ChildArgs& args = *static_cast<ChildArgs*>(p);
    const ExecPlan& plan = *args.plan;
    long error = 0;
    // Every action back to the default before anything is unblocked: a handler of ours would
    // run here, on this stack, against our memory.
    const KernelSigaction default_action;
    for (int sig = 1; sig <= kHighestSignal; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) sys(SYS_rt_sigaction, sig, arg(&default_action), 0, kSigsetBytes);
    }
    long r = sys(SYS_prctl, PR_SET_PDEATHSIG, plan.death_signal);
    if (r < 0) {
        error = -r;
    } else if (sys(SYS_getppid) != args.parent) {
        child_exit();  // our parent died before the request took hold: nobody waits for us
    }
    for (int i = 0; i < 3 && error == 0; ++i) {
        if (plan.fds[i] >= 0) {
            r = sys(SYS_dup3, plan.fds[i], i, 0);  // never equal: those descriptors are above 2
            if (r < 0) error = -r;
        } else if (plan.null[i]) {
            const long fd = sys(SYS_openat, AT_FDCWD, arg("/dev/null"), i == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0) {
                error = -fd;
            } else if (fd != i) {
                r = sys(SYS_dup3, fd, i, 0);
                if (r < 0) error = -r;
                sys(SYS_close, fd);
            }
        }
    }
    if (error == 0) {
        // Every descriptor from 3 up closes at exec.
#ifdef SYS_close_range
        if (sys(SYS_close_range, 3, arg(~0u), kCloseRangeCloexec) != 0)
#endif
            for (int fd = 3; fd <= args.highest; ++fd) sys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
        const unsigned long none = 0;
        sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, kSigsetBytes);
        // As execvp: a path that is missing or not ours to run lets the next one be tried.
        bool denied = false;
        error = ENOENT;
        for (const char* const* path = plan.paths; *path != nullptr; ++path) {
            error = -sys(SYS_execve, arg(*path), arg(plan.argv), arg(plan.envp));
            if (error == EACCES) {
                denied = true;
            } else if (!retry_next_path(error)) {
                break;
            }
        }
        if (denied && retry_next_path(error)) error = EACCES;
    }
    args.error = static_cast<int>(error);
    child_exit();
}

}  // namespace

pid_t clone_exec(const ExecPlan& plan, int& error) {
    rlimit files{};
    const int highest = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536))
                            : 65536;
    ChildArgs args{&plan, sys(SYS_getpid), highest, 0};
    alignas(64) unsigned char stack[kChildStackBytes];
    // No signal reaches this thread while the child runs on its memory; the child unblocks
    // them itself once every action is the default.
    const unsigned long all = ~0ul;
    unsigned long before = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&all), arg(&before), kSigsetBytes);
    const int pid = __clone(&child_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    const int clone_error = errno;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&before), 0, kSigsetBytes);
    if (pid < 0) {
        error = clone_error;
        return -1;
    }
    if (args.error != 0) {
        error = args.error;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

}  // namespace tarsel::os::posix
