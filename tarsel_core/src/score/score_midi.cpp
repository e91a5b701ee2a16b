/*
 * Converts a parsed score into MIDI file bytes. sounding_notes turns notated notes into timed
 * pitches. score_to_midi turns those pitches and the pedal marks into note and controller events.
 * conductor_events builds the tempo, time-signature and key events from the score's tempos and
 * measures. write_track_chunk sorts each track and encodes it. write_score_midi runs the whole
 * path after read_score and reports each failure as an "error" entry.
 */
#include "score/score_midi.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>

#include "music/vlq.h"
#include "score/musicxml_values.h"
#include "score/read_score.h"

namespace tarsel {

namespace {

constexpr double kEps = 1e-6;
constexpr double kTicksPerQuarter = 960.0;
constexpr std::uint64_t kMaxTick = 0x0FFFFFFE;
constexpr double kGraceLength = 0.125;   // quarters per grace note before its main note
constexpr double kMinLength = 0.01;      // quarters every sounding note lasts at least
constexpr std::int64_t kDefaultVelocity = 80;

struct SoundingNote {
    double start = 0.0;
    double end = 0.0;
    std::int64_t key = 0;
    std::int64_t velocity = 0;
    int track = 0;
};

// Byte by byte: g++ 12 at -O3 misreads a range insert into an empty vector as an overflow.
void append_bytes(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) out.push_back(b);
}

// Writes high byte first, as MIDI chunk lengths require: 6 becomes 00 00 00 06.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::int64_t clamp_velocity(double v, double lo, double hi) { return static_cast<std::int64_t>(std::clamp(v, lo, hi)); }

// Index of the last entry of a time-ordered list with time <= limit, scanning in list order.
template <class List, class Pred>
std::optional<std::size_t> last_at_or_before(const List& list, double limit, Pred pred) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].first <= limit && pred(list[i])) found = i;
    }
    return found;
}

// Grace notes that count toward the number played after a given one: same start, voice and
// staff, grace and not chord. Sorted so a lookup is two binary searches; -0.0 is stored as
// +0.0 because the two starts compare equal.
using GraceKey = std::tuple<double, std::int64_t, std::int64_t, std::size_t>;

std::vector<GraceKey> grace_index(const std::vector<ScoreNote>& notes) {
    std::vector<GraceKey> index;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const ScoreNote& n = notes[i];
        if ((n.flags & kNoteGrace) && !(n.flags & kNoteChord) && !std::isnan(n.start)) {
            index.emplace_back(n.start + 0.0, n.voice, n.staff, i);
        }
    }
    std::sort(index.begin(), index.end());
    return index;
}

bool place_less(const GraceKey& a, const GraceKey& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
}

// lo is the first entry after this note's own key (same place, higher index), and hi is the first
// entry past that place. The count is therefore the graces at the same place that are listed after
// note i. Example: graces at indices 4, 5 and 6 sharing start, voice and staff give 2 for note 4,
// 1 for note 5 and 0 for note 6.
std::size_t graces_after(const std::vector<GraceKey>& index, const ScoreNote& n, std::size_t i) {
    if (std::isnan(n.start)) return 0;
    const GraceKey key{n.start + 0.0, n.voice, n.staff, i};
    const auto lo = std::upper_bound(index.begin(), index.end(), key);
    const auto hi = std::upper_bound(index.begin(), index.end(), key, place_less);
    return lo < hi ? static_cast<std::size_t>(hi - lo) : 0;
}

