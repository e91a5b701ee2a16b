// Third stage of notes_to_score: rests, beats and triplet beats, written note values,
// ties, beams, pitch spelling and printed accidentals, and the assembled Score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "score/from_midi/layout.h"
#include "score/from_midi/performance.h"
#include "score/model.h"

namespace tarsel {

struct NoteValue {
    double value = 0.0;  // q
    std::int64_t type = 0;
    std::int64_t dots = 0;
};

// The written value for a length: the length itself when it is a written duration,
// else the longest plain value that fits, else a 128th of at least 1/192 q.
NoteValue note_value(double length);

struct SpelledPitch {
    std::int64_t step = 0;    // 0 C .. 6 B
    std::int64_t alter = 0;   // -1 .. 1
    std::int64_t octave = 0;  // middle C is C4
};

// Spells a key in the key of `fifths` (major or minor): major keys from D flat to
// F sharp, minor keys from E flat to G sharp; degrees from G flat to A sharp on the
// line of fifths around the tonic.
SpelledPitch spell_pitch(std::int64_t key, std::int64_t fifths, bool minor);

// +1, -1 or 0: what the key signature of `fifths` does to step 0 (C) .. 6 (B).
std::int64_t key_signature_alter(std::int64_t step, std::int64_t fifths);

struct MeasureBeat {
    double start = 0.0;
    double end = 0.0;
    bool triplet = false;
};

struct WrittenValue {
    double start = 0.0;
    double duration = 0.0;
    std::int64_t type = 0;
    std::int64_t dots = 0;
    bool triplet = false;
};

// A piece of a voice in one measure, or a rest (no keys) between its pieces. The keys
// belong to the ScoreLayout.
struct Segment {
    std::span<const std::int64_t> keys;  // ascending
    double start = 0.0;
    double end = 0.0;
    bool tie_stop = false;
    bool tie_start = false;
};

// Beats of a measure for one voice; `segments` are the voice's notes and rests there.
std::vector<MeasureBeat> measure_beats(const ScoreMeasure& measure,
                                       const std::vector<Segment>& segments);

// Writes [a, e) of a measure as at most 64 written values.
std::vector<WrittenValue> write_segment(double a, double e, const ScoreMeasure& measure,
                                        const std::vector<MeasureBeat>& beats);

// Notes held over many measures repeat in each of them: a chord of every key held over
// the 20000 measures would give millions of notes (gigabytes with the dictionary), and a
// few rows of held notes would keep the calling thread for seconds. Once this many notes
// are written (far more than any piece holds) the score ends with that measure.
inline constexpr std::size_t kMaxScoreNotes = 200'000;

// The finished Score: two staves, measures, notes in (measure, staff, voice, start)
// order with accidentals; title, marks and event lists empty. When the notes reach
// `max_notes` the score ends with the measure that reached it, and a tie out of that
// measure is dropped.
Score assemble_score(const ScoreLayout& layout, const CleanPerformance& performance,
                     std::size_t max_notes = kMaxScoreNotes);

}  // namespace tarsel
