// Parsers for the values found in MusicXML texts and attributes, and the saturating
// arithmetic the reader does on them. Every parser answers "none" (nullopt) rather than
// guessing; non-finite reals count as not a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tarsel {

// Optional sign then digits only; overflow is none.
std::optional<std::int64_t> parse_integer_text(std::string_view s);
// Digits only, an optional leading '+'.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view s);
// Optional sign, digits with an optional point and exponent, or inf/infinity/nan in any
// case; no surrounding space. Results that are not finite are none.
std::optional<double> parse_real_text(std::string_view s);

std::optional<std::int64_t> step_index(std::string_view s);
std::int64_t accidental_code(std::string_view s);
std::int64_t note_type_power(std::string_view s);
std::int64_t beam_value(std::string_view s);
// (type, dots) whose length is nearest to `quarters`; (2, 0) for NaN.
std::pair<std::int64_t, std::int64_t> duration_to_type(double quarters);

// Velocity of a dynamics child element name, 0 when the name has none.
std::int64_t dynamics_velocity(std::string_view name);
// True when the lower-cased text contains one of the tempo word stems.
bool has_tempo_word(std::string_view text);
// The first run of digits and points from the first digit on, read as a real.
std::optional<double> number_in_text(std::string_view text);

// Nearest integer, halves away from zero, saturated; NaN gives 0.
std::int64_t round_saturated(double x);
std::int64_t add_saturated(std::int64_t a, std::int64_t b);
std::int64_t mul_saturated(std::int64_t a, std::int64_t b);
// The larger of the two, ignoring a NaN candidate.
inline double max_ignoring_nan(double current, double candidate) {
    return candidate > current ? candidate : current;
}
// Strict "less" in the IEEE total order (sign of NaN respected), for sorts.
bool total_less(double a, double b);

}  // namespace tarsel
