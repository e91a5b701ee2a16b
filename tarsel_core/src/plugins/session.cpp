#include "plugins/session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/threads.h"
#include "plugins/live.h"

namespace tarsel::plugins {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

Clock::time_point deadline_after(double seconds) {
    // Whole milliseconds; a wait beyond a day is cut there.
    const double ms = std::clamp(seconds * 1000.0, 0.0, 86'400'000.0);
    return Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Child's standard output: replies to the reply channel, block payloads to the audio
// channel, window closings to `closed`.
void read_host_packets(std::unique_ptr<os::InStream> out, Channel<Packet>::Sender replies,
                       Channel<std::string>::Sender audio, std::shared_ptr<std::atomic<bool>> closed) {
    while (std::optional<Packet> packet = read_packet(*out)) {
        if (packet->tag == 'b') {
            if (!audio.send(std::move(packet->payload))) return;
        } else if (packet->tag == 'c') {
            closed->store(true);
        } else if (!replies.send(std::move(*packet))) {
            return;
        }
    }
}

// Child's standard error, line by line, to the user.
void echo_host_errors(std::unique_ptr<os::InStream> err, const PrintLine& print) {
    os::LineReader lines(*err);
    while (std::optional<std::string> line = lines.next())
        if (print) print("plugin: " + *line);
}

// Takes the child out of the session.
std::optional<ServeChild> take_child(PluginSession& session) {
    std::optional<ServeChild> old;
    std::lock_guard guard(session.child_lock);
    old.swap(session.child);
    return old;
}

// Empties the queue and stops keeping events, unless the session has moved on from
// generation `g` (a later start keeps its own). The test and the change are one step under
// queue_lock, and every start raises the generation before it opens the queue.
void close_queue(PluginSession& session, std::uint64_t g) {
    std::lock_guard guard(session.queue_lock);
    if (session.generation.load() != g) return;
    session.queue.clear();
    session.keeps_events = false;
}

// Moves the session on to a new generation (its feeder ends, a start in progress gives up),
// empties the queue and takes the child out, for the caller to end.
std::optional<ServeChild> stop_taking_child(PluginSession& session) {
    close_queue(session, session.generation.fetch_add(1) + 1);
    return take_child(session);
}

// Takes the child out of the session and ends it.
void end_child(PluginSession& session) {
    if (std::optional<ServeChild> old = take_child(session)) quit_host(*old);
}

// Ends the child whose writer is `writer` if it is still in the session; a child that a later
// start has put there stays.
void end_own_child(PluginSession& session, const std::shared_ptr<Writer>& writer) {
    std::optional<ServeChild> own;
    {
        std::lock_guard guard(session.child_lock);
        if (session.child && session.child->writer == writer) own.swap(session.child);
    }
    if (own) quit_host(*own);
}

// Waits up to `limit` for the child to exit, in 20 ms steps; gives up early once the
// library's shut-down has begun.
bool exits_within(os::ChildProcess& process, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        if (process.wait_for(std::chrono::milliseconds(0))) return true;
        if (Clock::now() >= end || os::stop_requested()) return false;
        if (process.wait_for(std::chrono::milliseconds(20))) return true;
    }
}

}  // namespace

void AudioRing::append(const float* interleaved, std::size_t n) {
    n = std::min(n, capacity - count_);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = (head_ + count_ + i) % capacity;
        frames_[2 * at] = interleaved[2 * i];
        frames_[2 * at + 1] = interleaved[2 * i + 1];
    }
    count_ += n;
    written_ += n;
}

std::size_t AudioRing::take(float* out, std::size_t n) {
    n = std::min(n, count_);
    const std::size_t first = std::min(n, capacity - head_);
    std::memcpy(out, frames_.data() + 2 * head_, first * 2 * sizeof(float));
    std::memcpy(out + 2 * first, frames_.data(), (n - first) * 2 * sizeof(float));
    head_ = (head_ + n) % capacity;
    count_ -= n;
    return n;
}

void mark_dead(PluginSession& session, std::uint64_t g) {
    {
        std::lock_guard guard(session.dead_lock);
        if (session.generation.load() != g) return;
        session.dead = true;
    }
    close_queue(session, g);
}

