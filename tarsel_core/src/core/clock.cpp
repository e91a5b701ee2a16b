#include "core/clock.h"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#endif

namespace tarsel {

namespace {

// Whole seconds and nanoseconds since the first call, from the system's monotonic clock.
struct Elapsed {
    std::uint64_t seconds;
    std::uint64_t nanoseconds;
};

#ifdef _WIN32

std::int64_t counter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

Elapsed elapsed() {
    // Function-local statics are initialised once, with other first callers waiting.
    static const std::int64_t start = counter();
    static const auto frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart);
    }();
    const auto ticks = static_cast<std::uint64_t>(counter() - start);
    const std::uint64_t rest = ticks % frequency;
    // The rest is below the frequency (at most some GHz), so the product stays in range.
    return {ticks / frequency, rest * 1'000'000'000u / frequency};
}

#else

Elapsed elapsed() {
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point start = Clock::now();
    const auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    return {ns / 1'000'000'000u, ns % 1'000'000'000u};
}

#endif

}  // namespace

double clock_now() {
    const Elapsed e = elapsed();
    return static_cast<double>(e.seconds) + static_cast<double>(e.nanoseconds) / 1e9;
}

}  // namespace tarsel
