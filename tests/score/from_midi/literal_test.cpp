// The clean-up, clef choice and accidentals use sweeps and indexes for speed; here they
// are checked against direct, quadratic readings of the same rules on random music.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <cmath>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "score/from_midi/notation.h"
#include "score/from_midi/notes_to_score.h"

namespace tarsel {
namespace {

constexpr double kEps = 1e-6;

// Rounds to the nearest 1/192 beat; adding 0.0 turns -0.0 into +0.0, which total_less would
// otherwise put before +0.0.
double grid(double x) { return std::round(x * 192) / 192 + 0.0; }
// Orders doubles by their bit patterns, giving a total order that also places NaN and signed
// zeros: for negatives the XOR flips all bits but the sign, so -2.0 sorts below -1.0.
bool total_less(double a, double b) {
    auto key = [](double x) {
        std::int64_t i;
        std::memcpy(&i, &x, sizeof i);
        return i < 0 ? (i ^ INT64_MAX) : i;
    };
    return key(a) < key(b);
}
// True when d is 4/2^p beats for p from -1 to 7 (8 beats down to 1/32), times 1, 1.5 or 1.75 for
// zero to two dots; e.g. p = 2 with one dot gives 1.5.
bool written(double d) {
    for (int p = -1; p <= 7; ++p)
        for (int dots = 0; dots <= 2; ++dots)
            if (std::fabs(d - 4.0 / std::pow(2.0, p) * (2.0 - std::pow(0.5, dots))) <= kEps) return true;
    return false;
}
// The sort is stable, so notes with equal start and key keep their input order.
void sort_notes(std::vector<PerformedNote>& v) {
    std::stable_sort(v.begin(), v.end(), [](const PerformedNote& a, const PerformedNote& b) {
        if (total_less(a.start, b.start)) return true;
        if (total_less(b.start, a.start)) return false;
        return a.key < b.key;
    });
}
double dur(const PerformedNote& n) { return n.end - n.start; }

// Applies the clean-up stages one after another, each over the whole list: snapping decision, grid
// and range limits, trills, grace notes, then staccato runs.
CleanPerformance literal_cleanup(const std::vector<PerformedNote>& input) {
    CleanPerformance out;
    std::size_t fits = 0;
    for (const auto& n : input) {
        const double g = grid(n.end) - grid(n.start);
        if (written(g) || written(g * 1.5)) ++fits;
    }
    // Snapping happens only when fewer than 70% of input notes have gridded lengths that are
    // written values or two thirds of one; with 7 of 10 fitting, 70 < 70 fails and ends are not
    // snapped.
    const bool snapping = fits * 10 < input.size() * 7;
    std::vector<PerformedNote> v;
    for (const auto& n : input) {
        // Written as negations so that NaN starts or ends are dropped too, along with empty,
        // reversed and negative notes.
        if (!(n.start < n.end) || !(n.start >= -kEps)) continue;
        PerformedNote q{grid(std::max(n.start, 0.0)), n.end, std::clamp<std::int64_t>(n.key, 0, 127), n.hand >= 1 ? 1 : 0};
        if (snapping) q.end = snap_note_end(q.start, q.end);
        // After gridding, an end is kept at least one 1/192 step after its start.
        q.end = std::max(grid(q.end), q.start + 1.0 / 192);
        v.push_back(q);
    }
    sort_notes(v);

    std::vector<bool> taken(v.size());
    std::vector<PerformedNote> trill_notes;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Each trill chain starts at a short, untaken note and grows greedily.
        if (taken[i] || !(dur(v[i]) <= 0.3)) continue;
        std::vector<std::size_t> chain{i};
        const auto k0 = v[i].key;
        std::int64_t k1 = 0;
        double x = 0;
        bool dropped = false, more = true;
        while (more) {
            more = false;
            const std::size_t last = chain.back();
            for (std::size_t j = last + 1; j < v.size(); ++j) {
                if (taken[j] || v[j].hand != v[i].hand || v[j].start <= v[last].start + kEps) continue;
                // Since v is sorted by start, the first note more than 0.26 beats after the last
                // member ends the search.
                if (v[j].start > v[last].start + 0.26) break;
                const double g = v[j].start - v[last].start;
                // The second member must lie 1 or 2 semitones away; if that note is longer than
                // 0.3 the whole chain is dropped.
                if (chain.size() == 1) {
                    const auto d = std::llabs(v[j].key - k0);
                    if (d != 1 && d != 2) continue;
                    if (dur(v[j]) > 0.3) dropped = true;
                    else { k1 = v[j].key; x = g; chain.push_back(j); more = true; }
                } else {
                    // Later members alternate: a chain of even length next needs k0, of odd length
                    // k1.
                    if (v[j].key != (chain.size() % 2 == 0 ? k0 : k1)) continue;
                    // A member is kept while its gap stays within half of the first gap x and it
                    // is short; with x = 0.1, a gap of 0.16 ends the chain.
                    if (!(std::fabs(g - x) > 0.5 * x || dur(v[j]) > 0.3)) { chain.push_back(j); more = true; }
                }
                // The first note passing the hand, onset and key tests decides the step, whether
                // it was accepted or not.
                break;
            }
        }
        if (dropped) continue;
        const std::size_t m = chain.size();
        // A trill needs at least 4 members 0.135 beats apart or closer, or at least 8 up to 0.26
        // apart, judged by the first gap only.
        if (!(m >= 2 && ((m >= 4 && x <= 0.135) || (m >= 8 && x <= 0.26)))) continue;
        for (auto c : chain) taken[c] = true;
        // The chain becomes one note on the lower key, from the first start to the last member's
        // end.
        trill_notes.push_back({v[i].start, v[chain.back()].end, std::min(k0, k1), v[i].hand});
        out.trills.push_back({v[i].start, std::min(k0, k1), v[i].hand});
    }
    std::vector<PerformedNote> w = trill_notes;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!taken[i]) w.push_back(v[i]);
    sort_notes(w);