SessionOwner::~SessionOwner() {
    std::optional<ServeChild> old = stop_taking_child(*core);
    if (!old) return;
    // Killed at once, should the reaper not start, when the child object goes.
    if (old->process) old->process->set_drop_grace(std::chrono::milliseconds(0));
    auto reaped = std::make_shared<ServeChild>(std::move(*old));
    os::start_detached([reaped] { quit_host(*reaped); });
}

std::unique_ptr<os::ChildProcess> spawn_helper(const std::string& program, const std::vector<std::string>& args,
                                               std::string& error) {
    std::string why;
    auto child = os::ChildProcess::spawn(program, args, {os::Stdio::pipe, os::Stdio::pipe, os::Stdio::pipe}, &why);
    if (!child) error = "helper";
    return child;
}

std::optional<Packet> ask_host(PluginSession& session, char tag, const std::string& payload, double seconds,
                               char expect) {
    std::lock_guard request(session.request_lock);
    const std::uint64_t g = session.generation.load();
    // Shares of their own: a stop on another thread may end the child meanwhile, and then
    // shuts the receiver, which wakes this wait.
    std::shared_ptr<Channel<Packet>::Receiver> replies;
    std::shared_ptr<Writer> writer;
    {
        std::lock_guard guard(session.child_lock);
        if (!session.child) return std::nullopt;
        replies = session.child->replies;
        writer = session.child->writer;
    }
    if (!writer->fits(payload.size())) return std::nullopt;
    replies->drain();
    if (!writer->send(tag, payload, deadline_after(seconds))) {
        mark_dead(session, g);
        return std::nullopt;
    }
    const auto deadline = deadline_after(seconds);
    for (;;) {
        Packet reply;
        switch (replies->receive(reply, deadline)) {
        case Received::item:
            if (reply.tag == expect) return reply;
            continue;
        case Received::woken:
            continue;
        case Received::timeout:
            return std::nullopt;
        case Received::closed:
            mark_dead(session, g);
            return std::nullopt;
        }
    }
}

void quit_host(ServeChild& child) {
    // A request waiting for a reply from this child fails now, not when the child is gone.
    if (child.replies) child.replies->shut();
    if (child.writer) {
        child.writer->post('Q', {});
        child.writer->close();
    }
    if (child.process) {
        if (!exits_within(*child.process, std::chrono::milliseconds(1000))) {
            child.process->terminate();
            if (!exits_within(*child.process, std::chrono::milliseconds(1000))) child.process->kill();
            child.process->wait();
        }
        child.process.reset();
    }
    child.writer.reset();
    child.replies.reset();
}

