// One live plug-in session: the serve child of the host program, the threads that read its
// output, the requests that wait for a reply, and the state shared with the live event
// queue, the block feeder and the audio stream (live.h, stream.h).
//
// Threads. Script calls come on the engine's main thread (any thread may call; the locks
// keep them apart); read_host_packets and echo_host_errors run per started child; the
// feeder per successful start; PluginPlayback::_mix on the engine's audio thread.
// Lock order: child_lock before Writer::lock; ring_lock, queue_lock, rate_lock, note_lock
// and dead_lock are each taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/process.h"
#include "plugins/channel.h"
#include "plugins/wire.h"

namespace tarsel::plugins {

// Prints one line for the user (the engine's print in the library). Any thread.
using PrintLine = std::function<void(const std::string&)>;

// The frames rendered ahead of the play position: timeline frames from `position` up to
// written(). Fixed storage made once, so taking frames never allocates. Guarded by the
// session's ring_lock.
class AudioRing {
public:
    // More than the feeder ever keeps (2048 + 511 frames).
    static constexpr std::size_t capacity = 4096;
    AudioRing() : frames_(2 * capacity) {}

    std::size_t size() const { return count_; }
    std::uint64_t written() const { return written_; }
    // Drops every frame; the next frame stored is timeline frame `written`.
    void reset(std::uint64_t written) {
        head_ = count_ = 0;
        written_ = written;
    }
    // Stores `n` interleaved stereo frames after the last; written() grows by `n`.
    void append(const float* interleaved, std::size_t n);
    // Moves up to `n` of the oldest frames to `out` (interleaved); gives how many.
    std::size_t take(float* out, std::size_t n);

private:
    std::vector<float> frames_;
    std::size_t head_ = 0, count_ = 0;
    std::uint64_t written_ = 0;
};

// The running serve child.
struct ServeChild {
    std::unique_ptr<os::ChildProcess> process;
    Channel<Packet>::Receiver replies;
    std::shared_ptr<Writer> writer;
};

struct PluginSession {
    explicit PluginSession(PrintLine print_line) : print(std::move(print_line)) {}

    // Set by the packet reader when the host reports the editor window closed.
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::mutex child_lock;
    std::optional<ServeChild> child;
    std::mutex ring_lock;
    AudioRing ring;
    std::mutex queue_lock;
    std::vector<QueuedEvent> queue;  // in the order added
    // Raised (under queue_lock) whenever the queue is emptied or replaced: start, stop, all_off.
    std::uint64_t queue_resets = 0;
    // Frames handed to the engine since the session was made; changed only by _mix.
    std::atomic<std::uint64_t> position{0};
    // Raised by every start and stop; a feeder runs only while it equals its own.
    std::atomic<std::uint64_t> generation{0};
    std::mutex rate_lock;
    float rate = 0.0f;  // the engine's mix rate at the last start (Hz)
    std::mutex note_lock;
    std::uint32_t note_counter = 0;
    std::atomic<bool> takes_pedal{false};
    std::atomic<bool> dead{false};  // the pipe to the child failed
    // Held while testing the generation and setting `dead`, and while start clears it, so a
    // feeder of an earlier generation never marks a newer session dead.
    std::mutex dead_lock;
    const PrintLine print;
    // How long the feeder waits for a block's reply before storing silence.
    std::chrono::milliseconds block_wait{5000};
};

// Sets `dead` unless the session has moved on from generation `g`.
void mark_dead(PluginSession& session, std::uint64_t g);

// The share of a session held by a PluginHost and each of its streams and playbacks. When
// the last one goes, the session is stopped (its child told to quit); a feeder still running
// holds only the core and ends at its next turn.
class SessionOwner {
public:
    explicit SessionOwner(PrintLine print) : core(std::make_shared<PluginSession>(std::move(print))) {}
    SessionOwner(const SessionOwner&) = delete;
    SessionOwner& operator=(const SessionOwner&) = delete;
    ~SessionOwner();
    const std::shared_ptr<PluginSession> core;
};
using SessionHandle = std::shared_ptr<SessionOwner>;

// Starts `program` with `args`, all three standard streams piped and no console window.
// Null with `error` "helper" when it cannot start.
std::unique_ptr<os::ChildProcess> spawn_helper(const std::string& program, const std::vector<std::string>& args,
                                               std::string& error);

// One request that waits for a reply with tag `expect`: replies left from earlier requests
// are dropped before writing, and replies with another tag are skipped until the deadline
// (`seconds` from now). Nothing without a child, on a time-out, or (with `dead` set) when the
// write fails or the child's output has ended. Holds child_lock throughout.
std::optional<Packet> ask_host(PluginSession& session, char tag, const std::string& payload, double seconds,
                               char expect);

// Ends a serve child: "Q", up to about 1 s to exit, then terminated and waited for.
void quit_host(ServeChild& child);

// The session operations behind the PluginHost methods. Main thread (any thread works).
// `mix_rate` is the engine's mix rate (Hz).
std::string start_session(const std::shared_ptr<PluginSession>& session, const std::string& helper,
                          const std::string& bundle, const std::string& cid, const std::vector<std::uint8_t>& state,
                          double mix_rate);
void stop_session(PluginSession& session);
std::vector<std::uint8_t> saved_state(PluginSession& session);
std::string show_window(PluginSession& session);
bool window_closed(PluginSession& session);
bool session_alive(PluginSession& session);

// The process id of the running child, or -1 (for tests that end it from outside).
long child_pid(PluginSession& session);

}  // namespace tarsel::plugins
