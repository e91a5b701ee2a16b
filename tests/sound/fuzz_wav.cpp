/*
 * Fuzzes read_wav_sample through a temporary file: an accepted sample must have one or two
 * channels, and its frames are then read.
 */
#include "sound/wav.h"
#include "fuzz_file.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = tarsel::testing::fuzz_file(".wav", data, size);
    std::string error;
    const auto got = tarsel::read_wav_sample(path, error);
    if (got) {
        const tarsel::SoundSample& s = got->sample;
        if (s.channels != 1 && s.channels != 2) {
            std::abort();
        }
        // Every frame the header promises reads without leaving the map.
        for (std::uint64_t i = 0; i <= s.frames && i < 1u << 16; ++i) {
            tarsel::sample_frame(s, i);
        }
    }
    return 0;
}
