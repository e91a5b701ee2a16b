// Builds a two-staff Score from played notes timed in quarter notes, with the time and
// key changes the caller knows. A pure function; see performance.h, layout.h and
// notation.h for its three stages.
#pragma once

#include <cstddef>
#include <vector>

#include "score/from_midi/layout.h"
#include "score/from_midi/notation.h"
#include "score/from_midi/performance.h"
#include "score/model.h"

namespace tarsel {

// Never fails. When no note survives the clean-up the Score has two staves and no
// measures or notes. Notes past the 20000th measure are left out, and the score ends
// with the measure in which its notes reach `max_notes`.
Score notes_to_score(const std::vector<PerformedNote>& notes,
                     const std::vector<TimeChangeRow>& times,
                     const std::vector<KeyChangeRow>& keys,
                     std::size_t max_notes = kMaxScoreNotes);

}  // namespace tarsel