    // On grid means starting at a multiple of 3/192 or of 16/192 of a beat.
    auto on_grid = [](const PerformedNote& n) {
        const double r = std::round(192 * n.start);
        return std::fmod(r, 3) == 0 || std::fmod(r, 16) == 0;
    };
    // Main notes are moved in copy, so later grace tests still read the original starts in w.
    std::vector<PerformedNote> copy = w;
    std::vector<bool> grace(w.size());
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        if (!(dur(w[i]) <= 0.13)) continue;
        std::size_t j = i + 1;
        while (j < w.size() && !(w[j].hand == w[i].hand && w[j].start > w[i].start + kEps)) ++j;
        if (j == w.size()) continue;
        const auto d = std::llabs(w[i].key - w[j].key);
        // A grace is a step away, short, starts on grid, ends within 0.03 of the main note's
        // start, which is off grid and lasts at least three times as long; the grace is dropped
        // and the main note starts in its place.
        if (w[j].start <= w[i].end + 0.03 && w[j].start - w[i].start <= 0.13 && (d == 1 || d == 2) &&
            dur(w[j]) >= 3 * dur(w[i]) && on_grid(w[i]) && !on_grid(w[j])) {
            grace[i] = true;
            copy[j].start = w[i].start;
            out.graces.push_back({w[i].start, w[i].key, w[i].hand, w[j].key});
        }
    }
    std::vector<PerformedNote> c;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (!grace[i]) c.push_back(copy[i]);
    sort_notes(c);

    for (std::int64_t hand = 0; hand <= 1; ++hand) {
        std::vector<double> onsets;
        for (const auto& n : c)
            if (n.hand == hand && (onsets.empty() || !(std::fabs(n.start - onsets.back()) < kEps))) onsets.push_back(n.start);
        // Staccato candidates are judged on the notes before any lengthening in this hand.
        const std::vector<PerformedNote> before = c;
        std::vector<bool> cand(onsets.size());
        for (std::size_t s = 0; s + 1 < onsets.size(); ++s) {
            const double t = onsets[s + 1] - onsets[s];
            // An onset is a candidate when the gap to the next is 0.25 to 1 beat, no note of this
            // hand is held across it, and each note starting there lasts 30% to 62% of the gap;
            // with a 0.5 gap, 0.15 to 0.31.
            bool ok = t >= 0.249999 && t <= 1.000001;
            for (const auto& n : before) {
                if (n.hand != hand) continue;
                if (n.start < onsets[s] - kEps && n.end > onsets[s] + kEps) ok = false;
                if (std::fabs(n.start - onsets[s]) <= kEps && !(dur(n) / t >= 0.3 && dur(n) / t <= 0.62)) ok = false;
            }
            cand[s] = ok;
        }
        // The last onset is never a candidate, so e stays below the count and onsets[r + 1] is in
        // range.
        for (std::size_t s = 0; s < onsets.size();) {
            std::size_t e = s;
            while (e < onsets.size() && cand[e]) ++e;
            // Only runs of three or more candidate onsets count; their notes are lengthened to the
            // next onset and recorded.
            if (e - s >= 3)
                for (std::size_t r = s; r < e; ++r)
                    for (auto& n : c)
                        if (n.hand == hand && std::fabs(n.start - onsets[r]) <= kEps) {
                            n.end = onsets[r + 1];
                            out.staccatos.push_back({n.start, n.key, hand});
                        }
            s = e == s ? s + 1 : e;
        }
    }
    for (const auto& n : c) out.end = std::max(out.end, n.end);
    out.notes = c;
    return out;
}

