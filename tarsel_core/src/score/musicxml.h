// Reads a partwise MusicXML document into a Score.
#pragma once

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

// The document is UTF-8 (a leading byte-order mark is skipped; encoding declarations are
// ignored). Malformed or truncated XML is "ERR_NOT_SCORE".
ScoreResult parse_musicxml(std::span<const std::uint8_t> bytes);

}  // namespace tarsel
