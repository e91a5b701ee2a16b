// Sort key for doubles in the IEEE total order, so that no sort fails on a NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace tarsel {

// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN, as signed integers.
inline std::int64_t total_order_key(double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace tarsel
