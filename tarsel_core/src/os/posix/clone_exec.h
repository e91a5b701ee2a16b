// Starting a program without copying this process: the child shares our memory (a clone with
// CLONE_VM | CLONE_VFORK on a stack of its own) and only the calling thread waits, until the
// child runs its program or has failed. A plain fork would copy the page tables of the whole
// engine process and write-protect every page of it until the exec, which stalls every other
// thread that writes (the audio thread's mix buffer among them) for milliseconds per start.
//
// Between the clone and the exec the child makes only direct system calls: no allocation, no
// lock, no errno, no lazily bound symbol, and it writes nothing of ours but its own stack and
// the one place where it reports a failed exec. The file is built without sanitizer
// instrumentation, whose runtimes keep per-thread state in the memory the child shares.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace tarsel::os::posix {

// Everything the child needs, made before the clone.
struct ExecPlan {
    // Per standard stream 0..2: a descriptor to put there (above 2, close-on-exec), or -1.
    int fds[3] = {-1, -1, -1};
    // Per standard stream: the null device goes there (when no descriptor is given).
    bool null[3] = {false, false, false};
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // The paths to try in order (a program looked up on PATH has several), null-terminated.
    const char* const* paths = nullptr;
    // The signal the child gets when the calling thread ends; 0 for none.
    int death_signal = SIGKILL;
};

// Starts the child of `plan` and gives its process id once it runs the program, or -1 with
// the errno value in `error` (the exec's own failure included; that child is reaped here).
// The child's parent is the calling thread: its death signal comes when this thread ends.
// Every signal is blocked in the calling thread while the child shares its memory; the child
// puts every signal's action back to the default and unblocks them all before the exec.
pid_t clone_exec(const ExecPlan& plan, int& error);

}  // namespace tarsel::os::posix
