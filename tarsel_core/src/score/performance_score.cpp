/*
 * Builds a score from played notes by copying each beat-timed time and key change, in order, into
 * the row records that notes_to_score takes, and returns that function's score. The notes are
 * passed through untouched.
 */
#include "score/performance_score.h"

#include "score/from_midi/notes_to_score.h"

namespace tarsel {

Score performance_score(const std::vector<PerformedNote>& notes, const std::vector<BeatTimeChange>& times,
                        const std::vector<BeatKeyChange>& keys) {
    std::vector<TimeChangeRow> time_rows;
    time_rows.reserve(times.size());
    for (const BeatTimeChange& t : times) time_rows.push_back({t.beat, t.beats, t.beat_type});
    std::vector<KeyChangeRow> key_rows;
    key_rows.reserve(keys.size());
    for (const BeatKeyChange& k : keys) key_rows.push_back({k.beat, k.fifths, k.minor});
    return notes_to_score(notes, time_rows, key_rows);
}

}  // namespace tarsel
