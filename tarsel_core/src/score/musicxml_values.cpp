/*
 * Converts MusicXML text and attribute values into numbers and codes. Strict integer and real
 * parsers return none for anything outside their grammar or range. Lookups map element names to
 * accidental codes, note-value powers, beam values and velocities, and a search finds the note
 * value and dot count nearest a length. Saturating integer arithmetic clamps sums and products
 * instead of overflowing, and a total order on doubles keeps sorts consistent when NaN appears.
 */
#include "score/musicxml_values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace tarsel {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is lowered, so b must already be lower case, as every caller in this file passes it.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != b[i]) return false;
    }
    return true;
}

}  // namespace

// The magnitude is built as unsigned so that -9223372036854775808 can be read, even though its
// magnitude exceeds INT64_MAX. A sign with no digits, any other character, or a magnitude past
// 2^64 - 1 gives none.
std::optional<std::int64_t> parse_integer_text(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so magnitude*10 + d never exceeds the unsigned maximum.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max_pos + 1) return std::nullopt;
        // Only the most negative value has magnitude max_pos + 1, which cannot be negated as an
        // int64, so it is returned directly.
        if (magnitude == max_pos + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max_pos) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Uses the same checked digit loop as the signed parser; a leading '-' is not accepted, so "-0"
// gives none.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The text is checked against a narrow grammar before the unsigned body goes to std::from_chars,
// which does not take a leading '+'. The sign is applied at the end.
std::optional<double> parse_real_text(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // Infinity and NaN spellings are rejected in any letter case.
    if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) return std::nullopt;
    // Grammar: digits [. digits] [e [sign] digits], with at least one mantissa digit.
    std::size_t i = 0;
    const std::size_t n = body.size();
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(body[i])) ++i, ++int_digits;
    if (i < n && body[i] == '.') {
        ++i;
        while (i < n && is_digit(body[i])) ++i, ++frac_digits;
    }
    // ".", "e5" and an empty body have no mantissa digit and give none; "5." and ".5" are
    // accepted.
    if (int_digits + frac_digits == 0) return std::nullopt;
    const std::size_t mantissa_end = i;
    std::int64_t exponent = 0;
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
        // "1e" and "1e+" give none.
        if (i == n) return std::nullopt;
        while (i < n) {
            if (!is_digit(body[i])) return std::nullopt;
            // The exponent stops growing once it reaches 100000, far outside any double's range,
            // so a long exponent cannot overflow. It is needed only to tell underflow from
            // overflow below.
            if (exponent < 100000) exponent = exponent * 10 + (body[i] - '0');
            ++i;
        }
        if (exp_negative) exponent = -exponent;
    }
    // Anything left after the exponent, including spaces, makes the text none.
    if (i != n) return std::nullopt;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + n, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Decide between underflow (zero) and overflow (not finite) from the decimal
        // power of the leading non-zero digit.
        std::size_t zeros = 0;
        for (std::size_t j = 0; j < mantissa_end; ++j) {
            if (body[j] == '.') continue;
            if (body[j] != '0') break;
            ++zeros;
        }
        // leading is the decimal power of the first non-zero digit. For 0.000123e-400, 1 integer
        // digit and 4 leading zeros give 1 - 1 - 4 = -4, and -4 - 400 < 0 is underflow, read as 0.
        // For 12e400, 1 + 400 >= 0 is overflow and gives none.
        const std::int64_t leading = static_cast<std::int64_t>(int_digits) - 1 - static_cast<std::int64_t>(zeros);
        if (leading + exponent >= 0) return std::nullopt;
        value = 0.0;
    } else if (ec != std::errc() || ptr != body.data() + n) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    // The sign is applied last, so "-0" gives -0.0.
    return negative ? -value : value;
}

// For a single step letter, this is its position in the letter string: C gives 0 and B gives 6.
std::optional<std::int64_t> step_index(std::string_view s) {
    constexpr std::string_view letters = "CDEFGAB";
    const std::size_t at = letters.find(s);
    if (at == std::string_view::npos) return std::nullopt;
    return static_cast<std::int64_t>(at);
}

// Both spellings of each double accidental share one code; unknown names give 0.
std::int64_t accidental_code(std::string_view s) {
    if (s == "sharp") return 1;
    if (s == "flat") return 2;
    if (s == "natural") return 3;
    if (s == "double-sharp" || s == "sharp-sharp") return 4;
    if (s == "flat-flat" || s == "double-flat") return 5;
    return 0;
}

// Returns the power of two that divides a whole note into this value: half 1, eighth 3. Anything
// longer than a whole is -1, anything shorter than a 64th is 7, and unknown names count as a
// quarter (2).
std::int64_t note_type_power(std::string_view s) {
    if (s == "maxima" || s == "long" || s == "breve") return -1;
    if (s == "whole") return 0;
    if (s == "half") return 1;
    if (s == "eighth") return 3;
    if (s == "16th") return 4;
    if (s == "32nd") return 5;
    if (s == "64th") return 6;
    if (s == "128th" || s == "256th" || s == "512th" || s == "1024th") return 7;
    return 2;
}

