/*
 * Parses numbers strictly and folds ASCII case for the instrument readers. Integer parsers check
 * the sign and first digit themselves, then let from_chars read the whole text and reject
 * leftovers or out-of-range values. parse_float filters characters first, turns float underflow
 * into a signed zero and rejects overflow. lower_extension looks only at the name after the last
 * slash.
 */
#include "sound/text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarsel::sound {

namespace {

// With allow_minus false a leading '-' is not stripped, so "-5" fails the digit check below.
template <class T>
std::optional<T> parse_integer(std::string_view s, bool allow_minus) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // This also rejects a second sign, as in "+-3", and a lone sign.
    if (s.empty() || s.front() < '0' || s.front() > '9') {
        return std::nullopt;
    }
    // from_chars reads the minus itself; give it back the sign it needs.
    const char* first = negative ? s.data() - 1 : s.data();
    T value{};
    const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value, 10);
    // A value outside T gives result_out_of_range; trailing text such as "12x" leaves end short of
    // the last character.
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::optional<float> parse_float(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // Only one sign may lead, so "+-1" and "++1" fail.
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
            return std::nullopt;
        }
    }
    if (s.empty()) {
        return std::nullopt;
    }
    // from_chars would take "inf", "nan" and hexadecimal-free words; only decimal text
    // may give a number here.
    for (const char c : s) {
        const bool ok = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' ||
                        c == 'E';
        if (!ok) {
            return std::nullopt;
        }
    }
    const char* first = s.data();
    const char* last = s.data() + s.size();
    float f = 0;
    auto [end, ec] = std::from_chars(first, last, f, std::chars_format::general);
    // For example "1e-50" fits a double and casts to float 0, while "1e40" fits a double but casts
    // to infinity and is rejected at the isfinite check.
    if (ec == std::errc::result_out_of_range) {
        // Too small for a float gives zero; too large is not finite and does not parse.
        double d = 0;
        auto [dend, dec] = std::from_chars(first, last, d, std::chars_format::general);
        if (dec == std::errc() && dend == last) {
            f = static_cast<float>(d);
        } else if (dec == std::errc::result_out_of_range && dend == last) {
            const std::string_view t(first, static_cast<std::size_t>(last - first));
            const auto e = t.find_first_of("eE");
            if (e == std::string_view::npos || e + 1 >= t.size() || t[e + 1] != '-') {
                return std::nullopt;
            }
            f = t.front() == '-' ? -0.0f : 0.0f;
        } else {
            return std::nullopt;
        }
        end = last;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    if (end != last || !std::isfinite(f)) {
        return std::nullopt;
    }
    return f;
}

std::optional<std::int32_t> parse_i32(std::string_view s) { return parse_integer<std::int32_t>(s, true); }
std::optional<std::int64_t> parse_i64(std::string_view s) { return parse_integer<std::int64_t>(s, true); }
std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_integer<std::uint64_t>(s, false); }

std::string lower_extension(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // ".hidden" has no extension; "a.WAV" gives "wav"; "dir.d/file" gives none.
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return ascii_lower(name.substr(dot + 1));
}

}  // namespace tarsel::sound
