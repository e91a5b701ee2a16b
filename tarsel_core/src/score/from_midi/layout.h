// Second stage of notes_to_score: measures from time and key changes, a clef per staff
// and measure, up to two voices of chords per staff, and the cutting of chords at
// barlines into tied pieces. Positions in quarter notes (q).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "score/from_midi/performance.h"
#include "score/model.h"
#include "core/rows.h"

namespace tarsel {

// A key signature taking effect at `beat` (q): sharps positive, flats negative.
struct KeyChangeRow {
    double beat = 0.0;
    std::int64_t fifths = 0;
    bool minor = false;
};

// One chord of a voice while the voices are built.
struct VoiceChord {
    std::vector<std::int64_t> keys;
    double start = 0.0;
    double end = 0.0;
};

// The part of a chord that lies in one measure.
struct VoicePiece {
    std::vector<std::int64_t> keys;  // ascending, no repeats
    double start = 0.0;
    double end = 0.0;
    bool tie_stop = false;   // continues a chord that began earlier
    bool tie_start = false;  // the chord goes on after this piece
};

// A voice as the score lays it out: its chords and its pieces per measure.
struct LaidVoice {
    std::vector<VoiceChord> chords;
    std::vector<std::vector<VoicePiece>> pieces;  // one list per measure
};

// A voice that sounds in one measure, with its number there (staff x 4 + rank + 1).
struct MeasureVoice {
    std::int64_t number = 0;
    std::size_t voice = 0;  // index into ScoreLayout::voices of the staff
};

struct StaffMeasure {
    std::vector<MeasureVoice> voices;  // highest mean key first
    bool measure_rest = false;         // no voice of the staff sounds in the measure
};

struct ScoreLayout {
    std::vector<ScoreMeasure> measures;
    std::array<std::vector<LaidVoice>, 2> voices;             // per staff, in creation order
    std::array<std::vector<StaffMeasure>, 2> staff_measures;  // per staff, one per measure
};

inline constexpr std::size_t kMaxMeasures = 20000;

// Treble clef (G on line 2) when `treble`, else bass clef (F on line 4), at the barline.
ScoreClef make_clef(std::int64_t staff, bool treble);

// Whether the voice has pieces in measure `measure` (which must be in range).
bool voice_in_measure(const LaidVoice& voice, std::size_t measure);

// 7 x (key div 12 - 1) + letter index: middle C is 28, E4 (bottom line of the G staff) 30.
std::int64_t staff_position(std::int64_t key);

// Measures up to `end` (none when end <= 1e-6), at most kMaxMeasures; clef lists empty.
std::vector<ScoreMeasure> build_measures(double end, std::vector<TimeChangeRow> times,
                                         std::vector<KeyChangeRow> keys);

// Lays out the clean notes: measures, clefs, voices and barline pieces. Notes that
// start after the last measure get no pieces.
ScoreLayout lay_out_score(const std::vector<PerformedNote>& notes, double end,
                          const std::vector<TimeChangeRow>& times,
                          const std::vector<KeyChangeRow>& keys);

}  // namespace tarsel
