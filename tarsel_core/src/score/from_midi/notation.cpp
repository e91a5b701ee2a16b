/*
 * Turns the layout into the final list of ScoreNotes. assemble_score walks measures, then staves,
 * then the voices each StaffMeasure ranks, and turns each voice's pieces into segments with rests
 * in the gaps. measure_beats splits the measure into beats and flags triplet beats, write_segment
 * breaks each segment into written values, and beam_events sets beam codes. emit_notes then spells
 * pitches and adds graces, ties, trills and staccatos. set_accidentals runs last over the whole
 * list, which must by then be grouped by measure and staff.
 */
#include "score/from_midi/notation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <tuple>

#include "score/from_midi/grid.h"

namespace tarsel {

using namespace from_midi;

namespace {

// Place on the line of fifths, relative to the tonic, of each interval of 0..11 semitones
// above it: the minor second is five fifths down, the tritone six up.
constexpr std::int64_t kFifthOfInterval[12] = {0, -5, 2, -3, 4, -1, 6, 1, -4, 3, -2, 5};
// Step of line-of-fifths position f, indexed by (f + 1) mod 7: F C G D A E B.
constexpr std::int64_t kStepOfFifth[7] = {3, 0, 4, 1, 5, 2, 6};
constexpr std::int64_t kNaturalSemitone[7] = {0, 2, 4, 5, 7, 9, 11};
// key_signature_alter uses the first fifths entries for sharps and the last -fifths entries for
// flats: fifths -2 gives steps 2 and 6, E and B.
constexpr std::int64_t kSharpOrder[7] = {3, 0, 4, 1, 5, 2, 6};  // F C G D A E B; flats reversed
constexpr std::size_t kMaxValuesPerSegment = 64;

// Remainder in 0..m-1 for positive m, where % alone gives a negative result for negative a:
// mod(-1, 12) = 11.
std::int64_t mod(std::int64_t a, std::int64_t m) {
    const std::int64_t r = a % m;
    return r < 0 ? r + m : r;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool is_black_key(std::int64_t key) {
    switch (mod(key, 12)) {
        case 1: case 3: case 6: case 8: case 10: return true;
        default: return false;
    }
}

// The ScoreNote::accidental code that shows an alteration.
std::int64_t printed_accidental(std::int64_t alter) {
    // Alter -1, 0, 1 and 2 each have their own code; every other alter gets 5.
    switch (alter) {
        case -1: return 2;
        case 0: return 3;
        case 1: return 1;
        case 2: return 4;
        default: return 5;
    }
}

// One written value of a voice in a measure: a note or chord when keys is non-empty, else a rest.
// keys is a span, so the storage it views must outlive the event; assemble_score consumes each
// batch within the loop pass that owns its segments. beams holds codes for levels 1 to 3, with 0
// meaning none.
struct VoiceEvent {
    std::span<const std::int64_t> keys;
    double start = 0.0;
    double duration = 0.0;
    std::int64_t type = 0;
    std::int64_t dots = 0;
    bool triplet = false;
    bool tie_stop = false;
    bool tie_start = false;
    bool measure_rest = false;
    std::array<std::int64_t, 3> beams{};
};

// The unit beams and triplets group by: 4 / beat_type q, tripled in compound metres. 6/8 and 12/8
// give 1.5, 3/8 (fewer than 4 beats) gives 0.5, and 6/4 (beat_type below 8) gives 1.
double beat_length(const ScoreMeasure& m) {
    const double base = 4.0 / static_cast<double>(std::max<std::int64_t>(m.beat_type, 1));
    const bool compound = m.beat_type >= 8 && m.beats >= 4 && m.beats % 3 == 0;
    return compound ? 3.0 * base : base;
}

// The voice's notes and the rests between them, filling the measure.
std::vector<Segment> segments_of(const std::vector<VoicePiece>& pieces, const ScoreMeasure& m) {
    // Pieces must be ascending and non-overlapping. A rest fills each gap longer than kEps, from
    // the barline, between pieces and up to the measure end, so the segments cover the whole
    // measure.
    const double measure_end = m.q + m.len;
    std::vector<Segment> out;
    out.reserve(2 * pieces.size() + 1);
    double prev = m.q;
    for (const VoicePiece& p : pieces) {
        if (p.start > prev + kEps) out.push_back({{}, prev, p.start, false, false});
        out.push_back({p.keys, p.start, p.end, p.tie_stop, p.tie_start});
        prev = p.end;
    }
    if (prev < measure_end - kEps) out.push_back({{}, prev, measure_end, false, false});
    return out;
}

// A group is a run of at least two consecutive events in one beat, each with keys and type 3 or
// more; rests break it. At each level 1 to 3, events of type at least level + 2 form runs. A run
// of two or more gets 1, then 2 for each inner event, then 3; a lone event at level 2 or 3 gets 4
// if it is the group's first, else 5. Example in one beat, types 3, 4, 4: level 1 gives 1, 2, 3
// and level 2 gives 0, 1, 3.
void beam_events(std::vector<VoiceEvent>& events, const ScoreMeasure& m) {
    const double b = beat_length(m);
    auto beat_index = [&](const VoiceEvent& e) { return std::floor((e.start - m.q + kEps) / b); };
    auto beamable = [](const VoiceEvent& e) { return !e.keys.empty() && e.type >= 3; };
    std::size_t i = 0;
    while (i < events.size()) {
        if (!beamable(events[i])) {
            ++i;
            continue;
        }
        const double group_beat = beat_index(events[i]);
        std::size_t j = i + 1;
        while (j < events.size() && beamable(events[j]) && beat_index(events[j]) == group_beat) ++j;
        if (j - i < 2) {
            ++i;
            continue;
        }
        for (std::int64_t level = 1; level <= 3; ++level) {
            std::size_t r = i;
            while (r < j) {
                if (events[r].type < level + 2) {
                    ++r;
                    continue;
                }
                const std::size_t run = r;
                while (r < j && events[r].type >= level + 2) ++r;
                auto& first = events[run].beams[level - 1];
                if (r - run >= 2) {
                    first = 1;
                    for (std::size_t k = run + 1; k + 1 < r; ++k) events[k].beams[level - 1] = 2;
                    events[r - 1].beams[level - 1] = 3;
                } else if (level >= 2) {
                    first = run == i ? 4 : 5;
                }
            }
        }
        i = j;
    }
}

// Ornament entries looked up by (hand, key, start within 1e-6).
class OrnamentIndex {
public:
    // Rows sort by hand, key and the total-order key of start, so has() can binary-search to start
    // - kEps and scan only while hand and key match and start stays within start + kEps. The
    // double start is kept for the final distance check.
    template <class Entry>
    explicit OrnamentIndex(const std::vector<Entry>& entries) {
        for (const Entry& e : entries) rows_.push_back({e.hand, e.key, total_order_key(e.start), e.start});
        std::sort(rows_.begin(), rows_.end());
    }
    bool has(std::int64_t hand, std::int64_t key, double start) const {
        const Row lo{hand, key, total_order_key(start - kEps), 0.0};
        for (auto it = std::lower_bound(rows_.begin(), rows_.end(), lo); it != rows_.end(); ++it) {
            if (it->hand != hand || it->key != key || it->start > start + kEps) break;
            if (std::fabs(it->start - start) <= kEps) return true;
        }
        return false;
    }

private:
    struct Row {
        std::int64_t hand, key, order;
        double start;
        bool operator<(const Row& o) const {
            return std::tie(hand, key, order) < std::tie(o.hand, o.key, o.order);
        }
    };
    std::vector<Row> rows_;
};

// Grace entries in list order that ornament an event of a staff starting at `start`.
class GraceIndex {
public:
    // Holds a reference to entries, which must outlive the index. order_ lists entry indices by
    // hand, then start in total order, with ties in list order; at() re-sorts its hits by index so
    // graces come out in list order.
    explicit GraceIndex(const std::vector<GraceEntry>& entries) : entries_(entries) {
        for (std::size_t i = 0; i < entries.size(); ++i) order_.push_back(i);
        std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
            if (entries[a].hand != entries[b].hand) return entries[a].hand < entries[b].hand;
            return total_less(entries[a].start, entries[b].start);
        });
    }
    std::vector<std::size_t> at(std::int64_t hand, double start,
                                std::span<const std::int64_t> keys) const {
        std::vector<std::size_t> found;
        if (entries_.empty()) return found;
        const double from = start - kEps;
        auto it = std::lower_bound(order_.begin(), order_.end(), from, [&](std::size_t i, double x) {
            if (entries_[i].hand != hand) return entries_[i].hand < hand;
            return total_less(entries_[i].start, x);
        });
        for (; it != order_.end(); ++it) {
            const GraceEntry& g = entries_[*it];
            if (g.hand != hand || g.start > start + kEps) break;
            if (std::fabs(g.start - start) <= kEps &&
                std::find(keys.begin(), keys.end(), g.main_key) != keys.end())
                found.push_back(*it);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    const std::vector<GraceEntry>& entries() const { return entries_; }

private:
    const std::vector<GraceEntry>& entries_;
    std::vector<std::size_t> order_;
};

SpelledPitch spell_in_c(std::int64_t key) { return spell_pitch(key, 0, false); }

struct Context {
    const ScoreMeasure& measure;
    std::int64_t measure_index;
    std::int64_t staff;
    std::int64_t voice;
};

ScoreNote base_note(const Context& c, const VoiceEvent& e) {
    ScoreNote n;
    n.tuplet_actual = e.triplet ? 3 : 0;
    n.tuplet_normal = e.triplet ? 2 : 0;
    n.start = e.start;
    n.duration = e.duration;
    n.staff = c.staff;
    n.voice = c.voice;
    n.type = e.type;
    n.dots = e.dots;
    n.beam1 = e.beams[0];
    n.beam2 = e.beams[1];
    n.beam3 = e.beams[2];
    n.measure = c.measure_index;
    return n;
}

// Turns the events of one voice in one measure into ScoreNotes.
void emit_notes(const std::vector<VoiceEvent>& events, const Context& c, const GraceIndex& graces,
                const OrnamentIndex& trills, const OrnamentIndex& staccatos,
                std::vector<ScoreNote>& out) {
    // Rests keep their timing with key -1 and no beams. A sounding event first gets the graces
    // matching its start and keys, then one ScoreNote per key, with the later keys flagged as
    // chord members. Graces, trills and staccatos skip events that continue a tie, so a chord
    // split into tied values gets them once.
    const std::size_t n = events.size();
    // A neighbour counts for spelling only when it is a single key.
    std::vector<std::int64_t> prev_single(n, -1), next_single(n, -1);
    // prev_single[i] is the key of the nearest earlier sounding event that does not tie forward,
    // and next_single[i] that of the nearest later one not tied from before. A chord there gives
    // -1; rests are passed over.
    std::int64_t ctx = -1;
    for (std::size_t i = 0; i < n; ++i) {
        prev_single[i] = ctx;
        if (!events[i].keys.empty() && !events[i].tie_start)
            ctx = events[i].keys.size() == 1 ? events[i].keys[0] : -1;
    }
    ctx = -1;
    for (std::size_t i = n; i-- > 0;) {
        next_single[i] = ctx;
        if (!events[i].keys.empty() && !events[i].tie_stop)
            ctx = events[i].keys.size() == 1 ? events[i].keys[0] : -1;
    }

    const std::int64_t fifths = c.measure.fifths;
    const bool minor = c.measure.minor;
    for (std::size_t i = 0; i < n; ++i) {
        const VoiceEvent& e = events[i];
        if (e.keys.empty()) {
            ScoreNote rest = base_note(c, e);
            rest.key = -1;
            rest.flags = e.measure_rest ? std::int64_t{kNoteMeasureRest} : std::int64_t{0};
            rest.beam1 = rest.beam2 = rest.beam3 = 0;
            out.push_back(rest);
            continue;
        }
        if (!e.tie_stop) {
            for (std::size_t g : graces.at(c.staff, e.start, e.keys)) {
                ScoreNote grace = base_note(c, e);
                const std::int64_t key = graces.entries()[g].key;
                const SpelledPitch sp = spell_pitch(key, fifths, minor);
                grace.tuplet_actual = grace.tuplet_normal = 0;
                grace.duration = 0.0;
                grace.key = key;
                grace.step = sp.step;
                grace.octave = sp.octave;
                grace.alter = sp.alter;
                grace.type = 3;
                grace.dots = 0;
                grace.flags = kNoteGrace | kNoteGraceSlash;
                grace.beam1 = grace.beam2 = grace.beam3 = 0;
                out.push_back(grace);
            }
        }
        for (std::size_t k = 0; k < e.keys.size(); ++k) {
            const std::int64_t key = e.keys[k];
            ScoreNote note = base_note(c, e);
            note.key = key;
            if (e.tie_start) note.flags |= kNoteTieStart;
            if (e.tie_stop) {
                note.flags |= kNoteTieStop;
            } else {
                if (trills.has(c.staff, key, e.start)) note.flags |= kNoteTrill;
                if (staccatos.has(c.staff, key, e.start)) note.flags |= kNoteStaccato;
            }
            if (k > 0) note.flags |= kNoteChord;

            SpelledPitch sp = spell_pitch(key, fifths, minor);
            // A lone black key that needs an accidental in this key is respelled from its
            // neighbours, checking the next note before the previous. A neighbour a semitone above
            // gives the sharp of the white key below; a neighbour a semitone below gives the flat
            // of the white key above. Example in C: key 61 followed by 62 becomes C sharp from
            // white key 60; followed by 60 it becomes D flat.
            if (e.keys.size() == 1 && sp.alter != key_signature_alter(sp.step, fifths) &&
                is_black_key(key)) {
                int form = 0;  // +1 sharp form, -1 flat form
                if (next_single[i] == key + 1) form = 1;
                else if (next_single[i] == key - 1) form = -1;
                else if (prev_single[i] == key - 1) form = 1;
                else if (prev_single[i] == key + 1) form = -1;
                if (form != 0) {
                    const SpelledPitch white = spell_in_c(key - form);
                    sp = {white.step, form, white.octave};
                }
            }
            note.step = sp.step;
            note.octave = sp.octave;
            note.alter = sp.alter;
            out.push_back(note);
        }
    }
}

// Notes must be in (measure, staff) order; within each group they are visited by start.
void set_accidentals(std::vector<ScoreNote>& notes, const std::vector<ScoreMeasure>& measures) {
    // Alter last written per (step, octave) in the current measure and staff; octaves of
    // spelled keys 0..127 run from -2 to 9.
    constexpr std::int64_t kOctaveBase = 4, kOctaves = 16;
    // Each run of notes sharing measure and staff is scanned by start, and all voices of the staff
    // share one memory per step and octave, cleared for each run. A note gets an accidental when
    // its alter differs from the last written in its slot, or from the key signature before any.
    // Tie continuations never get one but still update the memory. Example in C: F sharp 4 prints
    // one, and a later F4 in the same measure and staff prints one for alter 0.
    std::array<std::int64_t, 7 * kOctaves> written{};
    std::array<bool, 7 * kOctaves> has{};
    std::vector<std::size_t> order;
    for (std::size_t first = 0; first < notes.size();) {
        std::size_t last = first;
        while (last < notes.size() && notes[last].measure == notes[first].measure &&
               notes[last].staff == notes[first].staff)
            ++last;
        order.clear();
        for (std::size_t i = first; i < last; ++i) order.push_back(i);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return total_less(notes[a].start, notes[b].start);
        });
        has.fill(false);
        const std::int64_t fifths = measures[static_cast<std::size_t>(notes[first].measure)].fifths;
        for (std::size_t i : order) {
            ScoreNote& n = notes[i];
            if (n.key < 0) continue;
            const std::size_t slot = static_cast<std::size_t>(
                n.step * kOctaves + std::clamp<std::int64_t>(n.octave + kOctaveBase, 0, kOctaves - 1));
            const std::int64_t expected = has[slot] ? written[slot] : key_signature_alter(n.step, fifths);
            if (n.alter != expected && !(n.flags & kNoteTieStop)) n.accidental = printed_accidental(n.alter);
            written[slot] = n.alter;
            has[slot] = true;
        }
        first = last;
    }
}

}  // namespace

