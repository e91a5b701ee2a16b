#include "music/text.h"

namespace tarsel::midi {

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

}  // namespace

std::string utf8_lossy(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const unsigned char b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int extra;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
        char32_t cp;
        if (b >= 0xC2 && b <= 0xDF) { extra = 1; cp = b & 0x1F; }
        else if (b == 0xE0) { extra = 2; cp = 0; lo = 0xA0; }
        else if (b >= 0xE1 && b <= 0xEF) { extra = 2; cp = b & 0x0F; if (b == 0xED) hi = 0x9F; }
        else if (b == 0xF0) { extra = 3; cp = 0; lo = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) { extra = 3; cp = b & 0x07; }
        else if (b == 0xF4) { extra = 3; cp = 4; hi = 0x8F; }
        else {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= n) { ok = false; break; }
            const unsigned char c = bytes[j];
            const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
            if (c < min || c > max) { ok = false; break; }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) append_utf8(out, cp);
        else append_utf8(out, 0xFFFD);
        i = j;
    }
    return out;
}

std::string trim_control(std::string_view text) {
    std::size_t a = 0, b = text.size();
    while (a < b && static_cast<unsigned char>(text[a]) <= 32) ++a;
    while (b > a && static_cast<unsigned char>(text[b - 1]) <= 32) --b;
    return std::string(text.substr(a, b - a));
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0, word_start = 0;
    bool in_word = false;
    while (i < text.size()) {
        const std::size_t at = i;
        const bool space = is_unicode_space(next_code_point(text, i));
        if (space && in_word) {
            words.push_back(text.substr(word_start, at - word_start));
            in_word = false;
        } else if (!space && !in_word) {
            word_start = at;
            in_word = true;
        }
    }
    if (in_word) words.push_back(text.substr(word_start));
    return words;
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace tarsel::midi
