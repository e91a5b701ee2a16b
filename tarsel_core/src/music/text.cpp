/*
 * Text helpers of the MIDI reader: control trimming and code-point counting.
 */
#include "music/text.h"

namespace tarsel::midi {

std::string trim_control(std::string_view text) {
    // Bytes 0..32 include the space; bytes above 127 survive because of the unsigned cast.
    std::size_t a = 0, b = text.size();
    while (a < b && static_cast<unsigned char>(text[a]) <= 32) ++a;
    while (b > a && static_cast<unsigned char>(text[b - 1]) <= 32) --b;
    return std::string(text.substr(a, b - a));
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace tarsel::midi
