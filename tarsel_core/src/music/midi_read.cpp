#include "music/midi_read.h"

#include "music/midi_events.h"
#include "music/text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tarsel {

namespace midi {

TempoMap::TempoMap(const MidiEvents& events) {
    std::vector<TempoEvent> tempos = events.tempos;
    if (std::any_of(tempos.begin() + 1, tempos.end(), [](const TempoEvent& t) { return t.tick == 0; }))
        tempos.erase(tempos.begin());
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const TempoEvent& a, const TempoEvent& b) { return a.tick < b.tick; });
    bpm_ = events.smpte ? 0.0 : 60000000.0 / std::max<std::uint32_t>(tempos.front().micros_per_quarter, 1);
    segments_.reserve(tempos.size());
    for (const TempoEvent& t : tempos) {
        const double spt = events.smpte ? 1.0 / events.ticks_per_second
                                        : t.micros_per_quarter / 1000000.0 / events.division;
        const auto tick = static_cast<std::int64_t>(t.tick);
        const double at = segments_.empty() ? 0.0 : seconds(t.tick);
        segments_.push_back({tick, at, spt});
    }
}

double TempoMap::seconds(std::uint64_t tick) const {
    const auto t = static_cast<std::int64_t>(tick);
    auto it = std::upper_bound(segments_.begin(), segments_.end(), t,
                               [](std::int64_t v, const TempoSegment& s) { return v < s.tick; });
    const TempoSegment& s = *(it == segments_.begin() ? it : it - 1);
    return s.seconds + static_cast<double>(t - s.tick) * s.seconds_per_tick;
}

}  // namespace midi

namespace {

// IEEE total order, so that no sort fails on a NaN.
std::int64_t total_order_key(double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

void build_notes(const midi::MidiEvents& events, const midi::TempoMap& map, MidiFileData& out) {
    std::vector<int> ranks;
    for (const auto& n : events.notes) ranks.push_back(n.track_index);
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    for (const int index : ranks) {
        TrackSummary summary;
        if (auto it = events.track_names.find(index); it != events.track_names.end()) summary.name = it->second;
        out.tracks.push_back(std::move(summary));
    }
    out.notes.reserve(events.notes.size());
    for (const auto& n : events.notes) {
        const int rank = static_cast<int>(std::lower_bound(ranks.begin(), ranks.end(), n.track_index) - ranks.begin());
        TrackSummary& summary = out.tracks[rank];
        ++summary.notes;
        summary.lo = std::min(summary.lo, n.key);
        summary.hi = std::max(summary.hi, n.key);
        NoteRow row;
        row.start = map.seconds(n.start_tick);
        row.end = std::max(map.seconds(n.end_tick), row.start + 0.04);
        row.key = std::clamp(n.key, 21, 108);
        row.velocity = n.velocity;
        row.hand = std::min(rank, 1);
        row.track = rank;
        out.notes.push_back(row);
    }
    std::stable_sort(out.notes.begin(), out.notes.end(), [](const NoteRow& a, const NoteRow& b) {
        const auto ka = total_order_key(a.start), kb = total_order_key(b.start);
        return ka != kb ? ka < kb : a.key < b.key;
    });
}

void build_pedals(const midi::MidiEvents& events, const midi::TempoMap& map, MidiFileData& out) {
    std::vector<midi::PedalEvent> pedals = events.pedals;
    std::stable_sort(pedals.begin(), pedals.end(),
                     [](const midi::PedalEvent& a, const midi::PedalEvent& b) { return a.tick < b.tick; });
    bool open = false;
    double down = 0.0;
    for (const auto& p : pedals) {
        if (p.down && !open) {
            open = true;
            down = map.seconds(p.tick);
        } else if (!p.down && open) {
            open = false;
            out.pedals.push_back({down, map.seconds(p.tick)});
        }
    }
    if (open) out.pedals.push_back({down, map.seconds(events.end_tick) + 1.0});
}

}  // namespace

MidiReadResult read_midi_file(std::span<const std::uint8_t> bytes) {
    midi::MidiEvents events;
    if (!midi::scan_midi_events(bytes, events)) return std::string(kErrNotMidi);
    if (events.notes.empty()) return std::string(kErrNoNotes);
    const midi::TempoMap map(events);
    MidiFileData data;
    data.bpm = map.bpm();
    build_notes(events, map, data);
    build_pedals(events, map, data);
    midi::build_timeline(events, map, data);
    return data;
}

}  // namespace tarsel
