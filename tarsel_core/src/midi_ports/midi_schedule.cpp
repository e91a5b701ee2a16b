/*
 * Keeps one MidiOut scheduler's pending messages in a binary heap ordered by due instant and push
 * sequence, and writes them when due. Every written message passes through track, which records
 * note-ons and the channels that started them. silence and shutdown use that record to send
 * note-offs, then sustain-off and all-notes-off controllers. Port writes go through
 * write_midi_message, which retries a not-ready port.
 */
#include "midi_ports/midi_schedule.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tarsel {

namespace {
// A port that stays not ready for this many 1 ms tries is given up on for that message,
// so that a stuck driver cannot keep the thread (and the close of the port) forever.
constexpr int not_ready_tries = 1000;
}  // namespace

std::chrono::microseconds midi_out_delay(double delay_ms) {
    // NaN is checked first because std::clamp passes NaN through. Example: 2.5 gives 2500 µs,
    // 70000 gives 60000000 µs.
    double ms = std::isnan(delay_ms) ? 0.0 : std::clamp(delay_ms, 0.0, 60000.0);
    return std::chrono::microseconds(std::int64_t(ms * 1000.0));
}

void write_midi_message(MidiOutputPort& port, const MidiBytes& bytes) {
    for (int tries = 0; tries < not_ready_tries; ++tries) {
        // Any result other than not ready ends the tries.
        if (port.write(bytes) != MidiWrite::not_ready) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool MidiSchedule::later(const Entry& a, const Entry& b) {
    // Used as the heap's comparator, this puts the earliest entry at the front; at equal instants,
    // sequence 5 comes before 6.
    if (a.due != b.due) return a.due > b.due;
    return a.sequence > b.sequence;
}

void MidiSchedule::push(Clock::time_point due, const MidiBytes& bytes) {
    heap_.push_back({due, ++sequence_, bytes});
    std::push_heap(heap_.begin(), heap_.end(), later);
}

std::optional<MidiSchedule::Clock::time_point> MidiSchedule::next_due() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().due;
}

void MidiSchedule::write_next(MidiOutputPort& port) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    // Copied before pop_back destroys the entry.
    MidiBytes bytes = heap_.back().bytes;
    heap_.pop_back();
    // Tracked before writing, so a note counts as started even if the port never accepted it.
    track(bytes);
    write_midi_message(port, bytes);
}

void MidiSchedule::track(const MidiBytes& bytes) {
    std::uint8_t kind = bytes[0] & 0xF0;
    std::uint8_t channel = bytes[0] & 0x0F;
    // A note-on with velocity 0 is treated as a note-off.
    if (kind == 0x90 && bytes[2] != 0) {
        sounding_.emplace_back(channel, bytes[1]);
        started_channels_ |= std::uint16_t(1u << channel);
    } else if (kind == 0x80 || kind == 0x90) {
        // Removes every matching pair, so one note-off ends all duplicates of that note.
        std::erase(sounding_, std::pair{channel, bytes[1]});
    }
}

void MidiSchedule::silence_output(MidiOutputPort& port) {
    for (auto [channel, note] : sounding_)
        write_midi_message(port, {std::uint8_t(0x80 | channel), note, 0});
    sounding_.clear();
    // Channel 0 always gets the controllers. Example: notes on channel 2 give controllers on
    // channels 0 and 2.
    std::uint16_t channels = started_channels_ | 1u;
    started_channels_ = 0;
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        if (!(channels & (1u << channel))) continue;
        // Controller 64 (sustain) set to 0, then controller 123 (all notes off).
        write_midi_message(port, {std::uint8_t(0xB0 | channel), 0x40, 0});
        write_midi_message(port, {std::uint8_t(0xB0 | channel), 0x7B, 0});
    }
}

void MidiSchedule::silence(MidiOutputPort& port) {
    heap_.clear();
    silence_output(port);
}

void MidiSchedule::shutdown(MidiOutputPort& port) {
    silence_output(port);
    heap_.clear();
}

}  // namespace tarsel