// A length that is itself a written duration is kept. Otherwise the first p from -1 upward whose
// plain_value fits within the length, allowing kEps, is used, so the value can be shorter than
// length; callers advance by the returned value. If none fits, type 7 is used with at least 1 /
// kGridSteps.
NoteValue note_value(double length) {
    const WrittenMatch w = match_written_duration(length);
    if (w.found) return {length, w.type, w.dots};
    for (int p = -1; p <= 7; ++p) {
        if (length + kEps >= plain_value(p)) return {plain_value(p), p, 0};
    }
    return {std::max(length, 1.0 / kGridSteps), 7, 0};
}

// fifths gives the major tonic's pitch class, 7 x fifths mod 12 (2 gives D); minor moves it three
// semitones down. ft places the tonic on the line of fifths, within -5..6 for major and -3..8 for
// minor. Adding the interval's place and wrapping into -6..10 gives f, from which (f + 1) mod 7
// gives the step and floor((f + 1) / 7) the alter. Example: key 61 in C major gives f = -5, step 1
// (D), alter -1, octave 4.
SpelledPitch spell_pitch(std::int64_t key, std::int64_t fifths, bool minor) {
    std::int64_t tonic = mod(7 * mod(fifths, 12), 12);
    if (minor) tonic = mod(tonic - 3, 12);
    std::int64_t ft = mod(7 * tonic, 12);
    if (ft > (minor ? 8 : 6)) ft -= 12;
    std::int64_t f = ft + kFifthOfInterval[mod(key - tonic, 12)];
    if (f > 10) f -= 12;
    else if (f < -6) f += 12;
    SpelledPitch sp;
    sp.step = kStepOfFifth[mod(f + 1, 7)];
    sp.alter = floor_div(f + 1, 7);
    // The octave follows the natural step: key 60 spelled as B sharp gives (60 - 11 - 1) / 12 - 1
    // = 3.
    sp.octave = floor_div(key - kNaturalSemitone[sp.step] - sp.alter, 12) - 1;
    return sp;
}

