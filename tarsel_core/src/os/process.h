// Child processes: a program started with an argument list (no shell anywhere), each
// standard stream piped to us, inherited, or the null device. On Windows the child gets no
// console window (CREATE_NO_WINDOW) and inherits only the handles we name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/streams.h"

namespace tarsel::os {

enum class Stdio { null, pipe, inherit };

// What happens to a child when this process dies (killed, crashed, or the library's stop
// bound passes with the child still running).
enum class AtOurDeath {
    // Killed at once: SIGKILL on Linux, the kill-on-close job on Windows.
    kill,
    // Left to finish what it writes: no signal on Linux, out of the job on Windows. It must
    // end by itself when our end of its pipes or sockets closes with us (the system closes
    // them as we die, and no other process holds them: they are close-on-exec). A signal
    // asking it to end would not do: FFmpeg, for one, drops its output when SIGTERM comes
    // while it is still opening its input, and otherwise ends at the end of its input anyway.
    finish,
};

struct ChildStreams {
    Stdio in = Stdio::null;
    Stdio out = Stdio::null;
    Stdio err = Stdio::null;
    AtOurDeath at_our_death = AtOurDeath::kill;
};

// A started child. Any thread may call any method; the child is waited for exactly once,
// and signals go only to a child not yet waited for (its process id may be reused after).
class ChildProcess {
public:
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipes still held, then reaps the child: waits `drop_grace()` for it to
    // exit, kills it if it has not, and waits for it. Never leaves a zombie.
    ~ChildProcess();

    // Starts `program` (a path; not looked up on PATH unless it has no "/") with `args`
    // after it (argv[0] is `program`). Every descriptor we make is close-on-exec, so no
    // other child inherits this one's pipes, and the child gets only its three standard
    // streams, with no signal blocked and every signal at its default action. Null and, in `error`, the system's text when
    // the program cannot be started.
    // The child dies with this process however it ends, even killed or crashed, whichever
    // thread started it (on Linux a parent-death signal from the one long-lived thread that
    // starts every child, os/posix/spawner.h; on Windows a job object that kills its
    // processes when this process's handle to it goes). Once the library's stop is
    // requested, a child still running about 2 s later is killed on Linux. A child started
    // with `AtOurDeath::finish` is left out of both.
    static std::unique_ptr<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                               ChildStreams streams, std::string* error = nullptr);

    // The piped streams, each handed out once (null when not piped or already taken).
    // They may outlive the child object.
    std::unique_ptr<OutStream> take_stdin();
    std::unique_ptr<InStream> take_stdout();
    std::unique_ptr<InStream> take_stderr();

    // Waits for the exit and gives the status: the exit code, or 128 + the signal number
    // when a signal ended it (-1 when the system kept no status: the child was reaped
    // outside this object). Later calls give the same status.
    int wait();
    // As wait, but gives nothing when the child still runs after `limit`.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // The status when the child has been waited for, else nothing; does not wait.
    std::optional<int> status() const;

    // Asks the child to end (SIGTERM; on Windows the same as kill). False when already
    // waited for or the signal cannot be sent.
    bool terminate();
    // Ends the child at once (SIGKILL; TerminateProcess with exit code 1 on Windows).
    bool kill();

    // How long the destructor lets a running child finish before killing it (2 s unless
    // set).
    void set_drop_grace(std::chrono::milliseconds grace);

    long pid() const;

    struct State;

private:
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A one-shot run: the child's standard output and standard error read together to their
// ends (so neither pipe can fill and block it), then its exit status.
struct RunResult {
    bool started = false;
    std::string start_error;  // the system's text when it could not start
    bool timed_out = false;   // killed after `limit`
    bool stopped = false;     // killed because the library is shutting down (stop_requested) or `stop` said so
    int status = -1;
    std::string out;
    std::string err;
};

// How long run_collect goes on reading once the child has exited, for what is still in
// flight, before it gives up on pipes that a process the child started still holds.
inline constexpr std::chrono::milliseconds kRunExitGrace{250};

// Runs `program` with `args` and standard input on the null device, reading until both
// pipes end or, once the child has exited, for kRunExitGrace more (what was read is the
// result; a grandchild that holds the pipes is left running). With a `limit`, a child
// still running after it is killed (and reaped) and `timed_out` is set. Once
// `stop_requested()` (threads.h) is true, or `stop` (asked on the calling thread between
// waits, every 50 ms at most) answers true, the child is killed and reaped within about
// 50 ms and `stopped` is set. Any thread.
RunResult run_collect(const std::string& program, const std::vector<std::string>& args,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt,
                      const std::function<bool()>& stop = {});

// The command line by which the Windows C runtime splits back exactly `args` (the first
// one the program path), for CreateProcessW. Pure text work; tested on every platform.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace tarsel::os