std::vector<SoundingNote> sounding_notes(const Score& score) {
    const std::vector<ScoreNote>& notes = score.notes;
    const std::vector<GraceKey> graces = grace_index(notes);
    // With two or more staves, notes on staff 1 and above go to the second track. A single-staff
    // score puts every note on track 0.
    const bool two_tracks = score.staves >= 2;
    std::vector<SoundingNote> out;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const ScoreNote& n = notes[i];
        // Rests, which have a negative key, produce nothing. A note that ends a tie is skipped
        // because the note starting the tie absorbs its length.
        if (n.key < 0 || (n.flags & kNoteTieStop)) continue;
        const double s = n.start;
        double start = s;
        double end = s + n.duration;
        if (n.flags & kNoteTieStart) {
            // Scans the later notes that start no later than the current end, extending the end
            // through each tie-stop on the same key and staff. A continuation that also starts a
            // tie keeps the chain going. Example: tied quarters at 0 and 1 plus a tie-stop at 2
            // make one sounding note from 0 to 3.
            for (std::size_t j = i + 1; j < notes.size() && notes[j].start <= end + kEps; ++j) {
                const ScoreNote& f = notes[j];
                if (f.key == n.key && f.staff == n.staff && (f.flags & kNoteTieStop) &&
                    std::fabs(f.start - end) < kEps) {
                    end = f.start + f.duration;
                    if (!(f.flags & kNoteTieStart)) break;
                }
            }
        }
        // A grace note ignores its written length. The graces of one place play in list order,
        // ending at the main note's start. Example: two graces at beat 4 get k = 1 and k = 0, so
        // they sound from 3.75 and from 3.875, each lasting 0.125. Starts are floored at 0.
        if (n.flags & kNoteGrace) {
            const double k = static_cast<double>(graces_after(graces, n, i));
            start = std::max(s - kGraceLength * (k + 1.0), 0.0);
            end = start + kGraceLength;
        }
        // The test is written as !(>=) so that a NaN end is also replaced by the minimum length.
        if (!(end >= start + kMinLength)) end = start + kMinLength;
        SoundingNote sn;
        sn.start = start;
        sn.end = end;
        sn.key = std::min<std::int64_t>(n.key, 127);
        // Velocity is taken at the notated start s, not at a grace note's moved start.
        sn.velocity = velocity_at(score, s);
        sn.track = two_tracks && n.staff >= 1 ? 1 : 0;
        out.push_back(sn);
    }
    std::stable_sort(out.begin(), out.end(), [](const SoundingNote& a, const SoundingNote& b) {
        if (total_less(a.start, b.start)) return true;
        if (total_less(b.start, a.start)) return false;
        return a.key < b.key;
    });
    // A note never sounds past the next start of its key on its track.
    std::array<std::array<std::optional<double>, 2>, 128> next_start{};
    // Walking backward keeps, for each key and track, the start of the next later note. An earlier
    // note is cut to end there, but never below kMinLength. Example: a note from 0 to 2 followed
    // by the same key at 1 ends at 1.
    for (std::size_t i = out.size(); i-- > 0;) {
        SoundingNote& sn = out[i];
        std::optional<double>& next = next_start[static_cast<std::size_t>(sn.key)][static_cast<std::size_t>(sn.track)];
        if (next) {
            const double cut = std::min(sn.end, *next);
            sn.end = cut >= sn.start + kMinLength ? cut : sn.start + kMinLength;
        }
        next = sn.start;
    }
    return out;
}

MidiTrackEvent event(std::uint64_t tick, std::uint8_t cls, std::vector<std::uint8_t> bytes) {
    return MidiTrackEvent{tick, cls, std::move(bytes)};
}

// Tempo is stored as microseconds per quarter in three bytes, high byte first. For example, 500000
// (120 per minute) is written as 07 A1 20.
MidiTrackEvent tempo_event(std::uint64_t tick, std::uint32_t micros) {
    return event(tick, 0,
                 {0xFF, 0x51, 0x03, static_cast<std::uint8_t>(micros >> 16),
                  static_cast<std::uint8_t>(micros >> 8), static_cast<std::uint8_t>(micros)});
}