std::int64_t beam_value(std::string_view s) {
    if (s == "begin") return 1;
    if (s == "continue") return 2;
    if (s == "end") return 3;
    if (s == "forward hook") return 4;
    if (s == "backward hook") return 5;
    return 0;
}

// Tries every power from -1 to 7 with 0 to 2 dots; the length is 4/2^p quarters times 1, 1.5 or
// 1.75. For example, 3 quarters matches p 1 with one dot (2 * 1.5) exactly, giving (1, 1). Ties
// keep the first candidate, the longer value with fewer dots, because only a strictly smaller
// distance replaces it.
std::pair<std::int64_t, std::int64_t> duration_to_type(double x) {
    if (std::isnan(x)) return {2, 0};
    std::pair<std::int64_t, std::int64_t> best{-1, 0};
    // NaN means no candidate has been chosen yet, so the first one always wins. With an infinite x
    // every distance is infinite and (-1, 0) stays.
    double best_distance = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t p = -1; p <= 7; ++p) {
        for (std::int64_t d = 0; d <= 2; ++d) {
            const double length = 4.0 / std::ldexp(1.0, static_cast<int>(p)) * (2.0 - std::ldexp(1.0, -static_cast<int>(d)));
            const double distance = std::fabs(length - x);
            if (std::isnan(best_distance) || distance < best_distance) {
                best_distance = distance;
                best = {p, d};
            }
        }
    }
    return best;
}

// The match on the element name is exact and case-sensitive; mf, for example, gives 80, and names
// not in the table give 0.
std::int64_t dynamics_velocity(std::string_view name) {
    struct Level {
        std::string_view name;
        std::int64_t velocity;
    };
    static constexpr std::array<Level, 17> levels{{
        {"pppppp", 16}, {"ppppp", 16}, {"pppp", 16}, {"ppp", 24}, {"pp", 36},
        {"p", 49}, {"fp", 49}, {"sfp", 49}, {"sfpp", 49}, {"mp", 64},
        {"mf", 80}, {"f", 96}, {"ff", 112}, {"fff", 124}, {"ffff", 124},
        {"fffff", 124}, {"ffffff", 124},
    }};
    for (const Level& l : levels) {
        if (l.name == name) return l.velocity;
    }
    return 0;
}

bool has_tempo_word(std::string_view text) {
    static constexpr std::array<std::string_view, 24> stems{
        "rit", "rall", "accel", "tempo", "allegr", "andant", "adagio", "largo",
        "larghetto", "lento", "presto", "moderato", "vivace", "vivo", "grave", "stringendo",
        "mosso", "allargando", "sostenuto", "rubato", "maestoso", "calando", "morendo", "fermata"};
    // ASCII lower-casing finds the same stems as full Unicode lower-casing: the only
    // characters outside ASCII that lower-case into ASCII letters are U+212A (to 'k', in
    // no stem) and U+0130 (to "i" followed by a combining dot, which breaks every stem).
    std::string lower(text);
    for (char& c : lower) c = lower_ascii(c);
    for (std::string_view stem : stems) {
        // This is a substring search, so longer words such as "ritardando" or "a tempo" also
        // match.
        if (lower.find(stem) != std::string::npos) return true;
    }
    return false;
}

// The run starts at the first digit, so a sign or point before it is not read: "-5" gives 5 and "q
// = 120" gives 120. A run such as "1.2.3" fails the real grammar and gives none.
std::optional<double> number_in_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !is_digit(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    std::size_t e = i;
    while (e < text.size() && (is_digit(text[e]) || text[e] == '.')) ++e;
    return parse_real_text(text.substr(i, e - i));
}

// std::round rounds halves away from zero. The literal 9223372036854775807.0 is exactly 2^63 as a
// double, so anything that rounds to 2^63 or more is clamped before the cast, which could not
// represent it.
std::int64_t round_saturated(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Overflow needs both operands to have the same sign, so the sign of b tells which limit to clamp
// to.
std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// The exact product is negative when exactly one operand is negative, and that picks the limit.
std::int64_t mul_saturated(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min()
                                    : std::numeric_limits<std::int64_t>::max();
    }
    return r;
}

// Reads the bits as signed integers. For negative values, the xor flips every bit except the sign,
// which reverses their order so that larger magnitudes compare lower. The result is -NaN < -inf <
// -1 < -0 < +0 < 1 < inf < +NaN, a strict total order, so sorts stay consistent even with NaN.
bool total_less(double a, double b) {
    std::int64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    x ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(x >> 63) >> 1);
    y ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(y >> 63) >> 1);
    return x < y;
}

}  // namespace tarsel