// Lively random music: repeated and alternating keys, quick runs, clusters, both hands.
std::vector<PerformedNote> random_notes(std::mt19937& rng, int count) {
    std::uniform_int_distribution<int> d(0, 99);
    const double gaps[] = {0.0, 0.1, 0.125, 0.125, 0.25, 0.5, 0.5, 1.0, 1.0 / 3, 0.09};
    const double lengths[] = {0.1, 0.125, 0.1875, 0.25, 0.3, 0.5, 1.0, 2.0, 0.05, 0.35};
    std::vector<PerformedNote> v;
    double t = 0;
    std::int64_t key = 60;
    while (static_cast<int>(v.size()) < count) {
        // One time step in five gets a shift between -0.025 and 0.0245 beats; a gap of 0 makes
        // chords.
        t += gaps[d(rng) % 10] + (d(rng) < 20 ? (d(rng) - 50) / 2000.0 : 0.0);
        key += d(rng) % 5 - 2;
        key = std::clamp<std::int64_t>(key, 30, 100);
        const double start = std::max(0.0, t);
        const std::int64_t hand = d(rng) < 70 ? 0 : 1;
        const int motif = d(rng);
        // Spacing of 0.10 to 0.25 beats and 2 to 10 members produce both trills and near misses.
        if (motif < 8) {  // alternating keys, maybe a trill
            const double gap = (d(rng) % 4 + 2) * 0.05;
            const int members = d(rng) % 9 + 2;
            for (int m = 0; m < members; ++m) {
                const double length = gap * (d(rng) < 90 ? 0.9 : 3.0);
                v.push_back({start + m * gap, start + m * gap + length, key + (m % 2) * (d(rng) % 2 + 1), hand});
            }
            t = start + members * gap;
        } else if (motif < 16) {  // detached repeated notes, maybe staccato
            // Gaps of 0.25 to 1 beat with lengths of 20% to 70% of the gap straddle the staccato
            // limits.
            const double gap = (d(rng) % 4 + 1) * 0.25;
            const double ratio = (d(rng) % 6 + 2) * 0.1;
            const int notes = d(rng) % 5 + 2;
            for (int m = 0; m < notes; ++m) v.push_back({start + m * gap, start + m * gap + gap * ratio, key, hand});
            t = start + notes * gap;
        } else {
            v.push_back({start, start + lengths[d(rng) % 10], key, hand});
        }
    }
    // Shuffling makes both clean-ups do their own sorting.
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

template <class E>
std::vector<std::tuple<double, std::int64_t, std::int64_t>> rows(const std::vector<E>& v) {
    std::vector<std::tuple<double, std::int64_t, std::int64_t>> r;
    for (const E& e : v) r.emplace_back(e.start, e.key, e.hand);
    return r;
}

TEST(Literal, CleanUpMatchesTheDirectReading) {
    std::mt19937 rng(5);
    for (int round = 0; round < 60; ++round) {
        const std::vector<PerformedNote> in = random_notes(rng, 20 + round * 6);
        // Doubles are compared exactly, so both readings must take the same arithmetic.
        const CleanPerformance a = clean_performance(in);
        const CleanPerformance b = literal_cleanup(in);
        ASSERT_EQ(a.notes.size(), b.notes.size()) << round;
        for (std::size_t i = 0; i < a.notes.size(); ++i) {
            ASSERT_EQ(a.notes[i].start, b.notes[i].start) << round << " " << i;
            ASSERT_EQ(a.notes[i].end, b.notes[i].end) << round << " " << i;
            ASSERT_EQ(a.notes[i].key, b.notes[i].key) << round << " " << i;
            ASSERT_EQ(a.notes[i].hand, b.notes[i].hand) << round << " " << i;
        }
        ASSERT_EQ(rows(a.trills), rows(b.trills)) << round;
        ASSERT_EQ(rows(a.staccatos), rows(b.staccatos)) << round;
        ASSERT_EQ(a.graces.size(), b.graces.size()) << round;
        for (std::size_t i = 0; i < a.graces.size(); ++i) {
            ASSERT_EQ(a.graces[i].start, b.graces[i].start);
            ASSERT_EQ(a.graces[i].key, b.graces[i].key);
            ASSERT_EQ(a.graces[i].main_key, b.graces[i].main_key);
        }
        ASSERT_EQ(a.end, b.end);
    }
}

TEST(Literal, ClefsAndAccidentalsMatchTheDirectReading) {
    std::mt19937 rng(11);
    // Pitch class to letter index, with each black key on the lower letter; combined with octave
    // key / 12 - 1, key 60 gives step 28.
    const std::int64_t letter[12] = {0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 6, 6};
    for (int round = 0; round < 30; ++round) {
        const std::vector<PerformedNote> in = random_notes(rng, 40 + round * 10);
        // Fifths run from -7 to 7, with a second change at beat 16.
        const std::vector<KeyChangeRow> keys = {{0, round % 15 - 7, round % 2 == 0}, {16, 3 - round % 7, false}};
        // Three bars of 3/4 fill the 9 beats before the 4/4 change.
        const Score s = notes_to_score(in, {{0, 3, 4}, {9, 4, 4}}, keys);
        const CleanPerformance clean = clean_performance(in);

        for (std::int64_t staff = 0; staff < 2; ++staff) {
            auto scores = [&](std::size_t m) {
                double tr = 0, ba = 0, n = 0;
                for (const auto& note : clean.notes) {
                    if (note.hand != staff || note.start < s.measures[m].q - kEps ||
                        !(note.start < s.measures[m].q + s.measures[m].len - kEps))
                        continue;
                    const std::int64_t p = 7 * (note.key / 12 - 1) + letter[note.key % 12];
                    // Integer division on whole steps: step 28 costs (30 - 28) / 2 = 1 for treble
                    // and (28 - 26) / 2 = 1 for bass.
                    tr += p < 30 ? (30 - p) / 2 : p > 38 ? (p - 38) / 2 : 0;
                    ba += p < 18 ? (18 - p) / 2 : p > 26 ? (p - 26) / 2 : 0;
                    ++n;
                }
                return std::make_tuple(n > 0, n > 0 ? tr / n : 0.0, n > 0 ? ba / n : 0.0);
            };
            auto d = [&](std::size_t m, bool g) {
                auto [has, tr, ba] = scores(m);
                // Positive when the clef in force, treble if g, fits worse than the other.
                return g ? tr - ba : ba - tr;
            };
            std::vector<std::string> expected(s.measures.size());
            bool g = staff == 0;
            // Staff 0 starts in treble and staff 1 in bass; only the first measure with notes can
            // flip that, and its choice is written in measure 0.
            for (std::size_t m = 0; m < s.measures.size(); ++m) {
                if (std::get<0>(scores(m))) {
                    if (d(m, g) > 0.75) g = !g;
                    break;
                }
            }
            expected[0] = g ? "G" : "F";
            for (std::size_t m = 1; m < s.measures.size(); ++m) {
                if (!std::get<0>(scores(m))) continue;
                std::size_t next = m + 1;
                while (next < s.measures.size() && !std::get<0>(scores(next))) ++next;
                const double dc = d(m, g);
                // Later, the clef changes when the cost gap exceeds 2, or exceeds 0.75 and the
                // next measure with notes agrees or none follows; measures without notes expect no
                // clef.
                if (dc > 2.0 || (dc > 0.75 && (next == s.measures.size() || d(next, g) > 0.75))) {
                    g = !g;
                    expected[m] = g ? "G" : "F";
                }
            }
            for (std::size_t m = 0; m < s.measures.size(); ++m) {
                std::string got;
                for (const ScoreClef& c : s.measures[m].clefs)
                    if (c.staff == staff) got += c.sign;
                ASSERT_EQ(got, expected[m]) << round << " staff " << staff << " measure " << m;
            }
        }

        std::vector<std::size_t> order(s.notes.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Stable sort by measure, staff and start keeps chord notes in score order.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const ScoreNote &x = s.notes[a], &y = s.notes[b];
            if (x.measure != y.measure) return x.measure < y.measure;
            if (x.staff != y.staff) return x.staff < y.staff;
            return total_less(x.start, y.start);
        });
        std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>, std::int64_t> table;
        for (std::size_t i : order) {
            const ScoreNote& n = s.notes[i];
            if (n.key < 0) continue;
            const auto slot = std::make_tuple(n.measure, n.staff, n.step, n.octave);
            const auto it = table.find(slot);
            // The alteration in force on a staff line is the last one written in this measure and
            // staff, else the measure's key signature.
            const std::int64_t want =
                it != table.end() ? it->second
                                  : key_signature_alter(n.step, s.measures[static_cast<std::size_t>(n.measure)].fifths);
            const std::int64_t printed[] = {5, 2, 3, 1, 4};
            const std::int64_t expected =
                n.alter != want && !(n.flags & kNoteTieStop) ? printed[std::clamp<std::int64_t>(n.alter + 2, 0, 4)] : 0;
            ASSERT_EQ(n.accidental, expected) << round << " note " << i;
            // Every note, tie stops included, sets what is in force for later notes on the same
            // line.
            table[slot] = n.alter;
        }
    }
}

}  // namespace
}  // namespace tarsel