// Returns 1 if step is among the first fifths sharps, -1 if among the last -fifths flats, else 0.
// Counts beyond 7 act as 7.
std::int64_t key_signature_alter(std::int64_t step, std::int64_t fifths) {
    if (fifths > 0) {
        const std::int64_t count = std::min<std::int64_t>(fifths, 7);
        for (std::int64_t i = 0; i < count; ++i) {
            if (kSharpOrder[i] == step) return 1;
        }
    } else if (fifths < 0) {
        const std::int64_t count = std::min<std::int64_t>(-fifths, 7);
        for (std::int64_t i = 7 - count; i < 7; ++i) {
            if (kSharpOrder[i] == step) return -1;
        }
    }
    return 0;
}

// Beats of beat_length run from the barline, the last clipped to the measure end: a 2.5 q measure
// with 1 q beats gives 1, 1 and 0.5. Only beats of 0.5, 1 or 2 q can be triplet beats. One becomes
// one when any segment starts or ends strictly inside it at a point that is not a multiple of 3 in
// d / kGridSteps units from the beat start.
std::vector<MeasureBeat> measure_beats(const ScoreMeasure& measure,
                                       const std::vector<Segment>& segments) {
    std::vector<MeasureBeat> beats;
    const double measure_end = measure.q + measure.len;
    if (!(measure.len > kEps)) return beats;
    const double b = beat_length(measure);
    for (double s = measure.q;;) {
        beats.push_back({s, std::min(s + b, measure_end), false});
        if (!(s + b < measure_end - kEps)) break;
        s += b;
    }
    for (MeasureBeat& beat : beats) {
        const double d = beat.end - beat.start;
        if (!(std::fabs(d - 0.5) <= kEps || std::fabs(d - 1.0) <= kEps || std::fabs(d - 2.0) <= kEps))
            continue;
        auto off_triplet_grid = [&](double x) {
            return x > beat.start + kEps && x < beat.end - kEps &&
                   !is_multiple_of(std::round((x - beat.start) / d * kGridSteps), 3.0);
        };
        for (const Segment& seg : segments) {
            if (off_triplet_grid(seg.start) || off_triplet_grid(seg.end)) {
                beat.triplet = true;
                break;
            }
        }
    }
    return beats;
}

