/*
 * Encodes bytes as base64 text with '=' padding, and decodes such text back to bytes. Decoding
 * rejects a length that is not a multiple of 4, any character outside the alphabet, and leftover
 * bits that are not zero. A reverse lookup table is built from the same alphabet at compile time.
 */
#include "base64.h"

#include <array>

namespace tarsel::host {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit digit, or to -1 when it is not in the alphabet; '=' is not, so
// padding anywhere but the end fails.
constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}
constexpr auto kValues = make_values();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three and "="; e.g. the single
    // byte 0xFF gives digits 63 and 48, so "/w==".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Unpadded text is refused here; empty text yields an empty vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t digits = last ? 4 - pad : 4;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            v <<= 6;
            // Missing digits still shift v, so the 24-bit group stays aligned with zeros in their
            // place.
            if (k >= digits) continue;
            const std::int8_t d = kValues[static_cast<unsigned char>(text[i + k])];
            if (d < 0) return std::nullopt;
            v |= static_cast<std::uint32_t>(d);
        }
        // Two digits give one byte, three give two and four give three.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (digits >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (digits == 4) out.push_back(static_cast<std::uint8_t>(v));
        // The bits below the last whole byte must be zero in canonical text.
        if (digits == 2 && (v & 0xFFFF) != 0) return std::nullopt;
        if (digits == 3 && (v & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace tarsel::host
