/*
 * Implements the four stateless ScoreFile methods that the binding at the bottom exposes to
 * scripts. Reading runs read_score and then score_to_dictionary. Building from played notes, given
 * either as packed float rows or as a MIDI file whose seconds are mapped to beats, fills a
 * BeatPerformance and hands it to performance_dictionary, which lays out the score and then adds
 * marks and accents. MIDI output goes to write_score_midi. Failures come back as a dictionary
 * whose only key is "error".
 */
#include "score/score_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <variant>

#include "music/midi_read.h"
#include "score/from_midi/notes_to_score.h"
#include "score/marks/marks.h"
#include "score/read_score.h"
#include "score/score_dictionary.h"
#include "score/score_midi.h"

namespace tarsel {

namespace {

// A performance in beats, as both entry points hand it to the common road: each played
// note goes to notes_to_score, to the dynamics and to the accents.
struct BeatPerformance {
    std::vector<PerformedNote> notes;
    std::vector<NoteVelocity> velocities;
    std::vector<PlayedNote> played;
    std::vector<TimeChangeRow> times;
    std::vector<KeyChangeRow> keys;
    std::vector<PedalRow> pedals;

    // Appends to all three per-note lists together, so they stay equal in length and in the same
    // order.
    void add_note(double start, double end, std::int64_t key, std::int64_t hand, std::int64_t velocity) {
        notes.push_back({start, end, key, hand});
        velocities.push_back({start, velocity});
        played.push_back({start, key, hand, velocity});
    }
};

// Truncation toward zero; NaN gives 0; values beyond the int64 range give its nearest end.
std::int64_t to_int(double x) {
    if (std::isnan(x)) return 0;
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // 2^63 itself is outside the int64 range, hence the >= test, while -2^63 is exact and passes
    // to the cast. For example, 3.9 gives 3 and -3.9 gives -3.
    if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (x < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Counts whole rows only: 11 values with stride 5 give 2 rows, and the last value is ignored.
std::size_t rows(const PackedFloat64& values, std::size_t stride) { return values.size() / stride; }

ValueDict error_dict(std::string code) {
    ValueDict d;
    d.set("error", std::move(code));
    return d;
}

// notes_to_score must run first, because the marks are placed against its measures and
// mark_accents changes its notes. beat_map is handed on to marks_from_performance.
ValueDict performance_dictionary(const BeatPerformance& p, const std::vector<double>& beat_map) {
    Score score = notes_to_score(p.notes, p.times, p.keys);
    score.marks = marks_from_performance(p.velocities, p.pedals, beat_map, score.measures);
    mark_accents(score.notes, p.played);
    return score_to_dictionary(score);
}

}  // namespace

// Finds the last quarter whose time is not later than `seconds` and interpolates linearly within
// it. The index is capped at n-2, so later times extend the final span, and earlier times use the
// first span. Example: with quarters {0, 0.5, 1.0}, 0.75 s gives i = 1 and beat 1 + 0.25/0.5 =
// 1.5, while 2.0 s gives i = 1 and beat 1 + 1.5/0.5 = 4. The 1e-9 floor on the span avoids
// dividing by zero when two quarter times are equal.
double beat_of_time(const std::vector<double>& quarters, double seconds) {
    const std::size_t n = quarters.size();
    const auto not_later = static_cast<std::size_t>(
        std::upper_bound(quarters.begin(), quarters.end(), seconds) - quarters.begin());
    const std::size_t i = std::min(not_later > 0 ? not_later - 1 : 0, n - 2);
    const double span = std::max(quarters[i + 1] - quarters[i], 1e-9);
    return static_cast<double>(i) + (seconds - quarters[i]) / span;
}

ValueDict score_file_read(const PackedBytes& bytes) {
    ScoreResult read = read_score(std::span<const std::uint8_t>(bytes));
    if (!read.error.empty()) return error_dict(read.error);
    return score_to_dictionary(read.score);
}

ValueDict score_file_from_notes(const PackedFloat64& notes, const PackedFloat64& times,
                                const PackedFloat64& keys, const PackedFloat64& pedals,
                                const PackedFloat64& seconds) {
    BeatPerformance p;
    for (std::size_t r = 0; r < rows(notes, 5); ++r) {
        const double* v = &notes[r * 5];
        p.add_note(v[0], v[1], to_int(v[2]), to_int(v[3]), to_int(v[4]));
    }
    for (std::size_t r = 0; r < rows(times, 3); ++r) {
        const double* v = &times[r * 3];
        p.times.push_back({v[0], to_int(v[1]), to_int(v[2])});
    }
    for (std::size_t r = 0; r < rows(keys, 3); ++r) {
        const double* v = &keys[r * 3];
        // Any nonzero third value, NaN included, marks the key as minor.
        p.keys.push_back({v[0], to_int(v[1]), v[2] != 0.0});
    }
    for (std::size_t r = 0; r < rows(pedals, 2); ++r) p.pedals.push_back({pedals[r * 2], pedals[r * 2 + 1]});
    return performance_dictionary(p, seconds);
}

ValueDict score_file_from_midi(const PackedBytes& bytes) {
    MidiReadResult read = read_midi_file(std::span<const std::uint8_t>(bytes));
    const MidiFileData* data = std::get_if<MidiFileData>(&read);
    // Seconds map to beats through the quarter times; a file without two of them (SMPTE
    // timing) cannot be laid out in beats.
    if (data == nullptr || data->quarters.size() < 2) return error_dict(kErrNotMidi);
    const std::vector<double>& q = data->quarters;

    BeatPerformance p;
    for (const NoteRow& n : data->notes) {
        p.add_note(beat_of_time(q, n.start), beat_of_time(q, n.end), n.key, n.hand, n.velocity);
    }
    // Time changes are copied without conversion, while key and pedal times are mapped from
    // seconds to beats.
    p.times = data->times;
    for (const MidiKeyChange& k : data->keys) p.keys.push_back({beat_of_time(q, k.time), k.fifths, k.minor});
    for (const PedalRow& r : data->pedals) p.pedals.push_back({beat_of_time(q, r.down), beat_of_time(q, r.up)});
    return performance_dictionary(p, q);
}

ValueDict score_file_midi(const PackedBytes& bytes) {
    return write_score_midi(std::span<const std::uint8_t>(bytes));
}

}  // namespace tarsel

#include "engine/binding.h"

namespace tarsel {
namespace {

struct ScoreFileInstance {};

const ClassDef score_file_class = define_class<ScoreFileInstance>("ScoreFile", "RefCounted", Stage::core)
    .static_method("read", &score_file_read, {"bytes"})
    .static_method("from_notes", &score_file_from_notes, {"notes", "times", "keys", "pedals", "seconds"})
    .static_method("from_midi", &score_file_from_midi, {"bytes"})
    .static_method("midi", &score_file_midi, {"bytes"});

}  // namespace
}  // namespace tarsel
