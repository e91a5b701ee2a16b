#include "mic/samples.h"

#include <algorithm>
#include <bit>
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

// One pass of min, max and selects, which the compiler vectorises. NaN passes the clamp as
// NaN, so it is replaced by 0 (told apart by its bits) before the conversion to an integer,
// which is defined only for values in range.
float convert_samples(std::span<const float> in, std::int16_t* out) {
    int peak = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float s = in[i];
        const auto bits = std::bit_cast<std::uint32_t>(s);
        const float c = (bits & 0x7FFFFFFFu) > 0x7F800000u ? 0.0f : std::min(std::max(s, -1.0f), 1.0f);
        const int v = static_cast<int>(c * 32767.0f);
        out[i] = static_cast<std::int16_t>(v);
        peak = std::max(peak, v < 0 ? -v : v);
    }
    return static_cast<float>(peak) * (1.0f / 32768.0f);
}

}  // namespace tarsel