std::vector<MidiTrackEvent> conductor_events(const Score& score) {
    std::vector<MidiTrackEvent> events;
    bool tempo_at_start = false;
    for (const auto& [time, bpm] : score.tempos) {
        // A tempo that is not a number plays at the default 120 quarters per minute.
        const double clamped = std::isnan(bpm) ? 120.0 : std::clamp(bpm, 5.0, 1000.0);
        const std::uint64_t tick = score_tick(time);
        // The clamp to 5..1000 keeps microseconds per quarter between 60000 and 12000000, which
        // fits in the three bytes.
        events.push_back(tempo_event(tick, static_cast<std::uint32_t>(std::round(60000000.0 / clamped))));
        // Any tempo on tick 0 (not only one before 1e-6 q) rules out the default: written
        // after it at the same tick, the default would replace the score's opening tempo.
        tempo_at_start = tempo_at_start || tick == 0;
    }
    if (!tempo_at_start) events.push_back(tempo_event(0, 500000));

    // A time or key event is written only when it differs from the previous measure's, so a
    // repeated signature produces one event.
    std::optional<std::pair<std::int64_t, std::int64_t>> last_time;
    std::optional<std::pair<bool, std::int64_t>> last_key;
    for (const ScoreMeasure& m : score.measures) {
        const std::uint64_t tick = score_tick(m.q);
        std::int64_t d = std::max<std::int64_t>(m.beat_type, 1);
        std::int64_t numerator = m.beats;
        // When the measure's actual length differs from beats/beat_type, the signature is rebuilt
        // from that length. The denominator doubles until d*len/4 is whole or d passes 63.
        // Example: 4/4 with len 3.5 gives x = 3.5 at d = 4, then x = 7 at d = 8, so 7/8 is
        // written.
        if (m.len > 0.0 && std::fabs(m.len - 4.0 * static_cast<double>(m.beats) / static_cast<double>(d)) > kEps) {
            double x = static_cast<double>(d) * m.len / 4.0;
            while (d <= 63 && x - std::trunc(x) > kEps) {
                d *= 2;
                x = static_cast<double>(d) * m.len / 4.0;
            }
            numerator = std::max<std::int64_t>(round_saturated(x), 1);
        }
        if (last_time != std::pair{numerator, d}) {
            last_time = std::pair{numerator, d};
            const auto num_byte = static_cast<std::uint8_t>(std::clamp<std::int64_t>(numerator, 1, 255));
            // The time-signature event stores the denominator as a power of two, hence the rounded
            // log2: 8 becomes 3.
            const double log2d = std::round(std::log2(static_cast<double>(d)));
            const auto den_byte = static_cast<std::uint8_t>(std::clamp(log2d, 0.0, 255.0));
            events.push_back(event(tick, 1, {0xFF, 0x58, 0x04, num_byte, den_byte, 0x18, 0x08}));
        }
        if (last_key != std::pair{m.minor, m.fifths}) {
            last_key = std::pair{m.minor, m.fifths};
            // Fifths are written as a signed byte clamped to -7..7, so three flats (-3) becomes
            // 0xFD.
            const auto fifths = static_cast<std::int8_t>(std::clamp<std::int64_t>(m.fifths, -7, 7));
            events.push_back(event(tick, 2,
                                   {0xFF, 0x59, 0x02, static_cast<std::uint8_t>(fifths),
                                    static_cast<std::uint8_t>(m.minor ? 1 : 0)}));
        }
    }
    return events;
}

}  // namespace

std::uint64_t score_tick(double q) {
    if (!(q > 0.0)) return 0;
    const double ticks = std::round(q * kTicksPerQuarter);
    if (ticks >= static_cast<double>(kMaxTick)) return kMaxTick;
    return static_cast<std::uint64_t>(ticks);
}

// Begins with the last dynamic at or before the note, or 80 if there is none. A wedge changes that
// value only when three conditions hold: it is the latest nonzero wedge by the note, no dynamic
// follows it before the note, and a later zero-direction wedge closes it.
std::int64_t velocity_at(const Score& score, double s) {
    const auto& dynamics = score.dynamics;
    const auto& wedges = score.wedges;
    auto any = [](const auto&) { return true; };

    const auto level = last_at_or_before(dynamics, s + kEps, any);
    const double v_level = level ? static_cast<double>(dynamics[*level].second) : kDefaultVelocity;
    auto finish = [](double v) { return clamp_velocity(v, 1.0, 127.0); };

    const auto wedge = last_at_or_before(wedges, s + kEps, [](const auto& w) { return w.second != 0; });
    if (!wedge) return finish(v_level);
    const double wedge_time = wedges[*wedge].first;
    // Direction limited so that 16 x direction stays exact; the result is clamped anyway.
    const double direction = static_cast<double>(std::clamp<std::int64_t>(wedges[*wedge].second, -16, 16));
    // A dynamic written after the wedge began overrides the wedge.
    if (level && dynamics[*level].first > wedge_time + kEps) return finish(v_level);

    std::optional<double> stop;
    for (const auto& [time, dir] : wedges) {
        if (dir == 0 && time > wedge_time + kEps) {
            stop = time;
            break;
        }
    }
    if (!stop) return finish(v_level);

    std::optional<double> target;
    for (const auto& [time, velocity] : dynamics) {
        // The target is the first dynamic from the stop up to four quarters after it. Without one,
        // the level moves by 16 per unit of direction and is kept within 16..124. Past the stop,
        // the target holds.
        if (time >= *stop - kEps && time <= *stop + 4.0) {
            target = static_cast<double>(velocity);
            break;
        }
    }
    if (s > *stop + kEps) {
        return finish(target ? *target : std::clamp(v_level + 16.0 * direction, 16.0, 124.0));
    }
    const auto start_level = last_at_or_before(dynamics, wedge_time + kEps, any);
    const double v_start = start_level ? static_cast<double>(dynamics[*start_level].second) : kDefaultVelocity;
    const double v_end = target ? *target : std::clamp(v_start + 16.0 * direction, 16.0, 124.0);
    // Linear interpolation over the wedge's span, where kEps prevents division by zero for a
    // zero-length wedge. Example: start 64, target 96, wedge from 0 to 4 and a note at 1 give f =
    // 0.25 and velocity 72.
    const double f = std::clamp((s - wedge_time) / std::max(*stop - wedge_time, kEps), 0.0, 1.0);
    const double v = std::round(v_start + (v_end - v_start) * f);
    return finish(std::isnan(v) ? v_start : v);
}

