/*
 * Encodes a performance given as flat rows of doubles as Standard MIDI File bytes. Seconds become
 * ticks at a fixed 1920 per second. Notes are sorted and each is cut at the next start of its key.
 * They are split by hand into two part tracks, with every pedal press on the first. The header and
 * a conductor chunk holding one tempo event are written before the two part chunks.
 */
#include "music/midi_write.h"

#include "music/vlq.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>

namespace tarsel {

namespace {

constexpr double kTicksPerSecond = 1920.0;  // 960 per quarter at 120 quarters per minute
// Largest absolute tick: keeps every delta, and the one-tick minimum length, within the
// 0x0FFFFFFF that a 4-byte variable-length quantity holds.
constexpr std::uint64_t kMaxTick = 0x0FFFFFFE;

// Zero, negative and NaN times give tick 0; 1.0005 s gives round(1920.96) = 1921.
std::uint64_t to_tick(double seconds) {
    if (!(seconds > 0.0)) return 0;
    const double ticks = std::round(seconds * kTicksPerSecond);
    if (ticks >= static_cast<double>(kMaxTick)) return kMaxTick;
    return static_cast<std::uint64_t>(ticks);
}

// Truncates: 60.9 gives key 60; NaN and non-positive give 0.
std::uint8_t to_key(double key) {
    if (!(key > 0.0)) return 0;
    return static_cast<std::uint8_t>(std::min(key, 127.0));
}

// A velocity that is not a number takes the soft end.
std::uint8_t to_velocity(double velocity) {
    // 0.4 and NaN give 1; 200 gives 127.
    if (!(velocity >= 1.0)) return 1;
    return static_cast<std::uint8_t>(std::min(std::round(velocity), 127.0));
}

// Hand 1.7 gives part 1; 0.9, negatives and NaN give part 0.
int to_part(double hand) { return std::trunc(hand) >= 1.0 ? 1 : 0; }

struct NoteRecord {
    std::uint64_t start;
    std::uint64_t end;
    std::uint8_t key;
    std::uint8_t velocity;
    int part;
};

struct TrackEvent {
    std::uint64_t tick;
    std::uint8_t cls;  // 0 ends something, 1 starts something
    std::array<std::uint8_t, 3> message;
};

// Byte by byte: g++ 12 at -O3 misreads inserts of short lists as overflows.
void append(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) out.push_back(b);
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void append_chunk(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& data) {
    append(out, {'M', 'T', 'r', 'k'});
    append_u32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

std::vector<std::uint8_t> part_track(std::vector<TrackEvent>& events, const std::string& name) {
    std::stable_sort(events.begin(), events.end(), [](const TrackEvent& a, const TrackEvent& b) {
        // At one tick, ends sort before starts, so the note-off of a note ending at t does not
        // silence a re-strike of its key at t; pedal ups likewise precede downs.
        return a.tick != b.tick ? a.tick < b.tick : a.cls < b.cls;
    });
    std::vector<std::uint8_t> data;
    data.reserve(16 + name.size() + events.size() * 5);
    append(data, {0x00, 0xFF, 0x03});
    write_vlq(data, name.size());
    data.insert(data.end(), name.begin(), name.end());
    std::uint64_t previous = 0;
    for (const TrackEvent& e : events) {
        // Events are sorted, so each delta is non-negative and within kMaxTick.
        write_vlq(data, e.tick - previous);
        previous = e.tick;
        for (const std::uint8_t b : e.message) data.push_back(b);
    }
    append(data, {0x00, 0xFF, 0x2F, 0x00});
    return data;
}

}  // namespace

std::vector<std::uint8_t> write_performance_midi(std::span<const double> notes, std::span<const double> pedals,
                                                 std::span<const std::string> names) {
    std::vector<NoteRecord> records;
    records.reserve(notes.size() / 5);
    for (std::size_t i = 0; i + 5 <= notes.size(); i += 5) {
        records.push_back({to_tick(notes[i]), to_tick(notes[i + 1]), to_key(notes[i + 2]), to_velocity(notes[i + 3]),
                           to_part(notes[i + 4])});
    }
    std::stable_sort(records.begin(), records.end(), [](const NoteRecord& a, const NoteRecord& b) {
        return a.start != b.start ? a.start < b.start : a.key < b.key;
    });

    // Cut each note at the next start of its key, in either part; every note lasts a tick.
    std::array<std::optional<std::uint64_t>, 128> next_start{};
    // Walking from the latest start back, next_start holds the nearest later start of each key. C
    // at 0..1000 followed by C at 500..900 cuts the first to 0..500. Two C's at one start give the
    // first a single tick.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (const auto next = next_start[it->key]) it->end = std::min(it->end, *next);
        // kMaxTick leaves room for start + 1, and the minimum also repairs ends given before
        // starts.
        it->end = std::max(it->end, it->start + 1);
        next_start[it->key] = it->start;
    }

    std::array<std::vector<TrackEvent>, 2> parts;
    for (const NoteRecord& r : records) {
        parts[r.part].push_back({r.start, 1, {0x90, r.key, r.velocity}});
        parts[r.part].push_back({r.end, 0, {0x80, r.key, 64}});
    }
    for (std::size_t i = 0; i + 2 <= pedals.size(); i += 2) {
        const std::uint64_t down = to_tick(pedals[i]), up = to_tick(pedals[i + 1]);
        if (up <= down) continue;  // written as is, it would leave the pedal down to the end
        parts[0].push_back({down, 1, {0xB0, 64, 127}});
        parts[0].push_back({up, 0, {0xB0, 64, 0}});
    }

    // Format 1, three tracks, division 960 per quarter to match kTicksPerSecond.
    std::vector<std::uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 3, 0x03, 0xC0};
    append_chunk(out, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00});
    for (int p = 0; p < 2; ++p) {
        static const std::string empty;
        // Parts without a name get an empty name event.
        append_chunk(out, part_track(parts[p], p < static_cast<int>(names.size()) ? names[p] : empty));
    }
    return out;
}

}  // namespace tarsel
