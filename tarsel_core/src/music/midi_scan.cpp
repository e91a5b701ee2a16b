#include "core/text.h"
#include "music/midi_events.h"
#include "music/text.h"

#include <algorithm>
#include <optional>

namespace tarsel::midi {

namespace {

// Every read is bounded by the end of the data, never by the end of a chunk. The position
// may pass the data end (skips move it without reading); reads there find nothing.
struct Cursor {
    std::span<const std::uint8_t> data;
    std::uint64_t pos = 0;

    bool at_end() const { return pos >= data.size(); }

    std::optional<std::uint8_t> byte() {
        if (at_end()) return std::nullopt;
        return data[pos++];
    }

    std::optional<std::uint8_t> byte_at(std::uint64_t at) const {
        if (at >= data.size()) return std::nullopt;
        return data[at];
    }

    // Missing bytes count as 0 in their place; only existing bytes are passed over.
    std::uint32_t u32_be() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = 0;
            if (!at_end()) b = data[pos++];
            v = (v << 8) | b;
        }
        return v;
    }

    // At most four bytes. Cut by the data end: the value so far times 128.
    std::uint64_t vlq() {
        std::uint64_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return v * 128;
            const std::uint8_t b = data[pos++];
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) break;
        }
        return v;
    }

    std::span<const std::uint8_t> slice(std::uint64_t at, std::uint64_t length) const {
        if (at >= data.size()) return {};
        return data.subspan(at, std::min<std::uint64_t>(length, data.size() - at));
    }
};

std::string meta_text(const Cursor& c, std::uint64_t at, std::uint64_t length) {
    auto bytes = c.slice(at, length);
    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    bytes = bytes.first(static_cast<std::size_t>(zero - bytes.begin()));
    return trim_control(utf8_lossy(bytes));
}

std::string lyric_text(const Cursor& c, std::uint64_t at, std::uint64_t length) {
    std::string text = utf8_lossy(c.slice(at, length));
    std::erase(text, '\0');
    return text;
}

// Open notes of one track, by pairing slot channel x 256 + key byte, so that key bytes of
// 128 and more (taken unmasked) never collide with another channel. Slots map to queues
// made on first use, in order of first note-on.
class OpenNotes {
public:
    struct Entry { std::uint64_t tick; int velocity; };

    OpenNotes() : queue_of_(16 * 256, -1) {}

    void note_on(int slot, Entry e) {
        int& q = queue_of_[static_cast<std::size_t>(slot)];
        if (q < 0) {
            q = static_cast<int>(used_);
            if (used_ == queues_.size()) queues_.emplace_back();
            queues_[used_].slot = slot;
            ++used_;
        }
        queues_[static_cast<std::size_t>(q)].items.push_back(e);
    }

    std::optional<Entry> note_off(int slot) {
        const int q = queue_of_[static_cast<std::size_t>(slot)];
        if (q < 0) return std::nullopt;
        Queue& queue = queues_[static_cast<std::size_t>(q)];
        if (queue.head >= queue.items.size()) return std::nullopt;
        return queue.items[queue.head++];
    }

    // Calls f(slot, entry) for every open entry, queues in order of first note-on, oldest
    // first, then forgets the track (keeping the queues' storage for the next one).
    template <class F> void close_all(F&& f) {
        for (std::size_t q = 0; q < used_; ++q) {
            Queue& queue = queues_[q];
            for (std::size_t i = queue.head; i < queue.items.size(); ++i) f(queue.slot, queue.items[i]);
            queue.items.clear();
            queue.head = 0;
            queue_of_[static_cast<std::size_t>(queue.slot)] = -1;
        }
        used_ = 0;
    }

private:
    struct Queue {
        std::vector<Entry> items;
        std::size_t head = 0;
        int slot = 0;
    };
    std::vector<int> queue_of_;
    std::vector<Queue> queues_;
    std::size_t used_ = 0;
};

constexpr int kDrumChannel = 9;

void read_meta(const Cursor& c, int type, std::uint64_t at, std::uint64_t length, std::uint64_t tick,
               int track_index, bool& named, MidiEvents& out) {
    switch (type) {
    case 0x51:
        if (length >= 3) {
            std::uint32_t tempo = 0;
            for (int i = 0; i < 3; ++i) tempo = (tempo << 8) | c.byte_at(at + i).value_or(0);
            out.tempos.push_back({tick, tempo});
        }
        break;
    case 0x58:
        if (length >= 2) {
            const auto den = c.byte_at(at + 1);
            out.time_sigs.push_back({tick, c.byte_at(at).value_or(0),
                                     den ? std::int64_t{1} << (*den & 0x1F) : std::int64_t{1}});
        }
        break;
    case 0x59:
        if (length >= 2) {
            const int fifths = static_cast<std::int8_t>(c.byte_at(at).value_or(0));
            if (fifths >= -7 && fifths <= 7) out.key_sigs.push_back({tick, fifths, c.byte_at(at + 1) == 1});
        }
        break;
    case 0x03:
        if (!named) {
            named = true;
            out.track_names.emplace(track_index, meta_text(c, at, length));
        }
        break;
    case 0x05:
        out.lyrics.push_back({tick, lyric_text(c, at, length)});
        break;
    case 0x06:
    case 0x07:
        if (std::string text = meta_text(c, at, length); !text.empty())
            out.markers.push_back({tick, std::move(text)});
        break;
    default:
        break;
    }
}

