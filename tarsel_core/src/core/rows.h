// Rows that several subsystems exchange: performed notes, sustain-pedal presses and time
// signatures. One record per concept, whoever reads or writes it.
#pragma once

#include <cstdint>

namespace tarsel {

// A performed note. Rows from the MIDI-file reader: key 21..108, end >= start + 0.04,
// hand = min(track, 1), ordered by start then key.
struct NoteRow {
    double start = 0.0;  // key-down, seconds
    double end = 0.0;    // key-up, seconds
    int key = 0;
    int velocity = 0;    // 1..127 when well formed
    int hand = 0;        // 0 right/upper, other values left/lower
    int track = 0;       // rank among the tracks that yield notes
};

// One sustain-pedal press; seconds for performed notes, beats where an input says so.
struct PedalRow {
    double down = 0.0;
    double up = 0.0;
};

// A time signature taking effect at `beat`, in quarter notes from the start.
struct TimeChangeRow {
    double beat = 0.0;
    std::int64_t beats = 4;
    std::int64_t beat_type = 4;
};

}  // namespace tarsel
