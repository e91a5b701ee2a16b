// The framed packets of the serve protocol and the payloads read and written by the host
// program: 4-byte little-endian length N (1 to 2^30, counting the tag), a tag letter, N - 1
// payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "instrument.h"

namespace tarsel::host {

constexpr std::uint32_t kMaxPacketLength = 1u << 30;
// The most frames one "B" request renders.
constexpr std::uint32_t kMaxBlockFrames = 8192;

// What a "B" payload asks for: frames (at most 8192) and the events of the records wholly
// present, at most as many as its count says, in the order sent. Kinds 0 and 1 are note on
// and off, 2 pedal down, every other kind pedal up. `events` is refilled (its storage kept).
std::uint32_t read_block_request(std::span<const std::uint8_t> payload, std::vector<TimedEvent>& events);

// One 16-byte event record of a "B" payload (the bridge writes these).
void append_block_event(std::vector<std::uint8_t>& payload, std::uint32_t frame, std::uint8_t kind,
                        std::uint16_t pitch, float velocity, std::uint32_t note_id);

// An "O" payload read by its table. Nothing when it is not JSON or text follows the value;
// a JSON value that is not an object gives every default.
struct OpenRequest {
    std::string bundle;
    vst3::Uid cid{};
    double rate = 48000;
    std::uint64_t block = 512;  // 32..8192
    bool offline = false;
    std::optional<std::vector<std::uint8_t>> state;  // decoded, at least one byte
};
std::optional<OpenRequest> read_open_request(std::span<const std::uint8_t> payload);

// Compact JSON replies.
std::string error_reply(const std::string& text);   // {"error":text}

}  // namespace tarsel::host
