// The state of one MidiOut scheduler thread: the pending messages in due order, the notes
// it has started, and how it silences them. Owned and used by that thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "os/midi.h"

namespace tarsel {

class MidiSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // Queues a message; equal due instants keep the order of their pushes.
    void push(Clock::time_point due, const MidiBytes& bytes);
    // The earliest due instant, if anything is pending.
    std::optional<Clock::time_point> next_due() const;
    // Writes, in due order, every pending message whose due instant is not later than
    // `now()` (asked again before each message), keeping track of started notes.
    template <class Now> void write_due(MidiOutputPort& port, Now now);
    // Drops every pending message unwritten, then silences what was started.
    void silence(MidiOutputPort& port);
    // What the thread does before it closes the port: silences, then drops the pending.
    void shutdown(MidiOutputPort& port);

    std::size_t pending() const { return heap_.size(); }

private:
    struct Entry {
        Clock::time_point due;
        std::uint64_t sequence;
        MidiBytes bytes;
    };
    static bool later(const Entry& a, const Entry& b);
    void write_next(MidiOutputPort& port);
    void track(const MidiBytes& bytes);
    void silence_output(MidiOutputPort& port);

    std::vector<Entry> heap_;   // min-heap by (due, sequence)
    std::uint64_t sequence_ = 0;
    // Notes started and not yet ended, as (channel 0..15, note), in note-on order,
    // duplicates kept; and the channels that started a note since the last silence.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> sounding_;
    std::uint16_t started_channels_ = 0;
};

// The wait before a message sent with `delay_ms`: clamped to 0..60000 ms (NaN is 0),
// truncated to whole microseconds.
std::chrono::microseconds midi_out_delay(double delay_ms);

// Writes one message, trying again every 1 ms while the port answers not ready, for at
// most about a second; other failures are ignored.
void write_midi_message(MidiOutputPort& port, const MidiBytes& bytes);

template <class Now> void MidiSchedule::write_due(MidiOutputPort& port, Now now) {
    while (!heap_.empty() && heap_.front().due <= now()) write_next(port);
}

}  // namespace tarsel
