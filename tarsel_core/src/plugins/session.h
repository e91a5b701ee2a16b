// One live plug-in session: the serve child of the host program, the threads that read its
// output, the requests that wait for a reply, and the state shared with the live event
// queue, the block feeder and the audio stream (live.h, stream.h).
//
// Threads. Script calls come on the engine's main thread (any thread may call; the locks
// keep them apart); read_host_packets and echo_host_errors run per started child; the
// feeder per successful start; PluginPlayback::_mix on the engine's audio thread.
// Lock order: request_lock before child_lock; child_lock, ring_lock, queue_lock, rate_lock,
// note_lock and dead_lock are each taken alone otherwise. No lock is held while waiting for
// the child: writes go through the Writer's own thread (writer.h) with deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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
#include "plugins/writer.h"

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

// The running serve child. The reply receiver and the writer are shared with a request in
// flight, so that taking the child out of the session never waits for that request; ending
// the child shuts the receiver (the request wakes and fails) and frees nothing under it.
struct ServeChild {
    std::unique_ptr<os::ChildProcess> process;
    std::shared_ptr<Channel<Packet>::Receiver> replies;
    std::shared_ptr<Writer> writer;
};

struct PluginSession {
    explicit PluginSession(PrintLine print_line) : print(std::move(print_line)) {}

    // Set by the packet reader when the host reports the editor window closed.
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    // Held by a request for its whole length (one request at a time); child_lock only while
    // the slot is read or changed.
    std::mutex request_lock;
    std::mutex child_lock;
    std::optional<ServeChild> child;
    std::mutex ring_lock;
    AudioRing ring;
    // Wakes the running feeder when _mix has taken frames (guarded by ring_lock). Set and
    // taken out only by a feeder whose generation is the session's at that moment.
    Channel<std::string>::Receiver::Waker feeder_waker;
    std::mutex queue_lock;
    std::vector<QueuedEvent> queue;  // in the order added
    // Whether new events are kept (guarded by queue_lock): from a start until the session
    // stops, its start fails or it is found dead; events for a session without a child
    // would only pile up.
    bool keeps_events = false;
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
    // While block replies are owed, how long the feeder waits for the next one before it
    // counts the child gone (a plug-in stuck in a block, a stopped process).
    std::chrono::milliseconds block_wait{5000};
    // Block requests whose replies the running feeder still waits for (at most
    // max_owed_blocks, live.h); written by the feeder, read by tests and benchmarks.
    std::atomic<std::size_t> blocks_owed{0};
    // How long start waits to write the open request, and then for its reply.
    std::chrono::milliseconds open_wait{120000};
    // The longest request payload (bytes) the framing takes; a request past it fails alone
    // and leaves the session as it was.
    std::size_t longest_request = max_packet_length - 1;
};

// Sets `dead` and stops keeping events unless the session has moved on from generation `g`.
void mark_dead(PluginSession& session, std::uint64_t g);

// The share of a session held by a PluginHost and each of its streams and playbacks. When
// the last one goes, the session's generation moves on and its child is taken out and ended
// by a counted background thread (quit_host), so the releasing thread never waits; a feeder
// still running holds only the core and ends at its next turn.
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
// are dropped before writing, and replies with another tag are skipped until the deadline.
// The packet must be written within `seconds`, and the reply come `seconds` after that.
// Nothing without a child, for a payload longer than longest_request (the session unchanged),
// on a time-out, when the child is ended meanwhile (stop, start or the last release: within
// moments, never reading what that ended), or (with `dead` set) when the write fails or misses
// its deadline or the child's output has ended. Holds request_lock throughout.
std::optional<Packet> ask_host(PluginSession& session, char tag, const std::string& payload, double seconds,
                               char expect);

// Ends a serve child: "Q" (not waited for), up to 1 s to exit, then terminated, after 1 s
// more killed, and reaped; about 2 s at most whatever the child does. Once the library's
// shut-down has begun it kills at once.
void quit_host(ServeChild& child);

// The session operations behind the PluginHost methods. Main thread (any thread works).
// `mix_rate` is the engine's mix rate (Hz). A start whose open request is too long for the
// framing gives "too large" and changes nothing. A start overtaken by a stop or another start
// (on another thread) leaves no child of its own and gives "gone".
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
