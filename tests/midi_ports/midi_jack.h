// A private JACK server on the dummy driver for end-to-end MIDI tests, and the JACK
// programs the tests talk to. Every process started here is ended by its id when its
// owner goes, and dies with the test program if that crashes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarsel::test {

// A child process with its standard output and error sent to `out_file` (or /dev/null).
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& out_file = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits up to `limit` for the child to end on its own; its exit status, or -1.
    int wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL if it lingers; always reaps. False when it had to be killed.
    bool stop();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// jackd -r -n <unique name> -d dummy -r 48000 -p 128, with JACK_DEFAULT_SERVER set for
// this process and its children.
class JackServer {
public:
    JackServer();
    ~JackServer();
    // True once clients can connect.
    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    // The server's own output; kept after a failure.
    const std::string& log() const { return log_; }
    // A name unique to this server, for clients.
    std::string unique(const std::string& stem) const;

private:
    std::string name_, log_;
    Child* server_ = nullptr;
    bool ready_ = false;
};

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The bytes of each event that jack_midi_dump printed, in order ("  64: 90 3c 40 ...").
std::vector<std::vector<int>> dumped_events(const std::string& dump_file);

}  // namespace tarsel::test