// Breaks [a, e) into consecutive written values. Inside a triplet beat, the rest of the beat is
// written at 1.5 times its length, scaled back and marked triplet. At a beat start it first tries
// the whole remainder, if that is a written duration ending within the run of non-triplet beats.
// Next it tries the longest span ending on a beat boundary. Otherwise note_value of what remains
// up to the beat end is used.
std::vector<WrittenValue> write_segment(double a, double e, const ScoreMeasure& measure,
                                        const std::vector<MeasureBeat>& beats) {
    std::vector<WrittenValue> out;
    const double measure_end = measure.q + measure.len;
    const double middle = measure.q + measure.len / 2.0;
    // In four-beat measures a value may not cross the middle unless it starts the bar.
    auto allowed = [&](double from, double to) {
        // Example in 4/4: a value from 1 to 3 crosses the middle at 2 without starting the bar, so
        // it is refused and shorter beat-aligned spans are tried.
        return measure.beats != 4 || std::fabs(from - measure.q) <= kEps || from >= middle - kEps ||
               to <= middle + kEps;
    };
    while (a < e - kEps && out.size() < kMaxValuesPerSegment) {
        std::size_t cur = beats.size();
        for (std::size_t i = 0; i < beats.size(); ++i) {
            if (a >= beats[i].start - kEps && a < beats[i].end - kEps) {
                cur = i;
                break;
            }
        }
        if (cur == beats.size() && !beats.empty()) cur = beats.size() - 1;
        const bool has_beat = cur < beats.size();
        const double beat_start = has_beat ? beats[cur].start : measure.q;
        const double beat_end = has_beat ? beats[cur].end : measure_end;

        if (has_beat && beats[cur].triplet) {
            const NoteValue v = note_value((std::min(e, beat_end) - a) * 1.5);
            out.push_back({a, v.value / 1.5, v.type, v.dots, true});
            a += v.value / 1.5;
            continue;
        }
        if (has_beat && std::fabs(a - beat_start) <= kEps) {
            std::size_t run_end = cur;
            while (run_end + 1 < beats.size() && !beats[run_end + 1].triplet) ++run_end;
            const double k = beats[run_end].end;
            const WrittenMatch whole = match_written_duration(e - a);
            if (whole.found && allowed(a, e) && e <= k + kEps) {
                out.push_back({a, e - a, whole.type, whole.dots, false});
                break;
            }
            bool took = false;
            for (std::size_t r = beats.size(); r-- > cur;) {
                const double c = beats[r].end;
                if (beats[r].triplet || c > e + kEps) continue;
                const WrittenMatch w = match_written_duration(c - a);
                if (!w.found || !allowed(a, c)) continue;
                out.push_back({a, c - a, w.type, w.dots, false});
                a = c;
                took = true;
                break;
            }
            if (took) continue;
        }
        const NoteValue v = note_value(std::min(e, beat_end) - a);
        out.push_back({a, v.value, v.type, v.dots, false});
        a += v.value;
    }
    return out;
}

