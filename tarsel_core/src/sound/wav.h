// WAV files: the two forms the system writes (32-bit float stereo renders, 16-bit PCM
// recordings with the canonical 44-byte header) and the reader of WAV sample files.
#pragma once

#include "sound/instrument.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarsel {

// Largest data size the header can state so that data size + 36 fits the RIFF size.
inline constexpr std::uint32_t wav_max_data_size = 0xFFFFFFDBu;

// Writes interleaved (left, right) frames as a 32-bit float stereo WAV file. The rate is
// clamped to [0, 4294967295] and truncated (NaN gives 0). The file is written beside
// `path` under a temporary name and renamed over `path` only when complete, so a failed
// write leaves an earlier file at `path` as it was. False on any failure.
bool write_wav_float_stereo(const std::string& path, double rate, std::span<const float> frames);

// The 44-byte header of a 16-bit PCM file with `channels` channels; the stated data size
// stops at wav_max_data_size.
std::array<std::uint8_t, 44> wav_pcm16_header(std::uint16_t channels, std::uint32_t rate,
                                              std::uint64_t data_size);

// A loop from a WAV sampler chunk: first frame and the frame after the last.
struct FileLoop {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct WavSample {
    SoundSample sample;
    std::optional<FileLoop> loop;
};

// Reads a WAV sample file from its map: 16-bit PCM at an even offset is used in place,
// 8/16/24/32-bit PCM and 32-bit float are converted to 16 bits. Every read stays inside
// the map. Nothing on failure, with `error` set to "wav".
std::optional<WavSample> read_wav_bytes(const FileBytes& file, std::string& error);
// The same from a path; `error` is "open" when the file cannot be mapped.
std::optional<WavSample> read_wav_sample(const std::string& path, std::string& error);

}  // namespace tarsel
