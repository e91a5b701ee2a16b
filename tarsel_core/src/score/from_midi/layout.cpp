/*
 * Lays out performed notes as a score. build_measures cuts the timeline into measures from the
 * time and key changes. Then lay_out_score, for each of the two hands, picks a clef per measure
 * from ledger-line counts, groups the hand's notes into at most two voices of chords, cuts each
 * chord at the barlines into tied pieces and ranks the voices sounding in each measure by mean
 * key. The measures vector is shared by every step: choose_clefs appends clefs to it, and pieces
 * and staff measures are indexed by its positions, so it must be final before any voice work.
 */
#include "score/from_midi/layout.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "score/from_midi/grid.h"

namespace tarsel {

using namespace from_midi;

namespace {

// Letter index from C (0..6) for each pitch class; each black key shares the index of a
// neighbouring white key. staff_position indexes this table with key % 12, so keys must not be
// negative.
constexpr std::int64_t kLetterOfPitchClass[12] = {0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 6, 6};

// Walks a list sorted by beat in total order while the position grows: the last entry
// whose beat is at most the position. NaN beats sit at the two ends of such a list and
// never qualify.
class ChangeCursor {
public:
    // first_ and end_ bracket the run between the leading and trailing NaNs, so at() compares only
    // real numbers while the indices it returns still count from the start of rows.
    template <class Row>
    explicit ChangeCursor(const std::vector<Row>& rows) {
        for (const Row& r : rows) beats_.push_back(r.beat);
        while (first_ < beats_.size() && std::isnan(beats_[first_])) ++first_;
        end_ = first_;
        while (end_ < beats_.size() && !std::isnan(beats_[end_])) ++end_;
        next_ = first_;
    }
    // Index of the last entry with beat <= position, or -1 when none.
    std::ptrdiff_t at(double position) {
        while (next_ < end_ && beats_[next_] <= position) ++next_;
        // next_ only moves forward, so positions must not decrease between calls. With beats {0,
        // 4, 8}, at(4.000001) returns 1.
        return next_ > first_ ? static_cast<std::ptrdiff_t>(next_) - 1 : -1;
    }

private:
    std::vector<double> beats_;
    std::size_t first_ = 0, end_ = 0, next_ = 0;
};

template <class Row>
void sort_by_beat(std::vector<Row>& rows) {
    // Stable, so changes on the same beat keep their input order and the later one wins, because
    // ChangeCursor returns the last qualifying entry.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return total_less(a.beat, b.beat); });
}

// When the second measure is longer and in another metre, the first becomes a pickup: it takes the
// second's time signature, the second stops showing it, and numbering restarts at 0 (written is
// untouched). Example: a 3/4 change at beat 1 after the default 4/4 gives a 1 q first measure and
// a 3 q second, so the first becomes a 3/4 pickup numbered 0.
void make_pickup(std::vector<ScoreMeasure>& measures) {
    if (measures.size() < 2) return;
    ScoreMeasure& first = measures[0];
    ScoreMeasure& second = measures[1];
    const bool shorter = second.len - kEps > first.len;
    const bool other_time = first.beats != second.beats || first.beat_type != second.beat_type;
    if (!shorter || !other_time) return;
    first.beats = second.beats;
    first.beat_type = second.beat_type;
    second.time_shown = false;
    for (std::size_t i = 0; i < measures.size(); ++i) measures[i].number = std::to_string(i);
}

// Mean number of ledger lines the notes of a measure need in each clef.
struct ClefScores {
    bool has_notes = false;
    double treble = 0.0;
    double bass = 0.0;
    double d(bool g) const { return g ? treble - bass : bass - treble; }
};

std::int64_t ledger_lines(std::int64_t p, std::int64_t bottom, std::int64_t top) {
    if (p < bottom) return (bottom - p) / 2;
    if (p > top) return (p - top) / 2;
    return 0;
}

// One forward pass whose cursor i is shared across measures, so notes must be ascending by start.
// A note counts for the measure whose window [q - kEps, q + len - kEps) holds its start, and
// measures without notes keep has_notes false.
std::vector<ClefScores> clef_scores(const std::vector<ScoreMeasure>& measures,
                                    const std::vector<const PerformedNote*>& notes) {
    std::vector<ClefScores> scores(measures.size());
    std::size_t i = 0;
    for (std::size_t m = 0; m < measures.size(); ++m) {
        const double from = measures[m].q - kEps;
        const double to = measures[m].q + measures[m].len - kEps;
        while (i < notes.size() && notes[i]->start < from) ++i;
        std::int64_t count = 0, treble = 0, bass = 0;
        for (; i < notes.size() && notes[i]->start < to; ++i) {
            const std::int64_t p = staff_position(notes[i]->key);
            treble += ledger_lines(p, 30, 38);
            bass += ledger_lines(p, 18, 26);
            ++count;
        }
        if (count > 0) {
            scores[m] = {true, static_cast<double>(treble) / static_cast<double>(count),
                         static_cast<double>(bass) / static_cast<double>(count)};
        }
    }
    return scores;
}

// Staff 0 starts in treble and staff 1 in bass; the clef is flipped when the first measure with
// notes reads over 0.75 lines better in the other clef, and that clef always goes on measure 0.
// Later a change needs over 2 lines, or over 0.75 that also holds for the next measure with notes
// or comes in the last one. Example: differences 1.0 then 0.5 keep the clef; 1.0 then 1.0 switch
// at the first.
void choose_clefs(std::vector<ScoreMeasure>& measures, std::int64_t staff,
                  const std::vector<const PerformedNote*>& notes) {
    if (measures.empty()) return;
    const std::vector<ClefScores> scores = clef_scores(measures, notes);
    std::vector<std::size_t> with_notes;
    for (std::size_t m = 0; m < measures.size(); ++m) {
        if (scores[m].has_notes) with_notes.push_back(m);
    }
    bool treble = staff == 0;
    if (!with_notes.empty() && scores[with_notes[0]].d(treble) > 0.75) treble = !treble;
    measures[0].clefs.push_back(make_clef(staff, treble));

    for (std::size_t k = 0; k < with_notes.size(); ++k) {
        const std::size_t m = with_notes[k];
        if (m == 0) continue;
        const double d = scores[m].d(treble);
        const bool last = k + 1 == with_notes.size();
        const bool change =
            d > 2.0 || (d > 0.75 && (last || scores[with_notes[k + 1]].d(treble) > 0.75));
        if (change) {
            treble = !treble;
            measures[m].clefs.push_back(make_clef(staff, treble));
        }
    }
}

// At most two voices of chords; a note that fits no voice cuts the chord that ends first.
std::vector<LaidVoice> build_voices(std::vector<const PerformedNote*> notes) {
    // Notes go in by start, higher key first on ties, and each takes the first rule that fits. It
    // joins a last chord with the same start and end, or follows a voice whose last chord has
    // ended. Failing that, it follows a voice whose last chord began earlier and ends at most
    // 0.125 q later, trimming that chord. Otherwise it opens a voice while fewer than two exist,
    // or else goes to the voice whose last chord ends first.
    std::stable_sort(notes.begin(), notes.end(), [](const PerformedNote* a, const PerformedNote* b) {
        const auto ka = total_order_key(a->start);
        const auto kb = total_order_key(b->start);
        if (ka != kb) return ka < kb;
        return a->key > b->key;
    });
    std::vector<LaidVoice> voices;
    for (const PerformedNote* n : notes) {
        const double s = n->start, e = n->end;
        const std::int64_t k = n->key;
        auto last = [&](std::size_t v) -> VoiceChord& { return voices[v].chords.back(); };
        bool placed = false;
        for (std::size_t v = 0; v < voices.size() && !placed; ++v) {
            if (std::fabs(last(v).start - s) <= kEps && std::fabs(last(v).end - e) <= kEps) {
                last(v).keys.push_back(k);
                placed = true;
            }
        }
        for (std::size_t v = 0; v < voices.size() && !placed; ++v) {
            if (last(v).end <= s + kEps) {
                voices[v].chords.push_back({{k}, s, e});
                placed = true;
            }
        }
        for (std::size_t v = 0; v < voices.size() && !placed; ++v) {
            if (last(v).start < s - kEps && last(v).end <= s + 0.125) {
                last(v).end = s;
                voices[v].chords.push_back({{k}, s, e});
                placed = true;
            }
        }
        if (placed) continue;
        if (voices.size() < 2) {
            voices.push_back({});
            voices.back().chords.push_back({{k}, s, e});
            continue;
        }
        // Voice 1 is used only when its chord ends strictly earlier; ties go to voice 0. A note
        // starting with that chord joins it as a key and keeps the chord's end; otherwise the
        // chord is cut at this start.
        const std::size_t v = total_less(last(1).end, last(0).end) ? 1 : 0;
        VoiceChord& chord = last(v);
        if (std::fabs(chord.start - s) <= kEps) {
            if (std::find(chord.keys.begin(), chord.keys.end(), k) == chord.keys.end())
                chord.keys.push_back(k);
        } else {
            chord.end = s;
            voices[v].chords.push_back({{k}, s, e});
        }
    }
    for (LaidVoice& voice : voices) {
        for (VoiceChord& chord : voice.chords) {
            std::sort(chord.keys.begin(), chord.keys.end());
            chord.keys.erase(std::unique(chord.keys.begin(), chord.keys.end()), chord.keys.end());
        }
    }
    if (voices.empty()) voices.push_back({});
    return voices;
}

// Cuts each chord at the barlines. A chord that runs past the last measure is cut off
// there: no empty piece is added and its last piece starts no tie.
void split_at_barlines(LaidVoice& voice, const std::vector<ScoreMeasure>& measures) {
    // One list per measure is set up first, so voice_in_measure works for every measure even for a
    // voice without chords.
    voice.pieces.assign(measures.size(), {});
    if (measures.empty()) return;
    for (const VoiceChord& chord : voice.chords) {
        double t = chord.start;
        VoicePiece* last_piece = nullptr;
        while (t < chord.end - kEps) {
            // The measure holding t is the last one with q <= t + kEps, found by binary search
            // over the ascending measures. Example with 4 q measures and a chord 3..6: piece 3..4
            // goes in measure 0 with tie_start, then 4..6 in measure 1 with tie_stop.
            const auto after = std::upper_bound(
                measures.begin(), measures.end(), t + kEps,
                [](double x, const ScoreMeasure& m) { return x < m.q; });
            const std::size_t m =
                after == measures.begin() ? 0 : static_cast<std::size_t>(after - measures.begin()) - 1;
            const double piece_end = std::min(chord.end, measures[m].q + measures[m].len);
            // Only past the last measure can no piece remain. The rest of the chord is dropped and
            // the previous piece loses tie_start.
            if (!(piece_end > t + kEps)) {
                if (last_piece) last_piece->tie_start = false;
                break;
            }
            voice.pieces[m].push_back({chord.keys, t, piece_end, t > chord.start + kEps,
                                       chord.end - kEps > piece_end});
            last_piece = &voice.pieces[m].back();
            t = piece_end;
        }
    }
}

double mean_key(const std::vector<VoicePiece>& pieces) {
    double sum = 0.0;
    double count = 0.0;
    for (const VoicePiece& p : pieces) {
        for (std::int64_t k : p.keys) sum += static_cast<double>(k);
        count += static_cast<double>(p.keys.size());
    }
    return count > 0.0 ? sum / count : 0.0;
}

std::vector<StaffMeasure> order_voices(const std::vector<LaidVoice>& voices, std::int64_t staff,
                                       std::size_t measure_count) {
    // Voices with pieces in a measure are ranked by mean key, highest first, with ties kept in
    // creation order. They are numbered staff x 4 + rank + 1, so staff 0 uses 1 and 2 and staff 1
    // uses 5 and 6.
    std::vector<StaffMeasure> out(measure_count);
    for (std::size_t m = 0; m < measure_count; ++m) {
        std::vector<std::pair<double, std::size_t>> sounding;
        for (std::size_t v = 0; v < voices.size(); ++v) {
            if (voice_in_measure(voices[v], m)) sounding.push_back({mean_key(voices[v].pieces[m]), v});
        }
        std::stable_sort(sounding.begin(), sounding.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t r = 0; r < sounding.size(); ++r) {
            out[m].voices.push_back({staff * 4 + static_cast<std::int64_t>(r) + 1, sounding[r].second});
        }
        out[m].measure_rest = sounding.empty();
    }
    return out;
}

}  // namespace

ScoreClef make_clef(std::int64_t staff, bool treble) {
    ScoreClef clef;
    clef.sign = std::string(1, treble ? 'G' : 'F');
    clef.staff = staff;
    clef.position = 0.0;
    clef.line = treble ? 2 : 4;
    clef.octave_change = 0;
    return clef;
}

bool voice_in_measure(const LaidVoice& voice, std::size_t measure) {
    return !voice.pieces.at(measure).empty();
}

std::int64_t staff_position(std::int64_t key) {
    return 7 * (key / 12 - 1) + kLetterOfPitchClass[key % 12];
}

// Both change lists are normalised: beats go on the grid, values are clamped, the lists are
// sorted, and 4/4 is added at beat 0 if no time change starts there. Measures are then laid from
// 0, each lasting 4 x beats / beat_type q (6/8 gives 3) unless the next time change falls inside
// it. The last measure keeps its full length past end: 4/4 with end 10 gives measures at 0, 4 and
// 8.
std::vector<ScoreMeasure> build_measures(double end, std::vector<TimeChangeRow> times,
                                         std::vector<KeyChangeRow> keys) {
    for (TimeChangeRow& t : times) {
        t.beat = round_to_grid(t.beat);
        t.beats = std::clamp<std::int64_t>(t.beats, 1, 64);
        t.beat_type = std::clamp<std::int64_t>(t.beat_type, 1, 64);
    }
    sort_by_beat(times);
    if (times.empty() || times.front().beat > kEps) times.insert(times.begin(), {0.0, 4, 4});
    for (KeyChangeRow& k : keys) {
        k.beat = round_to_grid(k.beat);
        k.fifths = std::clamp<std::int64_t>(k.fifths, -7, 7);
    }
    sort_by_beat(keys);

    std::vector<ScoreMeasure> measures;
    if (!(end - kEps > 0.0)) return measures;
    ChangeCursor time_at(times);
    ChangeCursor key_at(keys);
    std::size_t current = 0;
    double s = 0.0;
    for (std::size_t i = 0; i < kMaxMeasures; ++i) {
        const std::ptrdiff_t t = time_at.at(s + kEps);
        // current only advances. The cursor has already taken every change at or before s + kEps,
        // so the next change lies beyond that and a cut length stays positive. Example: 4/4 at 0
        // and 3/4 at 6 give 0..4, then 4..6, then 3/4 bars.
        if (t >= 0 && static_cast<std::size_t>(t) >= current) current = static_cast<std::size_t>(t);
        const TimeChangeRow& time = times[current];
        double len = 4.0 * static_cast<double>(time.beats) / static_cast<double>(time.beat_type);
        if (current + 1 < times.size() && s + len - kEps > times[current + 1].beat)
            len = times[current + 1].beat - s;

        ScoreMeasure m;
        m.number = std::to_string(i + 1);
        m.q = s;
        m.len = len;
        m.beats = time.beats;
        m.beat_type = time.beat_type;
        const std::ptrdiff_t k = key_at.at(s + kEps);
        if (k >= 0) {
            m.fifths = keys[static_cast<std::size_t>(k)].fifths;
            m.minor = keys[static_cast<std::size_t>(k)].minor;
        }
        m.written = static_cast<std::int64_t>(i);
        if (measures.empty()) {
            m.time_shown = true;
            m.key_shown = m.fifths != 0;
        } else {
            const ScoreMeasure& prev = measures.back();
            m.time_shown = m.beats != prev.beats || m.beat_type != prev.beat_type;
            m.key_shown = m.fifths != prev.fifths;
        }
        measures.push_back(std::move(m));
        s += len;
        if (!(s < end - kEps)) break;
    }
    make_pickup(measures);
    return measures;
}

// Each staff takes the notes whose hand equals its index, in input order; notes with any other
// hand land on no staff. Every voice is split before order_voices reads its pieces, and each staff
// appends its own clef to measure 0.
ScoreLayout lay_out_score(const std::vector<PerformedNote>& notes, double end,
                          const std::vector<TimeChangeRow>& times,
                          const std::vector<KeyChangeRow>& keys) {
    ScoreLayout layout;
    layout.measures = build_measures(end, times, keys);
    for (std::int64_t staff = 0; staff < 2; ++staff) {
        std::vector<const PerformedNote*> staff_notes;
        for (const PerformedNote& n : notes) {
            if (n.hand == staff) staff_notes.push_back(&n);
        }
        choose_clefs(layout.measures, staff, staff_notes);
        std::vector<LaidVoice>& voices = layout.voices[staff];
        voices = build_voices(staff_notes);
        for (LaidVoice& v : voices) split_at_barlines(v, layout.measures);
        layout.staff_measures[staff] = order_voices(voices, staff, layout.measures.size());
    }
    return layout;
}

}  // namespace tarsel