Score assemble_score(const ScoreLayout& layout, const CleanPerformance& performance,
                     std::size_t max_notes) {
    // A staff with no sounding voice in a measure gets one whole-measure rest as voice staff x 4 +
    // 1. Otherwise, within each segment, every value after the first carries tie_stop and every
    // value before the last carries tie_start. A long note split into several values therefore
    // stays tied; rests carry no ties.
    Score score;
    score.measures = layout.measures;
    score.staves = 2;
    score.notes.reserve(2 * performance.notes.size() + 2 * layout.measures.size());
    const GraceIndex graces(performance.graces);
    const OrnamentIndex trills(performance.trills);
    const OrnamentIndex staccatos(performance.staccatos);

    // Measure by measure, staff by staff, voice by voice: the notes come out in their
    // final order, so the stable sort below normally finds nothing to do.
    std::vector<VoiceEvent> events;
    for (std::size_t mi = 0; mi < layout.measures.size(); ++mi) {
        const ScoreMeasure& m = layout.measures[mi];
        const auto measure_index = static_cast<std::int64_t>(mi);
        const std::size_t measure_first = score.notes.size();
        for (std::int64_t staff = 0; staff < 2; ++staff) {
            const StaffMeasure& sm = layout.staff_measures[static_cast<std::size_t>(staff)][mi];
            const auto& voices = layout.voices[static_cast<std::size_t>(staff)];
            if (sm.measure_rest) {
                VoiceEvent rest;
                rest.start = m.q;
                rest.duration = m.len;
                rest.type = 0;
                rest.measure_rest = true;
                events.assign(1, rest);
                emit_notes(events, {m, measure_index, staff, staff * 4 + 1}, graces, trills,
                           staccatos, score.notes);
                continue;
            }
            for (const MeasureVoice& mv : sm.voices) {
                const std::vector<Segment> segments = segments_of(voices[mv.voice].pieces[mi], m);
                const std::vector<MeasureBeat> beats = measure_beats(m, segments);
                events.clear();
                for (const Segment& seg : segments) {
                    const std::vector<WrittenValue> values = write_segment(seg.start, seg.end, m, beats);
                    for (std::size_t v = 0; v < values.size(); ++v) {
                        VoiceEvent e;
                        e.keys = seg.keys;
                        e.start = values[v].start;
                        e.duration = values[v].duration;
                        e.type = values[v].type;
                        e.dots = values[v].dots;
                        e.triplet = values[v].triplet;
                        if (!seg.keys.empty()) {
                            e.tie_stop = v == 0 ? seg.tie_stop : true;
                            e.tie_start = v + 1 == values.size() ? seg.tie_start : true;
                        }
                        events.push_back(e);
                    }
                }
                beam_events(events, m);
                emit_notes(events, {m, measure_index, staff, mv.number}, graces, trills, staccatos,
                           score.notes);
            }
        }
        // The check runs after a whole measure, so the count can pass max_notes by one measure's
        // notes. Later measures are dropped, and notes tied past this barline lose tie_start
        // because their continuation is gone.
        if (score.notes.size() >= max_notes && mi + 1 < layout.measures.size()) {
            score.measures.resize(mi + 1);
            const double bar_end = m.q + m.len;
            for (std::size_t i = measure_first; i < score.notes.size(); ++i) {
                ScoreNote& n = score.notes[i];
                if ((n.flags & kNoteTieStart) && std::fabs(n.start + n.duration - bar_end) <= kEps)
                    n.flags &= ~std::int64_t{kNoteTieStart};
            }
            break;
        }
    }

    auto final_order = [](const ScoreNote& x, const ScoreNote& y) {
        if (x.measure != y.measure) return x.measure < y.measure;
        if (x.staff != y.staff) return x.staff < y.staff;
        if (x.voice != y.voice) return x.voice < y.voice;
        return total_less(x.start, y.start);
    };
    // set_accidentals needs notes grouped by measure and staff, which this order gives. Being
    // stable, the sort keeps grace notes ahead of the main note that shares their start.
    if (!std::is_sorted(score.notes.begin(), score.notes.end(), final_order))
        std::stable_sort(score.notes.begin(), score.notes.end(), final_order);
    set_accidentals(score.notes, score.measures);
    return score;
}

}  // namespace tarsel
