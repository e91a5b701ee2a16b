/*
 * Encodes and decodes the bridge's byte formats: packets framed by a little-endian length that
 * counts the tag, block requests with fixed 16-byte event records, Base64 text, and the JSON open
 * and window replies. Helpers in the unnamed namespace do the byte-order and JSON lookups that the
 * public functions share, and every function works on its arguments alone.
 */
#include "plugins/wire.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tarsel::plugins {

namespace {

// Least significant byte first, so 0x01020304 goes out as bytes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The JSON value of a reply payload; null when it does not parse.
nlohmann::json parse_reply(std::string_view payload) { return nlohmann::json::parse(payload, nullptr, false); }

// The member `key` of an object, or null.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::string error_text(const nlohmann::json& reply) {
    const nlohmann::json* error = member(reply, "error");
    return error && error->is_string() ? error->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> packet_bytes(char tag, std::string_view payload) {
    // A payload of max_packet_length - 1 bytes is the longest allowed, because its length field
    // (payload plus tag) then equals max_packet_length, the largest value read_packet takes.
    if (payload.size() >= max_packet_length) return std::nullopt;
    std::string buffer;
    buffer.reserve(5 + payload.size());
    put_u32(buffer, static_cast<std::uint32_t>(payload.size() + 1));
    buffer.push_back(tag);
    buffer.append(payload);
    return buffer;
}

std::optional<Packet> read_packet(os::InStream& in) {
    unsigned char head[4];
    if (!os::read_exact(in, head, 4)) return std::nullopt;
    const std::uint32_t n = get_u32(head);
    // A length of zero would leave no room for the tag byte.
    if (n == 0 || n > max_packet_length) return std::nullopt;
    Packet packet;
    if (!os::read_exact(in, &packet.tag, 1)) return std::nullopt;
    // Grown as the bytes come, so a length that lies costs no more than what was sent.
    std::size_t left = n - 1;
    char chunk[65536];
    while (left > 0) {
        const std::size_t step = std::min(left, sizeof chunk);
        if (!os::read_exact(in, chunk, step)) return std::nullopt;
        packet.payload.append(chunk, step);
        left -= step;
    }
    return packet;
}

std::string block_request(std::uint32_t frames, std::uint64_t start, std::span<const QueuedEvent> events) {
    std::string out;
    out.reserve(8 + 16 * events.size());
    put_u32(out, frames);
    put_u32(out, static_cast<std::uint32_t>(events.size()));
    // Offsets are clamped into the block: with start = 1000 and frames = 256, an event at frame
    // 900 goes to 0 and one at 1300 goes to 255; an empty block puts every event at 0.
    const std::uint64_t last = frames == 0 ? 0 : frames - 1;
    for (const QueuedEvent& e : events) {
        const std::uint64_t offset = e.frame <= start ? 0 : std::min<std::uint64_t>(e.frame - start, last);
        put_u32(out, static_cast<std::uint32_t>(offset));
        // Record layout: offset u32, kind, a zero byte, key low then high byte, velocity bits u32,
        // note id u32, which is 16 bytes in all.
        out.push_back(static_cast<char>(e.kind));
        out.push_back('\0');
        out.push_back(static_cast<char>(e.key & 0xFF));
        out.push_back(static_cast<char>(e.key >> 8));
        std::uint32_t bits;
        std::memcpy(&bits, &e.velocity, 4);
        put_u32(out, bits);
        put_u32(out, e.note_id);
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each three bytes form 24 bits, read as four 6-bit alphabet indexes, highest first.
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int k = 3; k >= 0; --k) out.push_back(alphabet[(v >> (6 * k)) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One leftover byte gives two characters and "==", and two leftover bytes give three
        // characters and "=".
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

OpenReply read_open_reply(std::string_view payload) {
    const nlohmann::json reply = parse_reply(payload);
    const nlohmann::json* pedal = member(reply, "pedal");
    // The pedal flag is true only when the member is a JSON true.
    return OpenReply{error_text(reply), pedal && pedal->is_boolean() && pedal->get<bool>()};
}

std::string read_window_reply(std::string_view payload) { return error_text(parse_reply(payload)); }

}  // namespace tarsel::plugins
