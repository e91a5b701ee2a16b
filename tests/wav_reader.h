// Reads back a WAV file a test made, as the tests check it: the header fields by their byte
// offsets in the 44-byte layout, and the samples of the "data" chunk, found by walking the
// chunks (a writer may put a longer "fmt " chunk or a "LIST" chunk first). Shared by the
// test folders that read WAV files back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace tarsel::test_support {

// The little-endian 16- and 32-bit values at byte `at` of `bytes` (any container of byte-sized
// values); 0 when they run past the end.
template <class Bytes>
std::uint16_t read_u16(const Bytes& bytes, std::size_t at) {
    if (at > bytes.size() || bytes.size() - at < 2) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

template <class Bytes>
std::uint32_t read_u32(const Bytes& bytes, std::size_t at) {
    return read_u16(bytes, at) | static_cast<std::uint32_t>(read_u16(bytes, at + 2)) << 16;
}

struct WavFile {
    std::vector<std::uint8_t> bytes;

    std::uint16_t u16(std::size_t at) const { return read_u16(bytes, at); }
    std::uint32_t u32(std::size_t at) const { return read_u32(bytes, at); }
    // The four characters at `at`; shorter past the end.
    std::string tag(std::size_t at) const {
        if (at >= bytes.size()) return {};
        return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4, bytes.size())));
    }

    // The header fields where the 44-byte layout has them (a "fmt " chunk right after "WAVE").
    std::uint32_t riff_size() const { return u32(4); }
    std::uint16_t format() const { return u16(20); }
    std::uint16_t channels() const { return u16(22); }
    std::uint32_t rate() const { return u32(24); }
    std::uint32_t byte_rate() const { return u32(28); }
    std::uint16_t bits() const { return u16(34); }

    // Whether the file has exactly the 44-byte layout with this format tag (1 PCM, 3 float) and
    // sample size, and RIFF size agreeing with the data size.
    bool canonical(std::uint16_t wanted_format, std::uint16_t wanted_bits) const {
        return bytes.size() >= 44 && tag(0) == "RIFF" && tag(8) == "WAVE" && tag(12) == "fmt " && u32(16) == 16 &&
               format() == wanted_format && bits() == wanted_bits && tag(36) == "data" && riff_size() == u32(40) + 36;
    }

    // The offset of the "data" chunk's header, walking the chunks after "WAVE" (each 8 bytes
    // of header, its size, and a pad byte after an odd size); none when no whole header is found.
    std::optional<std::size_t> data_chunk() const {
        std::uint64_t at = 12;
        while (at + 8 <= bytes.size()) {
            if (tag(static_cast<std::size_t>(at)) == "data") return static_cast<std::size_t>(at);
            const std::uint32_t size = u32(static_cast<std::size_t>(at) + 4);
            at += 8 + std::uint64_t{size} + (size & 1);
        }
        return std::nullopt;
    }
    // The data chunk's size field; 0 without one.
    std::uint32_t data_size() const {
        const auto at = data_chunk();
        return at ? u32(*at + 4) : 0;
    }
    // The values from the data chunk's start to the end of the file (whatever its size field
    // says), in the machine's order (little-endian here); a last partial value is dropped.
    template <class Sample>
    std::vector<Sample> samples() const {
        const auto at = data_chunk();
        if (!at) return {};
        const std::size_t start = *at + 8;
        std::vector<Sample> out((bytes.size() - start) / sizeof(Sample));
        if (!out.empty()) std::memcpy(out.data(), bytes.data() + start, out.size() * sizeof(Sample));
        return out;
    }
};

// The file at `path` (UTF-8); no bytes when it cannot be read.
inline WavFile read_wav(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    return WavFile{std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})};
}

}  // namespace tarsel::test_support
