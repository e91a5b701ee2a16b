// The WAV stream FFmpeg writes to a pipe, as the jobs that decode with it read it: its size
// fields are not trusted (a piped stream's sizes are 0xFFFFFFFF or wrong), only the chunk
// walk to the samples is. Pure function, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarsel {

// Where the samples of the "data" chunk start: the chunks after the first 12 bytes (not
// looked at) are walked, each 8 bytes of name and little-endian size followed by its body
// (no pad byte after an odd size), to the one named "data"; its samples run to the end of
// `bytes` whatever its size says. Nothing for fewer than 20 bytes or no "data" chunk (a
// size that runs past the end ends the walk).
std::optional<std::size_t> wav_data_offset(std::string_view bytes);

}  // namespace tarsel
