// notes_to_score behind records of its own, for code that also reads MIDI files: the MIDI
// reader and the notes-to-score layout each declare a different tarsel::TimeChangeRow, so
// no translation unit can include both headers.
#pragma once

#include <cstdint>
#include <vector>

#include "score/from_midi/performance.h"
#include "score/model.h"

namespace tarsel {

// A time signature beats/beat_type from `beat` (quarters) on.
struct BeatTimeChange {
    double beat = 0.0;
    std::int64_t beats = 4;
    std::int64_t beat_type = 4;
};

// A key signature from `beat` on: sharps positive, flats negative.
struct BeatKeyChange {
    double beat = 0.0;
    std::int64_t fifths = 0;
    bool minor = false;
};

// Runs notes_to_score; never fails.
Score performance_score(const std::vector<PerformedNote>& notes, const std::vector<BeatTimeChange>& times,
                        const std::vector<BeatKeyChange>& keys);

}  // namespace tarsel
