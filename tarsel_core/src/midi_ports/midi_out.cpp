#include "midi_ports/midi_out.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

#include "midi_ports/midi_schedule.h"
#include "os/threads.h"

namespace tarsel {

namespace {

using Clock = MidiSchedule::Clock;

struct SendCommand {
    Clock::time_point due;
    MidiBytes bytes;
};
struct SilenceCommand {};
using Command = std::variant<SendCommand, SilenceCommand>;

// How long `open` waits for the previous port's scheduler to close that port.
constexpr auto reopen_wait = std::chrono::seconds(1);

// The scheduler needs little stack: a heap of pending messages lives on the free store.
constexpr std::size_t scheduler_stack = 2u << 20;

}  // namespace

// The command channel: first in, first out, unbounded. The object is the only sender;
// dropping its reference disconnects the channel for the thread once it is drained.
struct MidiOut::Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Command> commands;
    bool disconnected = false;

    void put(Command command) {
        {
            std::lock_guard lock(mutex);
            commands.push_back(command);
        }
        changed.notify_one();
    }
    void disconnect() {
        {
            std::lock_guard lock(mutex);
            disconnected = true;
        }
        changed.notify_one();
    }
    enum class Wait { command, timeout, disconnected };
    // Waits for a command, until `deadline` when one is given.
    Wait get(std::optional<Clock::time_point> deadline, Command& out) {
        std::unique_lock lock(mutex);
        auto ready = [&] { return !commands.empty() || disconnected; };
        if (deadline) {
            if (!changed.wait_until(lock, *deadline, ready)) return Wait::timeout;
        } else {
            changed.wait(lock, ready);
        }
        if (commands.empty()) return Wait::disconnected;
        out = commands.front();
        commands.pop_front();
        return Wait::command;
    }
};

// Set by a scheduler thread once its port is closed.
struct MidiOut::Finished {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;

    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done; });
    }
};

// The object's end of the channel: letting go of it disconnects the channel.
struct MidiOut::Sender {
    std::shared_ptr<Channel> channel;
    ~Sender() {
        if (channel) channel->disconnect();
    }
};

namespace {

// Serves the commands until the channel is disconnected, then silences and closes.
void serve_port(MidiOut::Channel& channel, MidiOutputPort& port) {
    MidiSchedule schedule;
    auto now = [] { return Clock::now(); };
    for (;;) {
        Command command;
        auto got = channel.get(schedule.next_due(), command);
        if (got == MidiOut::Channel::Wait::disconnected) break;
        if (got == MidiOut::Channel::Wait::command) {
            if (auto* send = std::get_if<SendCommand>(&command)) {
                schedule.push(send->due, send->bytes);
            } else {
                schedule.silence(port);
                continue;
            }
        }
        schedule.write_due(port, now);
    }
    schedule.shutdown(port);
}

// Everything the thread owns is released before it reports the port closed.
void midi_out_scheduler(std::shared_ptr<MidiOut::Channel> channel,
                        std::shared_ptr<MidiOutputPort> port,
                        std::shared_ptr<MidiOut::Finished> finished) {
    serve_port(*channel, *port);
    channel.reset();
    port.reset();
    std::lock_guard lock(finished->mutex);
    finished->done = true;
    finished->changed.notify_all();
}

}  // namespace

MidiOut::MidiOut() : devices_(midi_devices()) {}

MidiOut::~MidiOut() { close(); }

PackedStrings MidiOut::ports() {
    PackedStrings names;
    for (const MidiPortRecord& port : midi_devices().output_ports()) names.push_back(port.name);
    return names;
}

bool MidiOut::open(const std::string& name) {
    close();
    // The previous scheduler may still hold the very port asked for; let it close first.
    if (scheduler_) scheduler_->wait(reopen_wait);
    scheduler_.reset();

    std::optional<MidiPortRecord> chosen;
    for (MidiPortRecord& port : devices_.output_ports()) {
        if (port.name == name) {
            chosen = std::move(port);
            break;
        }
    }
    if (!chosen) return false;
    std::unique_ptr<MidiOutputPort> port = devices_.open_output(*chosen);
    if (!port) return false;

    auto channel = std::make_shared<Channel>();
    auto finished = std::make_shared<Finished>();
    // Shared only so that the thread's work can be copied; the thread is its one owner.
    std::shared_ptr<MidiOutputPort> owned = std::move(port);
    auto work = [channel, owned, finished]() mutable {
        midi_out_scheduler(std::move(channel), std::move(owned), std::move(finished));
    };
    owned.reset();
    // Dropping `work` unrun releases the port it holds.
    if (!os::start_detached(std::move(work), scheduler_stack))
        throw std::runtime_error("the MIDI output scheduler thread could not start");
    sender_.reset(new Sender{std::move(channel)});
    scheduler_ = std::move(finished);
    return true;
}

void MidiOut::send(double delay_ms, std::int64_t status, std::int64_t first,
                   std::int64_t second) const {
    if (!sender_) return;
    auto due = Clock::now() + midi_out_delay(delay_ms);
    sender_->channel->put(SendCommand{due, {std::uint8_t(status & 0xFF), std::uint8_t(first & 0x7F),
                                   std::uint8_t(second & 0x7F)}});
}

void MidiOut::silence() const {
    if (sender_) sender_->channel->put(SilenceCommand{});
}

void MidiOut::close() { sender_.reset(); }

}  // namespace tarsel
