// The one thread that starts every child process on Linux, so that each child dies with the
// process that started it, however that process ends (killed, crashed): the child asks for
// a signal (SIGKILL unless its plan says otherwise) when its parent thread ends
// (PR_SET_PDEATHSIG), and that thread is this long-lived one, never the short-lived job
// thread that wanted the child. posix_spawn cannot ask for that signal; the child is started
// as it starts one, sharing our memory until its exec (os/posix/clone_exec.h), so a start
// copies nothing and holds up no other thread.
//
// The thread is counted (os/threads.h) and runs while a child it started is not yet reaped.
// Once the library's stop is requested it ends as soon as every child is reaped, and at the
// latest kStopBound after the stop: the children still running then (owned by objects
// nobody freed) get their signal from the system as the thread ends.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "os/posix/clone_exec.h"

namespace tarsel::os::posix {

inline constexpr std::chrono::milliseconds kStopBound{2000};
// The thread's name, as the system shows it (at most 15 bytes).
inline constexpr const char* kSpawnerThreadName = "tarsel-spawner";

// Starts the child of `plan` on the spawner thread (clone_exec) and gives its process id once
// it runs the program, or -1 with the errno value in `error`. Any thread.
pid_t spawn_on_spawner(const ExecPlan& plan, int& error);

// Tells the spawner thread that one of its children has been reaped. Any thread.
void spawned_child_reaped();

}  // namespace tarsel::os::posix
