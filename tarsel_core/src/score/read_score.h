// Reads a score file's bytes: a plain MusicXML document, or a compressed MusicXML (ZIP)
// archive whose score document is found through its container or by name.
#pragma once

#include <cstdint>
#include <span>

#include "score/musicxml.h"

namespace tarsel {

// Every archive failure is "ERR_NOT_SCORE"; the MusicXML reader's errors pass through.
ScoreResult read_score(std::span<const std::uint8_t> bytes);

}  // namespace tarsel
