// Small Standard MIDI Files written byte by byte for the reader's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tarsel::test {

using Bytes = std::vector<std::uint8_t>;

inline void put_u32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

inline Bytes header(unsigned format, unsigned tracks, unsigned division) {
    Bytes b = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    for (unsigned v : {format, tracks, division}) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    return b;
}

inline Bytes chunk(const Bytes& data, const char* id = "MTrk") {
    Bytes b(id, id + 4);
    put_u32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A meta event at delta 0.
inline Bytes meta(std::uint8_t type, const std::string& text) {
    Bytes b = {0x00, 0xFF, type, static_cast<std::uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// A file of one format-0 track holding `events` (ending with end of track).
inline Bytes one_track(const Bytes& events, unsigned division = 480) {
    return cat({header(0, 1, division), chunk(cat({events, {0x00, 0xFF, 0x2F, 0x00}}))});
}

}  // namespace tarsel::test
