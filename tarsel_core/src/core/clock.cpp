#include "core/clock.h"

#include <chrono>
#include <cstdint>

namespace tarsel {

double clock_now() {
    using Clock = std::chrono::steady_clock;
    // A function-local static is initialised once, with other first callers waiting.
    static const Clock::time_point start = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    const auto ns = static_cast<std::uint64_t>(elapsed.count());
    const std::uint64_t whole = ns / 1'000'000'000u;
    const std::uint64_t frac = ns % 1'000'000'000u;
    return static_cast<double>(whole) + static_cast<double>(frac) / 1e9;
}

}  // namespace tarsel
