/*
 * Converts serve requests between bytes and values: it reads the framed packet through a
 * caller-supplied exact reader, decodes the 16-byte event records of a "B" payload and parses the
 * JSON object of an "O" payload. Every wire integer is a little-endian 32-bit word assembled byte
 * by byte, so results do not depend on the machine's byte order. read_request runs first for each
 * packet. Its payload then goes to read_block_request or read_open_request by tag, and
 * append_block_event writes the records that read_block_request decodes.
 */
#include "serve_protocol.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base64.h"
#include "bundle.h"
#include "json_text.h"

namespace tarsel::host {
namespace {

// Builds the word with the lowest byte first; for example, bytes 00 20 00 00 give 8192.
std::uint32_t u32_at(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

bool read_request(const ReadExact& read_exact, char& tag, std::vector<std::uint8_t>& payload) {
    std::uint8_t head[4];
    if (!read_exact(head, 4)) return false;
    const std::uint32_t n = u32_at(head);
    // A zero length would leave no room for the tag byte. Returning false here ends the session,
    // because the bytes that follow can no longer be split into packets.
    if (n == 0 || n > kMaxPacketLength) return false;
    if (!read_exact(&tag, 1)) return false;
    payload.clear();
    std::size_t left = n - 1;
    // Only "B" payloads are capped. For example, a "B" packet with N = 20,000,001 gives left =
    // 20,000,000 and keep = 16,777,224; the remaining 3,222,776 bytes are skipped below.
    const std::size_t keep = tag == 'B' ? std::min(left, kMaxBlockPayload) : left;
    constexpr std::size_t kStep = std::size_t{1} << 20;
    // With keep = 300,000 the steps are 65,536, 65,536, 131,072 and then 37,856. A stream that
    // ends early therefore fails after a small resize.
    while (payload.size() < keep) {
        // 64 KiB first, then as much as has arrived: a lying length costs little, and a
        // real payload grows in few steps.
        const std::size_t step = std::min(keep - payload.size(), std::max<std::size_t>(payload.size(), 65536));
        const std::size_t at = payload.size();
        payload.resize(at + step);
        if (!read_exact(payload.data() + at, step)) return false;
    }
    // Bytes past keep are read into one reused buffer of at most 1 MiB, so dropping even a
    // gigabyte allocates little.
    left -= keep;
    if (left > 0) {
        std::vector<std::uint8_t> dropped(std::min(left, kStep));
        while (left > 0) {
            const std::size_t step = std::min(left, dropped.size());
            if (!read_exact(dropped.data(), step)) return false;
            left -= step;
        }
    }
    return true;
}

std::uint32_t block_request_frames(std::span<const std::uint8_t> payload) {
    // A payload shorter than four bytes asks for zero frames, and a larger request is clamped to
    // 8192 rather than refused.
    return payload.size() >= 4 ? std::min(u32_at(payload.data()), kMaxBlockFrames) : 0;
}

std::uint32_t read_block_request(std::span<const std::uint8_t> payload, std::vector<TimedEvent>& events) {
    events.clear();
    const std::uint32_t frames = block_request_frames(payload);
    const std::uint32_t count = payload.size() >= 8 ? u32_at(payload.data() + 4) : 0;
    // Only whole records count: a 40-byte payload holds (40 - 8) / 16 = 2, whatever the count word
    // claims.
    const std::size_t present = payload.size() >= 8 ? (payload.size() - 8) / 16 : 0;
    const std::size_t n = std::min<std::size_t>({count, present, kMaxBlockEvents});
    events.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* r = payload.data() + 8 + 16 * i;
        TimedEvent e;
        e.frame = u32_at(r);
        // Each record holds the frame word at 0, the kind at 4, an unread byte at 5, the pitch at
        // 6, the velocity float bits at 8 and the note id at 12.
        const std::uint8_t kind = r[4];
        const auto pitch = static_cast<std::uint16_t>(r[6] | (r[7] << 8));
        if (kind == 0 || kind == 1) {
            e.kind = kind == 0 ? TimedEvent::kNoteOn : TimedEvent::kNoteOff;
            // The key travels unsigned; the event keeps its bit pattern.
            e.pitch = static_cast<std::int16_t>(pitch);
            const std::uint32_t bits = u32_at(r + 8);
            // For a note-off the velocity word is read but not applied. memcpy moves the float by
            // its bits, with no numeric conversion.
            if (kind == 0) std::memcpy(&e.velocity, &bits, 4);
            e.note_id = static_cast<std::int32_t>(u32_at(r + 12));
        } else {
            e.kind = TimedEvent::kPedal;
            // Kind 2 is pedal down, and kinds 3 to 255 all mean pedal up. The pitch, velocity and
            // note id bytes of a pedal record are ignored.
            e.down = kind == 2;
        }
        events.push_back(e);
    }
    return frames;
}

void append_block_event(std::vector<std::uint8_t>& payload, std::uint32_t frame, std::uint8_t kind,
                        std::uint16_t pitch, float velocity, std::uint32_t note_id) {
    put_u32(payload, frame);
    payload.push_back(kind);
    payload.push_back(0);
    payload.push_back(static_cast<std::uint8_t>(pitch));
    payload.push_back(static_cast<std::uint8_t>(pitch >> 8));
    std::uint32_t bits;
    // The raw float bits are written here, so the reader's memcpy restores the velocity exactly.
    std::memcpy(&bits, &velocity, 4);
    put_u32(payload, bits);
    put_u32(payload, note_id);
}

std::optional<OpenRequest> read_open_request(std::span<const std::uint8_t> payload) {
    const auto doc = parse_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!doc) return std::nullopt;
    OpenRequest r;
    if (auto bundle = json_string(*doc, "bundle")) r.bundle = std::move(*bundle);
    if (const auto cid = json_string(*doc, "cid")) r.cid = parse_class_id(*cid);
    if (const auto rate = json_number(*doc, "rate")) r.rate = *rate;
    // Out-of-range block sizes are clamped, not refused: 0 becomes 32 and 100000 becomes 8192.
    if (const auto block = json_unsigned(*doc, "block")) r.block = std::clamp<std::uint64_t>(*block, 32, kMaxBlockFrames);
    if (const auto offline = json_bool(*doc, "offline")) r.offline = *offline;
    if (const auto state = json_string(*doc, "state")) {
        auto bytes = base64_decode(*state);
        // An empty or undecodable state leaves `state` unset rather than holding zero bytes.
        if (bytes && !bytes->empty()) r.state = std::move(*bytes);
    }
    return r;
}

std::string error_reply(const std::string& text) {
    return dump_json(Json{{"error", text}});
}

}  // namespace tarsel::host
