// Small numeric helpers shared by the stages of notes_to_score: the 1/192 q grid,
// the set of written durations and a total order on reals.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace tarsel::from_midi {

inline constexpr double kEps = 1e-6;      // every position comparison, in q
inline constexpr double kGridSteps = 192.0;  // grid steps per quarter note

// Rounds to the nearest 1/192 q, halves away from zero. A zero result is +0.0, so that
// the total order below does not set a rounded -0.0 apart from 0.
inline double round_to_grid(double q) { return std::round(q * kGridSteps) / kGridSteps + 0.0; }

// Orders every double, NaNs included (negative NaNs first, positive NaNs last), so a
// sort on a real key never breaks its comparator's contract.
inline std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? (bits ^ INT64_MAX) : bits;
}
inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// Whether a real holding an integral value is a multiple of m; false for inf and NaN.
inline bool is_multiple_of(double integral, double m) { return std::fmod(integral, m) == 0.0; }

// Undotted length of note value p: 4 / 2^p q, p = -1 (breve) .. 7 (128th).
inline constexpr double kPlainValues[9] = {8.0, 4.0, 2.0, 1.0, 0.5, 0.25, 0.125, 0.0625, 0.03125};
inline double plain_value(int p) { return kPlainValues[p + 1]; }

// When `length` lies within 1e-6 of one of the 27 written durations 4 / 2^p x (2 - 0.5^dots)
// (p = -1..7 outer, dots = 0..2 inner), gives the first match.
struct WrittenMatch {
    bool found = false;
    int type = 0;
    int dots = 0;
};
inline WrittenMatch match_written_duration(double length) {
    constexpr double kDotted[3] = {1.0, 1.5, 1.75};
    for (int p = -1; p <= 7; ++p) {
        for (int dots = 0; dots <= 2; ++dots) {
            if (std::fabs(length - plain_value(p) * kDotted[dots]) <= kEps) return {true, p, dots};
        }
    }
    return {};
}
inline bool is_written_duration(double length) { return match_written_duration(length).found; }

}  // namespace tarsel::from_midi
