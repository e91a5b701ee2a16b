#include "sound/text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarsel::sound {

namespace {

// The UTF-8 sequence at s[i]: its length when it is valid (`valid` set), otherwise the
// length of its maximal invalid subpart, the bytes that one U+FFFD replaces.
std::size_t utf8_unit(std::string_view s, std::size_t i, bool& valid) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    valid = c < 0x80;
    if (valid) {
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t k = 1;
    if (i + 1 < s.size() && b(i + 1) >= lo && b(i + 1) <= hi) {
        k = 2;
        while (k < len && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xBF) {
            ++k;
        }
    }
    valid = k == len;
    return k;
}

template <class T>
std::optional<T> parse_integer(std::string_view s, bool allow_minus) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() < '0' || s.front() > '9') {
        return std::nullopt;
    }
    // from_chars reads the minus itself; give it back the sign it needs.
    const char* first = negative ? s.data() - 1 : s.data();
    T value{};
    const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value, 10);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    bool valid = true;
    for (std::size_t i = 0; i < s.size() && valid;) {
        i += utf8_unit(s, i, valid);
    }
    return valid;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        bool valid = false;
        const std::size_t n = utf8_unit(s, i, valid);
        out.append(valid ? s.substr(i, n) : std::string_view("\xEF\xBF\xBD"));
        i += n;
    }
    return out;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) {
        return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
    };
    const unsigned c = b(i);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) {
        return 1;
    }
    if (c == 0xC2) {  // U+0085, U+00A0
        return b(i + 1) == 0x85 || b(i + 1) == 0xA0 ? 2 : 0;
    }
    if (c == 0xE1) {  // U+1680
        return b(i + 1) == 0x9A && b(i + 2) == 0x80 ? 3 : 0;
    }
    if (c == 0xE2) {  // U+2000..200A, 2028, 2029, 202F, 205F
        const unsigned c1 = b(i + 1), c2 = b(i + 2);
        if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) && c2 >= 0x80) {
            return 3;
        }
        return c1 == 0x81 && c2 == 0x9F ? 3 : 0;
    }
    if (c == 0xE3) {  // U+3000
        return b(i + 1) == 0x80 && b(i + 2) == 0x80 ? 3 : 0;
    }
    return 0;
}

std::string_view trim_white(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t n = white_space_at(s, start);
        if (n == 0) {
            break;
        }
        start += n;
    }
    std::size_t end = s.size();
    // White space ends in a byte below 0xC0; step back to the start of the last character.
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) {
            --k;
        }
        const std::size_t n = white_space_at(s, k);
        if (n == 0 || k + n != end) {
            break;
        }
        end = k;
    }
    return s.substr(start, end - start);
}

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
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return ascii_lower(name.substr(dot + 1));
}

}  // namespace tarsel::sound
