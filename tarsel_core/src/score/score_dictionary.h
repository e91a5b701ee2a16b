// Turns a Score into the Dictionary that scripts receive (ScoreFile results).
#pragma once

#include "engine/value.h"
#include "score/model.h"

namespace tarsel {

// Values per note row of the "notes" array.
inline constexpr std::size_t kScoreNoteRowSize = 19;

// Keys in order "title", "staves", "measures", "notes", "marks". Cannot fail.
ValueDict score_to_dictionary(const Score& score);

}  // namespace tarsel
