// Bodies of the engine class ScoreFile (no state; all four methods static), in plain
// values: scores from MusicXML, from beat-timed played notes and from Standard MIDI
// Files, and scores played into Standard MIDI Files. Safe to call from any thread.
#pragma once

#include <vector>

#include "engine/value.h"

namespace tarsel {

// The score dictionary, or {"error": "ERR_NOT_SCORE" | "ERR_SCORE_TIMEWISE"}.
ValueDict score_file_read(const PackedBytes& bytes);

// Rows: notes [start beat, end beat, key, hand, velocity], times [beat, beats, beat_type],
// keys [beat, fifths, minor], pedals [down beat, up beat], seconds [time of beat 0, 1, ...].
// A trailing partial row is ignored. Always the score dictionary, with generated marks.
ValueDict score_file_from_notes(const PackedFloat64& notes, const PackedFloat64& times,
                                const PackedFloat64& keys, const PackedFloat64& pedals,
                                const PackedFloat64& seconds);

// The score dictionary of a Standard MIDI File, or {"error": "ERR_NOT_MIDI"} for every
// failure: not a MIDI file, no notes, or no quarter-note timeline (SMPTE timing).
ValueDict score_file_from_midi(const PackedBytes& bytes);

// {"midi": file bytes} or {"error": "ERR_NOT_SCORE" | "ERR_SCORE_TIMEWISE" | "ERR_NO_NOTES"}.
ValueDict score_file_midi(const PackedBytes& bytes);

// Beat (quarter note) of a time in seconds, given the times of quarters 0, 1, 2, ... (at
// least two, in order); extrapolated along the first or last quarter outside them.
double beat_of_time(const std::vector<double>& quarters, double seconds);

}  // namespace tarsel
