// Reads the bytes of a Standard MIDI File written without running status into text, one
// track per entry: "tick:HEX" per event, so whole tracks compare as strings in tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarsel::testing {

struct SmfText {
    std::string header;               // the 14 header bytes in hex
    std::vector<std::string> names;   // per track: its leading name event's text, or empty
    std::vector<std::string> tracks;  // "tick:HEX tick:HEX ..." (name and end of track left out)
    bool ok = false;                  // every chunk and event was read to its end
};

inline std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        s += buf;
    }
    return s;
}

inline SmfText smf_text(const std::vector<std::uint8_t>& b) {
    SmfText out;
    if (b.size() < 14) return out;
    out.header = hex(b.data(), 14);
    std::size_t pos = 14;
    auto vlq = [&](std::size_t& p, std::size_t end) {
        std::uint64_t v = 0;
        while (p < end) {
            const std::uint8_t c = b[p++];
            v = (v << 7) | (c & 0x7F);
            if (!(c & 0x80)) break;
        }
        return v;
    };
    while (pos + 8 <= b.size()) {
        const std::size_t len = (std::size_t{b[pos + 4]} << 24) | (std::size_t{b[pos + 5]} << 16) |
                                (std::size_t{b[pos + 6]} << 8) | b[pos + 7];
        if (std::string(b.begin() + pos, b.begin() + pos + 4) != "MTrk" || pos + 8 + len > b.size()) return out;
        std::size_t p = pos + 8;
        const std::size_t end = p + len;
        std::uint64_t tick = 0;
        std::string text, name;
        bool ended = false;
        while (p < end && !ended) {
            tick += vlq(p, end);
            const std::size_t at = p;
            if (b[p] == 0xFF) {
                p += 2;
                const std::uint64_t n = vlq(p, end);
                p += n;
                ended = b[at + 1] == 0x2F;
            } else {
                p += 3;
            }
            if (p > end) return out;
            if (at == pos + 9 && b[at] == 0xFF && b[at + 1] == 0x03) {
                name.assign(b.begin() + static_cast<std::ptrdiff_t>(p - b[at + 2]), b.begin() + static_cast<std::ptrdiff_t>(p));
            } else if (!ended) text += (text.empty() ? "" : " ") + std::to_string(tick) + ":" + hex(&b[at], p - at);
        }
        if (!ended || p != end) return out;
        out.names.push_back(name);
        out.tracks.push_back(text);
        pos = end;
    }
    out.ok = pos == b.size();
    return out;
}

}  // namespace tarsel::testing
