#include "core/text.h"

namespace tarsel {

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
    // Allowed range of the second byte; it rules out overlong forms, surrogates and code
    // points above U+10FFFF.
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

std::string utf8_lossy(std::span<const unsigned char> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
        if (c1 == 0x80 && c2 >= 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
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
    while (end > start) {
        // Every white space character ends in a byte below 0xC0 and starts within its last
        // three bytes; find the start of the last one, if there is one.
        std::size_t k = end - 1;
        while (k > start && end - k < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) {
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

std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, word_start = 0;
    bool in_word = false;
    while (i < s.size()) {
        std::size_t n = white_space_at(s, i);
        const bool space = n != 0;
        if (!space) {
            bool valid = false;
            n = utf8_unit(s, i, valid);
        }
        if (space && in_word) {
            words.push_back(s.substr(word_start, i - word_start));
            in_word = false;
        } else if (!space && !in_word) {
            word_start = i;
            in_word = true;
        }
        i += n;
    }
    if (in_word) {
        words.push_back(s.substr(word_start));
    }
    return words;
}

}  // namespace tarsel
