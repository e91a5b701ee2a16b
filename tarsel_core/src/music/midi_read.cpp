#include "music/midi_read.h"

#include "music/kept_lists.h"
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

// Order of the notes: by start (IEEE total order), then key, then record order, packed
// into two words compared as one 128-bit number.
struct SortKey {
    std::uint64_t when;  // total order key of the start, sign bit flipped: unsigned order
    std::uint64_t then;  // clamped key x 2^32 + record index
    double start;

    int key() const { return static_cast<int>(then >> 32); }
    std::uint32_t index() const { return static_cast<std::uint32_t>(then); }
    friend bool operator<(const SortKey& a, const SortKey& b) {
        using Wide = unsigned __int128;
        return ((Wide{a.when} << 64) | a.then) < ((Wide{b.when} << 64) | b.then);
    }
};

// The storage of one thread's reads, kept between calls so that its pages are touched once;
// emptied and bounded after each call (see kept_lists.h).
struct Scratch {
    midi::MidiEvents events;
    std::vector<SortKey> order;
    std::vector<SortKey> spare;     // merge target
    std::vector<std::size_t> runs;  // run starts, then the end
    MidiFileData result;            // read_midi_file_kept's
};

Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Calls f with every list of `s`. The bindings name every field of each record, so a field
// added to one of them without a place here does not compile.
template <class F> decltype(auto) with_every_list(Scratch& s, F&& f) {
    auto& [events, order, spare, runs, result] = s;
    [[maybe_unused]] auto& [smpte, ticks_per_second, division, end_tick, tempos, time_sigs, key_sigs, pedals, markers,
                            lyrics, track_names, notes] = events;
    [[maybe_unused]] auto& [out_notes, tracks, out_pedals, bars, beats, marks, out_lyrics, keys, quarters, times,
                            bpm] = result;
    return f(tempos, time_sigs, key_sigs, pedals, markers, lyrics, track_names, notes, order, spare, runs, out_notes,
             tracks, out_pedals, bars, beats, marks, out_lyrics, keys, quarters, times);
}

void bound_scratch(Scratch& s) {
    with_every_list(s, [](auto&... lists) { empty_and_bound(kKeptReadBytes, lists...); });
}

// Sorts `keys`, made of the runs that start at runs[0], runs[1], ... (runs.back() is the
// end). The notes of one track come nearly in start order, so each run is sorted on its
// own (most need nothing) and the runs are merged pairwise. Keys are unique: the result is
// the one order a whole sort gives.
void sort_runs(std::vector<SortKey>& keys, std::vector<std::size_t>& runs, std::vector<SortKey>& spare) {
    for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
        const auto first = keys.begin() + static_cast<std::ptrdiff_t>(runs[r]);
        const auto last = keys.begin() + static_cast<std::ptrdiff_t>(runs[r + 1]);
        if (!std::is_sorted(first, last)) std::sort(first, last);
    }
    if (runs.size() > 2) spare.resize(keys.size());
    while (runs.size() > 2) {
        std::size_t kept = 0;
        for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
            const std::size_t mid = r + 2 < runs.size() ? runs[r + 1] : runs.back();
            const std::size_t end = r + 2 < runs.size() ? runs[r + 2] : runs.back();
            const auto at = [&](std::size_t i) { return keys.begin() + static_cast<std::ptrdiff_t>(i); };
            std::merge(at(runs[r]), at(mid), at(mid), at(end), spare.begin() + static_cast<std::ptrdiff_t>(runs[r]));
            runs[kept++] = runs[r];
        }
        runs[kept++] = runs.back();
        runs.resize(kept);
        keys.swap(spare);
    }
}

void build_notes(const midi::MidiEvents& events, const midi::TempoMap& map, Scratch& scratch, MidiFileData& out) {
    std::vector<SortKey>& order = scratch.order;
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
    // The record index breaks ties, so the sort gives the stable order; its buffers are the
    // thread's own.
    order.clear();
    order.reserve(events.notes.size());
    scratch.runs.clear();
    std::size_t hint = 0;
    for (const auto& n : events.notes) {
        if (order.empty() || events.notes[order.size() - 1].track_index != n.track_index)
            scratch.runs.push_back(order.size());
        TrackSummary& summary = out.tracks[static_cast<std::size_t>(rank_of[static_cast<std::size_t>(n.track_index)])];
        ++summary.notes;
        summary.lo = std::min(summary.lo, n.key);
        summary.hi = std::max(summary.hi, n.key);
        const double start = map.seconds(n.start_tick, hint);
        const auto when = static_cast<std::uint64_t>(total_order_key(start)) ^ (std::uint64_t{1} << 63);
        const auto key = static_cast<std::uint64_t>(std::clamp(n.key, 21, 108));
        order.push_back({when, key << 32 | order.size(), start});
    }
    scratch.runs.push_back(order.size());
    sort_runs(order, scratch.runs, scratch.spare);
    out.notes.reserve(order.size());
    hint = 0;
    for (const SortKey& k : order) {
        const auto& n = events.notes[k.index()];
        const int rank = rank_of[static_cast<std::size_t>(n.track_index)];
        out.notes.push_back({k.start, std::max(map.seconds(n.end_tick, hint), k.start + 0.04), k.key(), n.velocity,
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

// `out` starts empty.
const char* read_into(std::span<const std::uint8_t> bytes, Scratch& scratch, MidiFileData& out) {
    midi::MidiEvents& events = scratch.events;
    midi::clear_events(events);
    if (!midi::scan_midi_events(bytes, events)) return kErrNotMidi;
    if (events.notes.empty()) return kErrNoNotes;
    const midi::TempoMap map(events);
    out.bpm = map.bpm();
    build_notes(events, map, scratch, out);
    build_pedals(events, map, out);
    midi::build_timeline(events, map, out);
    return nullptr;
}

// The thread's storage for one call, emptied and bounded when the call ends, also by an
// exception.
struct ScratchUse {
    Scratch& s = thread_scratch();
    ~ScratchUse() { bound_scratch(s); }
};

}  // namespace

const char* read_midi_file_kept(std::span<const std::uint8_t> bytes,
                                const std::function<void(const MidiFileData&)>& use) {
    const ScratchUse scratch;
    const char* error = read_into(bytes, scratch.s, scratch.s.result);
    if (!error) use(scratch.s.result);
    return error;
}

MidiReadResult read_midi_file(std::span<const std::uint8_t> bytes) {
    MidiFileData data;
    const ScratchUse scratch;
    if (const char* error = read_into(bytes, scratch.s, data)) return std::string(error);
    return data;
}

std::size_t kept_read_bytes() {
    return with_every_list(thread_scratch(), [](const auto&... lists) { return held_bytes(lists...); });
}

}  // namespace tarsel
