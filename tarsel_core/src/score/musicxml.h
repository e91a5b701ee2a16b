// Reads a partwise MusicXML document into a Score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "score/model.h"

namespace tarsel {

// `error` is empty on success; otherwise "ERR_NOT_SCORE" or "ERR_SCORE_TIMEWISE" and
// `score` is empty. No partial score is ever returned.
struct ScoreResult {
    Score score;
    std::string error;
};

inline constexpr const char* kErrNotScore = "ERR_NOT_SCORE";
inline constexpr const char* kErrScoreTimewise = "ERR_SCORE_TIMEWISE";

// Unrolling repeats multiplies content; each list of the Score stops growing here.
inline constexpr std::size_t kMaxUnrolledEntries = 2'000'000;
// Nested `measure` elements store the current measure once per end tag, so a small file
// could ask for quadratic memory. Measures beyond this many stored bytes are dropped.
inline constexpr std::size_t kMaxStoredMeasureBytes = 256u << 20;

// Bounds on what a document may make the reader hold; a document that reaches one is cut
// there quietly, as real scores never do.
struct ScoreLimits {
    std::size_t stored_measure_bytes = kMaxStoredMeasureBytes;
    std::size_t unrolled_entries = kMaxUnrolledEntries;
};

// The document is UTF-8 (a leading byte-order mark is skipped; encoding declarations are
// ignored). Malformed or truncated XML is "ERR_NOT_SCORE".
ScoreResult parse_musicxml(std::span<const std::uint8_t> bytes, const ScoreLimits& limits = {});

}  // namespace tarsel
