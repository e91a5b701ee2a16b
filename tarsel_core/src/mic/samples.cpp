#include "mic/samples.h"

#include <algorithm>
#include <cstdlib>

namespace tarsel {
namespace {

// Largest |v| over `out`, as a level; |-32768| counts as 32768.
float peak_of(const std::int16_t* out, std::size_t n) {
    int peak = 0;
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(out[i])));
    return static_cast<float>(peak) * (1.0f / 32768.0f);
}

}  // namespace

float convert_samples(std::span<const std::int16_t> in, std::int16_t* out) {
    std::copy(in.begin(), in.end(), out);
    return peak_of(out, in.size());
}

float convert_samples(std::span<const std::int32_t> in, std::int16_t* out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<std::int16_t>(in[i] >> 16);
    return peak_of(out, in.size());
}

float convert_samples(std::span<const std::uint16_t> in, std::int16_t* out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<std::int16_t>(in[i] ^ 0x8000u);
    return peak_of(out, in.size());
}

float convert_samples(std::span<const float> in, std::int16_t* out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float s = in[i];
        // NaN fails both comparisons and lands on 0.
        const float c = s >= 1.0f ? 1.0f : (s <= -1.0f ? -1.0f : (s == s ? s : 0.0f));
        out[i] = static_cast<std::int16_t>(c * 32767.0f);
    }
    return peak_of(out, in.size());
}

}  // namespace tarsel
