// What the bridge writes to and reads from the host program's pipes: packets (a 32-bit
// little-endian length, a tag byte, the payload), the block request with its 16-byte event
// records, the float stereo frames of a block reply, Base64 for saved states inside JSON,
// and the JSON texts of the open and window replies. Plain byte work; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/streams.h"

namespace tarsel::plugins {

// Event codes of the live queue and of the block request's records.
enum EventKind : std::uint8_t { note_on = 0, note_off = 1, pedal_down = 2, pedal_up = 3 };

// One scheduled live event.
struct QueuedEvent {
    std::uint64_t frame = 0;  // timeline frame at which it is due
    float velocity = 0.0f;    // 0..1 for a note on, else 0
    std::uint32_t note_id = 0;
    std::uint16_t key = 0;
    std::uint8_t kind = note_on;
};

struct Packet {
    char tag = 0;
    std::string payload;
};

// Largest packet length (tag plus payload) either side accepts.
inline constexpr std::uint32_t max_packet_length = 1u << 30;

// One whole packet as it goes on the pipe: the 32-bit little-endian length (payload + 1), the
// tag, the payload. Nothing when the payload is too long for the framing.
std::optional<std::string> packet_bytes(char tag, std::string_view payload);

// Reads the next packet. Nothing at the end of the stream, on a read error, or when the
// length is 0 or above max_packet_length.
std::optional<Packet> read_packet(os::InStream& in);

// The "B" payload of a block of `frames` frames with `events` in the given order; each
// event's offset in the block is min(max(frame - start, 0), frames - 1).
std::string block_request(std::uint32_t frames, std::uint64_t start, std::span<const QueuedEvent> events);

// Standard alphabet with "=" padding; empty input gives "".
std::string base64_encode(std::span<const std::uint8_t> bytes);

// What an "o" reply says: the host's error text ("" when the instrument opened) and whether
// the instrument takes the sustain pedal. A payload that is not JSON counts as null; a member
// of another type counts as absent ("" and false).
struct OpenReply {
    std::string error;
    bool pedal = false;
};
OpenReply read_open_reply(std::string_view payload);

// The host's error text of an "e" reply; "" when the window opened, the payload is not JSON
// or its "error" is not a string.
std::string read_window_reply(std::string_view payload);

}  // namespace tarsel::plugins
