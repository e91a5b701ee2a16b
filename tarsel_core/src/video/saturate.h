// Conversion of a double to a 64-bit integer with saturation: NaN gives 0, values beyond
// the range give its nearest end, others are truncated toward zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarsel {

inline std::int64_t saturate_to_i64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double; every double below it converts without overflow.
    constexpr double top = 9223372036854775808.0;
    if (value >= top) return std::numeric_limits<std::int64_t>::max();
    if (value < -top) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace tarsel
