// Printed directions derived from a performance: dynamics and hairpins from note
// velocities per measure, pedal marks from sustain presses, tempo marks from the times
// at which beats were played, and accents on notes that stand out. Pure functions that
// never fail. Positions are beats (quarter notes); beat-map times are seconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "music/midi_read.h"
#include "score/model.h"

namespace tarsel {

// One played note's onset and MIDI velocity (1..127 when well formed).
struct NoteVelocity {
    double start = 0.0;
    std::int64_t velocity = 0;
};

// One played note as the accent search sees it; hand is compared with ScoreNote::staff.
struct PlayedNote {
    double start = 0.0;
    std::int64_t key = 0;
    std::int64_t hand = 0;
    std::int64_t velocity = 0;
};

struct DynamicLevel {
    const char* text;
    std::int64_t velocity;
};

// Softest first; indices returned by nearest_dynamic.
inline constexpr std::array<DynamicLevel, 8> dynamic_levels{{
    {"ppp", 24}, {"pp", 36}, {"p", 49}, {"mp", 64}, {"mf", 80}, {"f", 96}, {"ff", 112}, {"fff", 124},
}};

// Index of the level nearest to `level`; a tie goes to the softer level, NaN gives 0.
std::size_t nearest_dynamic(double level);

struct MeasureTempo {
    double q = 0.0;          // measure start
    double tempo = 0.0;      // quarters per minute, > 0
    std::size_t measure = 0; // index into the measures
};

// Tempo of every measure that starts before the last beat of the map (beats outside the
// map are extrapolated along its first or last interval). Needs two map values; gives
// nothing otherwise.
std::vector<MeasureTempo> measure_tempos(const std::vector<ScoreMeasure>& measures,
                                         const std::vector<double>& beat_map);

// Dynamics, hairpins, pedal and tempo marks, sorted stably by (time, kind). Empty when
// there are no measures.
std::vector<ScoreMark> marks_from_performance(const std::vector<NoteVelocity>& velocities,
                                              const std::vector<PedalRow>& pedals,
                                              const std::vector<double>& beat_map,
                                              const std::vector<ScoreMeasure>& measures);

// Sets the accent bit on score notes struck by a played note that is at least 20 louder
// than the mean of its same-hand neighbours within 2 beats (and at least 60).
void mark_accents(std::vector<ScoreNote>& notes, const std::vector<PlayedNote>& played);

}  // namespace tarsel
