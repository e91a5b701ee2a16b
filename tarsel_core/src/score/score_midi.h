// Plays a score into a Standard MIDI File: format 1, 960 ticks per quarter, a conductor
// track with tempo, time and key signatures, and one or two note tracks with ties joined,
// grace notes before the beat, velocities from dynamics and hairpins, and the pedal.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/value.h"
#include "score/model.h"

namespace tarsel {

// One event of a track chunk, without its delta time.
struct MidiTrackEvent {
    std::uint64_t tick = 0;  // absolute, 960 per quarter
    // Order among events of one tick: 0 note off and tempo, 1 time signature and pedal,
    // 2 key signature and note on.
    std::uint8_t cls = 0;
    std::vector<std::uint8_t> bytes;  // status byte always present
};

// Sorts the events stably by (tick, class) and appends one "MTrk" chunk: a name event
// when `name` is not empty, the events with their deltas, and the end-of-track event.
void write_track_chunk(std::vector<std::uint8_t>& out, std::string_view name,
                       std::vector<MidiTrackEvent> events);

// Ticks of a position in quarters: negative and NaN give 0; at most 0x0FFFFFFE, so that
// deltas and one-tick note lengths stay within a 4-byte variable-length quantity.
std::uint64_t score_tick(double q);

// MIDI velocity 1..127 of a note notated at `start`, from the score's dynamics and
// wedges (80 where no dynamic is in force).
std::int64_t velocity_at(const Score& score, double start);

// The file bytes; empty when no note of the score has a key (every note a rest).
std::vector<std::uint8_t> score_to_midi(const Score& score);

// {"midi": PackedBytes} or {"error": "ERR_NOT_SCORE" | "ERR_SCORE_TIMEWISE" | "ERR_NO_NOTES"}.
ValueDict write_score_midi(std::span<const std::uint8_t> bytes);

}  // namespace tarsel