// Reads the events of one MTrk chunk; returns its end tick.
std::uint64_t read_track(Cursor& c, std::uint64_t chunk_end, int track_index, OpenNotes& open,
                         MidiEvents& out) {
    std::uint64_t tick = 0;
    int status = 0;
    bool named = out.track_names.contains(track_index);
    while (c.pos < chunk_end) {
        tick += c.vlq();
        if (!c.at_end()) {
            const std::uint8_t b = c.data[c.pos];
            if (b == 0xF0 || b == 0xF7) {
                ++c.pos;
                const std::uint64_t length = c.vlq();
                c.pos += length;
                continue;
            }
            if (b == 0xFF) {
                ++c.pos;
                const int type = c.byte().value_or(0);
                const std::uint64_t length = c.vlq();
                const std::uint64_t at = c.pos;
                read_meta(c, type, at, length, tick, track_index, named, out);
                c.pos = at + length;
                continue;
            }
            if (b & 0x80) {
                ++c.pos;
                status = b;
            }
        }
        if (status < 0x80 || status >= 0xF0) break;
        const int channel = status & 0x0F;
        switch (status >> 4) {
        case 0x8:
        case 0x9: {
            const int key = c.byte().value_or(0);
            const auto velocity = c.byte();
            const int slot = channel * 256 + key;
            if ((status >> 4) == 0x9 && velocity && *velocity != 0) {
                open.note_on(slot, {tick, *velocity});
            } else if (const auto entry = open.note_off(slot); entry && channel != kDrumChannel) {
                out.notes.push_back({key, entry->tick, tick, entry->velocity, track_index});
            }
            break;
        }
        case 0xB: {
            const auto controller = c.byte();
            const auto value = c.byte();
            if (controller == 64) out.pedals.push_back({tick, value && *value >= 64});
            break;
        }
        case 0xA:
        case 0xE:
            c.pos += 2;
            break;
        default:  // 0xC, 0xD
            c.pos += 1;
            break;
        }
    }
    open.close_all([&](int slot, OpenNotes::Entry e) {
        if (slot / 256 != kDrumChannel) out.notes.push_back({slot % 256, e.tick, tick, e.velocity, track_index});
    });
    return tick;
}

}  // namespace

void clear_events(MidiEvents& events) {
    events.smpte = false;
    events.ticks_per_second = 0.0;
    events.division = 1;
    events.end_tick = 0;
    events.tempos.clear();
    events.time_sigs.clear();
    events.key_sigs.clear();
    events.pedals.clear();
    events.markers.clear();
    events.lyrics.clear();
    events.track_names.clear();
    events.notes.clear();
}

bool scan_midi_events(std::span<const std::uint8_t> bytes, MidiEvents& out) {
    if (bytes.size() < 14 || bytes[0] != 'M' || bytes[1] != 'T' || bytes[2] != 'h' || bytes[3] != 'd')
        return false;
    Cursor c{bytes, 4};
    const std::uint64_t header_length = c.u32_be();
    const unsigned track_count = (bytes[10] << 8) | bytes[11];
    const unsigned division = (bytes[12] << 8) | bytes[13];
    if (division >= 0x8000) {
        out.smpte = true;
        const unsigned frames = 256 - (division >> 8);
        // A zero tick count per frame would make every time infinite; one tick per frame
        // keeps the times finite.
        const unsigned per_frame = std::max(division & 0xFFu, 1u);
        out.ticks_per_second = static_cast<double>(frames * per_frame);
        out.division = division;
    } else {
        out.division = std::max(division, 1u);
    }
    out.tempos.push_back({0, 500000});

    OpenNotes open;
    // A note takes at least six bytes (two events under running status); a huge file
    // grows the list as it goes instead of reserving for it all at once.
    out.notes.reserve(std::min<std::size_t>(bytes.size() / 6, std::size_t{1} << 20));
    c.pos = 8 + header_length;
    unsigned visited = 0;
    while (visited < track_count && c.pos < bytes.size() && bytes.size() - c.pos >= 8) {
        const bool is_track = bytes[c.pos] == 'M' && bytes[c.pos + 1] == 'T' && bytes[c.pos + 2] == 'r' &&
                              bytes[c.pos + 3] == 'k';
        c.pos += 4;
        const std::uint64_t length = c.u32_be();
        const std::uint64_t chunk_end = std::min<std::uint64_t>(c.pos + length, bytes.size());
        const int track_index = static_cast<int>(visited++);
        if (is_track) out.end_tick = std::max(out.end_tick, read_track(c, chunk_end, track_index, open, out));
        c.pos = chunk_end;
    }
    return true;
}

}  // namespace tarsel::midi