void write_track_chunk(std::vector<std::uint8_t>& out, std::string_view name, std::vector<MidiTrackEvent> events) {
    std::stable_sort(events.begin(), events.end(), [](const MidiTrackEvent& a, const MidiTrackEvent& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.cls < b.cls;
    });
    std::vector<std::uint8_t> body;
    if (!name.empty()) {
        append_bytes(body, {0x00, 0xFF, 0x03});
        write_vlq(body, name.size());
        body.insert(body.end(), name.begin(), name.end());
    }
    std::uint64_t previous = 0;
    for (const MidiTrackEvent& e : events) {
        // Deltas are differences of sorted absolute ticks, so none is negative. For example, ticks
        // 0, 960 and 960 encode as deltas 0, 960 and 0.
        write_vlq(body, e.tick - previous);
        previous = e.tick;
        body.insert(body.end(), e.bytes.begin(), e.bytes.end());
    }
    append_bytes(body, {0x00, 0xFF, 0x2F, 0x00});
    append_bytes(out, {'M', 'T', 'r', 'k'});
    // The chunk length counts only the body, not the tag or the length field itself, so the body
    // is built first.
    append_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> score_to_midi(const Score& score) {
    // A score of rests alone yields an empty result, which write_score_midi reports as
    // ERR_NO_NOTES.
    const bool has_key = std::any_of(score.notes.begin(), score.notes.end(),
                                     [](const ScoreNote& n) { return n.key >= 0; });
    if (!has_key) return {};

    const bool two_tracks = score.staves >= 2;
    std::array<std::vector<MidiTrackEvent>, 2> tracks;
    for (const SoundingNote& n : sounding_notes(score)) {
        const std::uint64_t on = score_tick(n.start);
        // Note offs sort before note ons within a tick. An off on the same tick as its on would
        // therefore come first, so the off is pushed at least one tick later.
        const std::uint64_t off = std::max(score_tick(n.end), on + 1);
        const auto key = static_cast<std::uint8_t>(n.key);
        auto& track = tracks[static_cast<std::size_t>(n.track)];
        track.push_back(event(on, 2, {0x90, key, static_cast<std::uint8_t>(n.velocity)}));
        track.push_back(event(off, 0, {0x80, key, 0x40}));
    }
    // Kinds 0 and 2 write controller value 0, and kind 1 writes 127. Kind 2 then writes 127 one
    // tick later, so the release and the press never share a tick. Every pedal event goes to the
    // first note track.
    for (const auto& [time, kind] : score.pedals) {
        const std::uint64_t tick = score_tick(time);
        if (kind == 0 || kind == 2) tracks[0].push_back(event(tick, 1, {0xB0, 0x40, 0x00}));
        if (kind == 1) tracks[0].push_back(event(tick, 1, {0xB0, 0x40, 0x7F}));
        if (kind == 2) tracks[0].push_back(event(tick + 1, 1, {0xB0, 0x40, 0x7F}));
    }

    // The header holds length 6, format 1, and two or three tracks: the conductor plus one per
    // hand, or one piano track. The division is 0x03C0, which is 960 ticks per quarter.
    std::vector<std::uint8_t> out{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0,
                                  static_cast<std::uint8_t>(two_tracks ? 3 : 2), 0x03, 0xC0};
    // The conductor track is named after the score title. An empty title writes no name event.
    write_track_chunk(out, score.title, conductor_events(score));
    if (two_tracks) {
        write_track_chunk(out, "Right hand", std::move(tracks[0]));
        write_track_chunk(out, "Left hand", std::move(tracks[1]));
    } else {
        write_track_chunk(out, "Piano", std::move(tracks[0]));
    }
    return out;
}

ValueDict write_score_midi(std::span<const std::uint8_t> bytes) {
    ValueDict result;
    ScoreResult read = read_score(bytes);
    if (!read.error.empty()) {
        result.set("error", read.error);
        return result;
    }
    std::vector<std::uint8_t> file = score_to_midi(read.score);
    if (file.empty()) {
        result.set("error", "ERR_NO_NOTES");
        return result;
    }
    result.set("midi", PackedBytes(std::move(file)));
    return result;
}

}  // namespace tarsel
