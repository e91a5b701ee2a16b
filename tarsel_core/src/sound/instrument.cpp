/*
 * Reads sample values and stereo frames from a SoundSample, whether it holds an owned vector or
 * 16-bit values in a mapped file, and maps instrument files. sample_frame() builds on value(),
 * which gives 0 for any index outside the data.
 */
#include "sound/instrument.h"

#include <limits>

namespace tarsel {

std::int16_t SoundSample::value(std::uint64_t j) const {
    if (const auto* owned = std::get_if<std::vector<std::int16_t>>(&data)) {
        return j < owned->size() ? (*owned)[j] : std::int16_t{0};
    }
    const auto& mapped = std::get<MappedSamples>(data);
    const std::size_t size = mapped.file ? mapped.file->size() : 0;
    // Counts the whole 16-bit values after the offset: a 10-byte map with offset 3 holds 3, so j =
    // 3 reads 0.
    if (mapped.offset > size || j >= (size - mapped.offset) / 2) {
        return 0;
    }
    const std::uint8_t* p = mapped.file->data() + mapped.offset + 2 * j;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

std::uint64_t truncated_frames(double v) {
    // The negated test also catches NaN.
    if (!(v > 0.0)) {
        return 0;
    }
    // This is 2^64 exactly; converting a double at or above it to uint64 is undefined, so the
    // result saturates instead.
    if (v >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(v);
}

std::pair<float, float> sample_frame(const SoundSample& sample, std::uint64_t frame) {
    // Frames past the declared count are silent even when the data holds more values.
    if (frame >= sample.frames) {
        return {0.0f, 0.0f};
    }
    // Maps -32768 to -1.0 and 32767 to just under 1.
    constexpr float scale = 1.0f / 32768.0f;
    if (sample.channels == 2) {
        return {sample.value(2 * frame) * scale, sample.value(2 * frame + 1) * scale};
    }
    const float v = sample.value(frame) * scale;
    return {v, v};
}

FileBytes map_file(const std::string& path, std::string& error) {
    FileBytes bytes = os::FileMap::open(path);
    if (!bytes) {
        error = "open";
    }
    return bytes;
}

}  // namespace tarsel