std::string start_session(const std::shared_ptr<PluginSession>& session, const std::string& helper,
                          const std::string& bundle, const std::string& cid, const std::vector<std::uint8_t>& state,
                          double mix_rate) {
    PluginSession& s = *session;
    const float rate = static_cast<float>(mix_rate);
    json open = json::object();
    open["block"] = block_frames;
    open["bundle"] = bundle;
    open["cid"] = cid;
    open["rate"] = static_cast<double>(rate);
    open["state"] = base64_encode(state);
    const std::string request = open.dump(-1, ' ', false, json::error_handler_t::replace);
    // Refused before anything changes: the session playing now plays on.
    if (request.size() > s.longest_request) return "too large";

    const std::uint64_t g = s.generation.fetch_add(1) + 1;
    end_child(s);
    // Overtaken by a stop or a later start: the session is theirs now.
    if (s.generation.load() != g) return "gone";
    {
        // Events are kept from here unless a stop or a later start has come meanwhile.
        std::lock_guard guard(s.queue_lock);
        if (s.generation.load() == g) {
            s.queue.clear();
            s.keeps_events = true;
        }
    }
    const std::uint64_t p = s.position.load();
    {
        std::lock_guard guard(s.ring_lock);
        s.ring.reset(p);
    }
    {
        std::lock_guard guard(s.dead_lock);
        s.dead = false;
    }
    {
        std::lock_guard guard(s.rate_lock);
        s.rate = rate;
    }
    // A failure from here on ends only what this start made.
    const auto fail = [&](const std::string& why) {
        close_queue(s, g);
        return why;
    };

    if (s.generation.load() != g) return fail("gone");
    std::string error;
    std::unique_ptr<os::ChildProcess> process = spawn_helper(helper, {"serve"}, error);
    if (!process) return fail(error);
    if (std::unique_ptr<os::InStream> err = process->take_stderr()) {
        auto shared = std::make_shared<std::unique_ptr<os::InStream>>(std::move(err));
        os::start_detached([shared, print = s.print] { echo_host_errors(std::move(*shared), print); });
    }
    auto [reply_sender, reply_receiver] = Channel<Packet>::make();
    auto [audio_sender, audio_receiver] = Channel<std::string>::make();
    auto writer = std::make_shared<Writer>(process->take_stdin(), s.longest_request);
    auto replies = std::make_shared<Channel<Packet>::Receiver>(std::move(reply_receiver));
    {
        // The reader's parts travel in one shared bundle: std::function needs a copyable body.
        struct ReaderParts {
            std::unique_ptr<os::InStream> out;
            Channel<Packet>::Sender replies;
            Channel<std::string>::Sender audio;
            std::shared_ptr<std::atomic<bool>> closed;
        };
        auto parts = std::make_shared<ReaderParts>(
            ReaderParts{process->take_stdout(), std::move(reply_sender), std::move(audio_sender), s.closed});
        const bool reading = os::start_detached([parts] {
            read_host_packets(std::move(parts->out), std::move(parts->replies), std::move(parts->audio),
                              std::move(parts->closed));
        });
        if (!reading) {
            ServeChild lost{std::move(process), replies, writer};
            quit_host(lost);
            return fail("gone");
        }
    }
    // Installed only while no stop or later start has come since this one began: such a call
    // found no child of this start to end, so this start ends it itself.
    ServeChild fresh{std::move(process), replies, writer};
    std::optional<ServeChild> earlier;
    bool installed = false;
    {
        std::lock_guard guard(s.child_lock);
        if (s.generation.load() == g) {
            earlier.swap(s.child);
            s.child = std::move(fresh);
            installed = true;
        }
    }
    if (earlier) quit_host(*earlier);
    if (!installed) {
        quit_host(fresh);
        return fail("gone");
    }

    std::string result;
    const double open_seconds = std::chrono::duration<double>(s.open_wait).count();
    const std::optional<Packet> reply = ask_host(s, 'O', request, open_seconds, 'o');
    if (s.generation.load() != g) {
        // Overtaken while waiting: the child was taken and ended by the other call.
        result = "gone";
    } else if (reply) {
        const OpenReply answer = read_open_reply(reply->payload);
        s.takes_pedal = answer.pedal;
        result = answer.error;
    } else {
        result = s.dead ? "gone" : "slow";
    }
    if (result.empty()) {
        auto audio = std::make_shared<Channel<std::string>::Receiver>(std::move(audio_receiver));
        const bool feeding = os::start_detached(
            [audio, session, writer, g] { feed_blocks(std::move(*audio), session, writer, g); });
        // A stop that came before this test is seen by the feeder too, which then ends at once.
        if (feeding && s.generation.load() == g) return "";
        result = "gone";
    }
    end_own_child(s, writer);
    return fail(result);
}

void stop_session(PluginSession& session) {
    if (std::optional<ServeChild> old = stop_taking_child(session)) quit_host(*old);
}

std::vector<std::uint8_t> saved_state(PluginSession& session) {
    std::optional<Packet> reply = ask_host(session, 'S', {}, 20.0, 's');
    if (!reply) return {};
    return std::vector<std::uint8_t>(reply->payload.begin(), reply->payload.end());
}

std::string show_window(PluginSession& session) {
    std::optional<Packet> reply = ask_host(session, 'E', {}, 30.0, 'e');
    if (!reply) return "slow";
    return read_window_reply(reply->payload);
}

bool window_closed(PluginSession& session) { return session.closed->exchange(false); }

bool session_alive(PluginSession& session) {
    if (session.dead) return false;
    std::unique_lock request(session.request_lock, std::try_to_lock);
    if (!request.owns_lock()) return true;
    std::lock_guard guard(session.child_lock);
    return session.child.has_value();
}

long child_pid(PluginSession& session) {
    std::lock_guard guard(session.child_lock);
    return session.child && session.child->process ? session.child->process->pid() : -1;
}

}  // namespace tarsel::plugins
