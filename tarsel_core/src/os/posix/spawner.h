// The one thread that starts every child process on Linux, so that each child dies with the
// process that started it, however that process ends (killed, crashed): the child asks for
// a signal (SIGKILL unless its plan says otherwise) when its parent thread ends
// (PR_SET_PDEATHSIG), and that thread is this long-lived one, never the short-lived job
// thread that wanted the child. A plain fork, as posix_spawn
// cannot ask for that signal: it copies this thread alone and the page tables of the
// engine's process (milliseconds for gigabytes).
//
// The thread is counted (os/threads.h) and runs while a child it started is not yet reaped.
// Once the library's stop is requested it ends as soon as every child is reaped, and at the
// latest kStopBound after the stop: the children still running then (owned by objects
// nobody freed) get their signal from the system as the thread ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>

namespace tarsel::os::posix {

inline constexpr std::chrono::milliseconds kStopBound{2000};
// The thread's name, as the system shows it (at most 15 bytes).
inline constexpr const char* kSpawnerThreadName = "tarsel-spawner";

// Everything the child needs, made before the fork: between fork and exec the child only
// makes system calls (no allocation, no lock).
struct ForkPlan {
    // Per standard stream 0..2: a descriptor to put there (above 2, close-on-exec), or -1.
    int fds[3] = {-1, -1, -1};
    // Per standard stream: the null device goes there (when no descriptor is given).
    bool null[3] = {false, false, false};
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // The paths to try in order (a program looked up on PATH has several), null-terminated.
    const char* const* paths = nullptr;
    // The signal the child gets when the spawner thread (and so this process) ends; 0 for
    // none.
    int death_signal = SIGKILL;
};

// Starts the child of `plan` on the spawner thread and gives its process id once it runs
// the program, or -1 with the errno value in `error` (the exec's own failure included; that
// child is reaped here). Any thread.
pid_t spawn_on_spawner(const ForkPlan& plan, int& error);

// Tells the spawner thread that one of its children has been reaped. Any thread.
void spawned_child_reaped();

}  // namespace tarsel::os::posix
