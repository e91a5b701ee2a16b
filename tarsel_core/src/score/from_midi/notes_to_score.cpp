/*
 * Runs the three stages in order: clean-up of the played notes, layout of measures over the
 * cleaned notes and their end, then assembly capped at max_notes.
 */
#include "score/from_midi/notes_to_score.h"

#include "score/from_midi/notation.h"

namespace tarsel {

Score notes_to_score(const std::vector<PerformedNote>& notes,
                     const std::vector<TimeChangeRow>& times,
                     const std::vector<KeyChangeRow>& keys, std::size_t max_notes) {
    const CleanPerformance clean = clean_performance(notes);
    const ScoreLayout layout = lay_out_score(clean.notes, clean.end, times, keys);
    return assemble_score(layout, clean, max_notes);
}

}  // namespace tarsel
