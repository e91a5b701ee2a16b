// The framed packets of the serve protocol and the payloads read and written by the host
// program: 4-byte little-endian length N (1 to 2^30, counting the tag), a tag letter, N - 1
// payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "instrument.h"

namespace tarsel::host {

constexpr std::uint32_t kMaxPacketLength = 1u << 30;
// The most frames one "B" request renders.
constexpr std::uint32_t kMaxBlockFrames = 8192;
// The most events one "B" request applies; records after them are read and dropped. A
// block lasts at most 8192 frames (under 0.2 s), and no music puts a million events in it,
// while a request near the framing limit could hold 67 million of them (gigabytes once
// turned into events and copied per chunk).
constexpr std::uint32_t kMaxBlockEvents = 1u << 20;
// The "B" payload bytes kept: the frames and count words and kMaxBlockEvents records.
constexpr std::size_t kMaxBlockPayload = 8 + 16 * std::size_t{kMaxBlockEvents};

// Reads exactly `size` bytes into `data`; false at the end of the stream or on an error.
using ReadExact = std::function<bool(void* data, std::size_t size)>;

// Reads the next request: a length of 1 to 2^30, the tag and the payload, grown as its
// bytes arrive (a length that promises more than is sent never reserves it all up front).
// A "B" payload keeps its first kMaxBlockPayload bytes; the rest are read and dropped.
// False at the end of the stream, on a read error or an invalid length: the session ends.
// Throws std::bad_alloc when a payload's memory cannot be had (the stream is then
// somewhere inside the packet, so the session must end too).
bool read_request(const ReadExact& read_exact, char& tag, std::vector<std::uint8_t>& payload);

// What a "B" payload asks for: frames (at most 8192) and the events of the records wholly
// present, at most as many as its count says and at most kMaxBlockEvents, in the order
// sent. Kinds 0 and 1 are note on and off, 2 pedal down, every other kind pedal up.
// `events` is refilled (its storage kept).
std::uint32_t read_block_request(std::span<const std::uint8_t> payload, std::vector<TimedEvent>& events);
// The frames a "B" payload asks for, as read_block_request gives them; allocates nothing.
std::uint32_t block_request_frames(std::span<const std::uint8_t> payload);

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
