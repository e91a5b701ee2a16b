// Captured samples as the microphone keeps them: every block of the capture layer turned
// into signed 16-bit samples, with the block's peak as a level in [0, 1].
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarsel {

// One captured block in capture order, the channels of each frame interleaved.
using SampleBlock = std::vector<std::int16_t>;

// Each converts `in` into `out` (at least in.size() long) and returns the block's peak
// magnitude over 32768, so that -32768 gives 1.0; an empty block gives 0.
//   I16: as is.  I32: the upper 16 bits.  U16: minus 32768.
//   F32: clamp to [-1, 1], times 32767, truncated toward zero; NaN gives 0.
float convert_samples(std::span<const std::int16_t> in, std::int16_t* out);
float convert_samples(std::span<const std::int32_t> in, std::int16_t* out);
float convert_samples(std::span<const std::uint16_t> in, std::int16_t* out);
float convert_samples(std::span<const float> in, std::int16_t* out);

}  // namespace tarsel
