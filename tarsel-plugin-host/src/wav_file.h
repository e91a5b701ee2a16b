// The 32-bit float stereo WAV file that "render" and "video" write: a 44-byte header and
// interleaved left/right samples, little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarsel::host {

// The most frames whose sizes fit the header's 32-bit fields (8 x frames + 36 < 2^32).
constexpr std::uint64_t kMaxWavFrames = 536'870'907;

// The header for `frames` stereo frames at `rate` Hz (clamped to 0..2^32 - 1 and truncated;
// not a number gives 0). `frames` must not exceed kMaxWavFrames.
std::string wav_header(std::uint64_t frames, double rate);

// Writes `samples` (interleaved stereo, so an even count) to a new file in the folder of
// `path` and renames it onto `path`, so a reader never sees a half-written file and a
// failure leaves an older file at `path` as it was. Writes through an 8 KiB buffer.
// Nothing on success, else the first error's text (too many frames is an error).
std::optional<std::string> write_wav(const std::string& path, std::span<const float> samples, double rate);

}  // namespace tarsel::host
