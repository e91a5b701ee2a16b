// Text helpers of the MIDI file reader: trimming of control characters and counting of
// code points. UTF-8 repair and white space splitting are in lib/text.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarsel::midi {

// Removes characters with codes 0..32 from both ends.
std::string trim_control(std::string_view text);

// Number of code points of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

}  // namespace tarsel::midi
