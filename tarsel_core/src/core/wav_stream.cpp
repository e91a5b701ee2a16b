/*
 * Finds where the samples of a piped WAV stream start by walking its chunk headers from byte 12,
 * using only the sizes needed to skip over chunks.
 */
#include "core/wav_stream.h"

#include <cstdint>

namespace tarsel {

std::optional<std::size_t> wav_data_offset(std::string_view bytes) {
    if (bytes.size() < 20) return std::nullopt;
    // 64-bit positions: chunk sizes up to 0xFFFFFFFF cannot wrap them.
    std::uint64_t p = 12;
    while (p + 8 <= bytes.size()) {
        const auto at = static_cast<std::size_t>(p);
        if (bytes.substr(at, 4) == "data") return at + 8;
        const auto* size_bytes = reinterpret_cast<const unsigned char*>(bytes.data() + at + 4);
        const std::uint32_t size = static_cast<std::uint32_t>(size_bytes[0]) | static_cast<std::uint32_t>(size_bytes[1]) << 8 |
                                   static_cast<std::uint32_t>(size_bytes[2]) << 16 |
                                   static_cast<std::uint32_t>(size_bytes[3]) << 24;
        // Example: a 16-byte "fmt " chunk at 12 moves p to 12 + 8 + 16 = 36, where a "data" header
        // gives the offset 44.
        p += 8 + static_cast<std::uint64_t>(size);
    }
    return std::nullopt;
}

}  // namespace tarsel
