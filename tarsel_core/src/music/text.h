// Text helpers of the MIDI file reader: lossy UTF-8 decoding and trimming.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::midi {

// Decodes bytes as UTF-8, each maximal invalid subsequence becoming U+FFFD; the result is
// valid UTF-8.
std::string utf8_lossy(std::span<const unsigned char> bytes);

// Removes characters with codes 0..32 from both ends.
std::string trim_control(std::string_view text);

// Splits valid UTF-8 text at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_words(std::string_view text);

// Number of code points of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

}  // namespace tarsel::midi
