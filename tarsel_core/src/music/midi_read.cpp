#include "music/midi_read.h"

#include "music/midi_events.h"
#include "music/text.h"
#include "music/total_order.h"

#include <algorithm>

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

double TempoMap::seconds(std::uint64_t tick, std::size_t& hint) const {
    const auto t = static_cast<std::int64_t>(tick);
    const auto fits = [&](std::size_t i) {
        return i < segments_.size() && segments_[i].tick <= t && (i + 1 == segments_.size() || segments_[i + 1].tick > t);
    };
    if (!fits(hint)) {
        if (fits(hint + 1)) {
            ++hint;
        } else {
            const auto it = std::upper_bound(segments_.begin(), segments_.end(), t,
                                             [](std::int64_t v, const TempoSegment& s) { return v < s.tick; });
            hint = it == segments_.begin() ? 0 : static_cast<std::size_t>(it - segments_.begin() - 1);
        }
    }
    const TempoSegment& s = segments_[hint];
    return s.seconds + static_cast<double>(t - s.tick) * s.seconds_per_tick;
}

double TempoMap::seconds(std::uint64_t tick) const {
    std::size_t hint = 0;
    return seconds(tick, hint);
}

}  // namespace midi

namespace {

void build_notes(const midi::MidiEvents& events, const midi::TempoMap& map, MidiFileData& out) {
    int last_index = 0;
    for (const auto& n : events.notes) last_index = std::max(last_index, n.track_index);
    std::vector<int> rank_of(static_cast<std::size_t>(last_index) + 1, -1);
    for (const auto& n : events.notes) rank_of[static_cast<std::size_t>(n.track_index)] = 0;
    int ranks = 0;
    for (std::size_t index = 0; index < rank_of.size(); ++index) {
        if (rank_of[index] < 0) continue;
        rank_of[index] = ranks++;
        TrackSummary summary;
        if (auto it = events.track_names.find(static_cast<int>(index)); it != events.track_names.end())
            summary.name = it->second;
        out.tracks.push_back(std::move(summary));
    }
    // Order by start (IEEE total order), then key, then record order: a stable sort done
    // through small keys.
    struct SortKey {
        double start;
        std::int64_t order;
        int key;
        std::uint32_t index;
    };
    std::vector<SortKey> order;
    order.reserve(events.notes.size());
    std::size_t hint = 0;
    for (const auto& n : events.notes) {
        TrackSummary& summary = out.tracks[static_cast<std::size_t>(rank_of[static_cast<std::size_t>(n.track_index)])];
        ++summary.notes;
        summary.lo = std::min(summary.lo, n.key);
        summary.hi = std::max(summary.hi, n.key);
        const double start = map.seconds(n.start_tick, hint);
        order.push_back({start, total_order_key(start), std::clamp(n.key, 21, 108), static_cast<std::uint32_t>(order.size())});
    }
    std::stable_sort(order.begin(), order.end(), [](const SortKey& a, const SortKey& b) {
        if (a.order != b.order) return a.order < b.order;
        return a.key < b.key;
    });
    out.notes.reserve(order.size());
    hint = 0;
    for (const SortKey& k : order) {
        const auto& n = events.notes[k.index];
        const int rank = rank_of[static_cast<std::size_t>(n.track_index)];
        out.notes.push_back({k.start, std::max(map.seconds(n.end_tick, hint), k.start + 0.04), k.key, n.velocity,
                             std::min(rank, 1), rank});
    }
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
