// Whatever is played, the score must add up: measures follow each other, every voice
// fills its measure exactly, and every tie lands on a note of the same key.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "score/from_midi/notes_to_score.h"

namespace tarsel {
namespace {

struct Played {
    std::vector<PerformedNote> notes;
    std::vector<TimeChangeRow> times;
    std::vector<KeyChangeRow> keys;
};

// Two hands of runs, chords and held notes with human timing, in changing metres.
Played random_performance(std::mt19937& rng, int count, bool human) {
    Played p;
    std::uniform_int_distribution<int> coin(0, 9);
    std::uniform_real_distribution<double> jitter(-0.04, 0.04);
    const double values[] = {0.25, 0.5, 1.0 / 3, 0.75, 1.0, 1.5, 2.0, 0.125, 3.0};
    const TimeChangeRow metres[] = {{0, 4, 4}, {0, 3, 4}, {0, 6, 8}, {0, 2, 4}, {0, 12, 8}, {0, 5, 4}};
    double at[2] = {0.0, 0.0};
    for (int i = 0; i < count; ++i) {
        const int hand = coin(rng) < 6 ? 0 : 1;
        const double length = values[static_cast<std::size_t>(coin(rng)) % 9];
        const std::int64_t key = hand == 0 ? 60 + coin(rng) * 3 - 3 : 36 + coin(rng) * 2;
        double start = at[hand];
        double end = start + length * (coin(rng) < 2 ? 2.5 : 1.0);
        if (human) {
            start = std::max(0.0, start + jitter(rng));
            end += jitter(rng);
        }
        p.notes.push_back({start, end, key, hand});
        if (coin(rng) < 3) p.notes.push_back({start, end, key + 4, hand});  // a chord
        if (coin(rng) < 8) at[hand] += length;
    }
    for (int i = 0; i < 4; ++i) {
        TimeChangeRow t = metres[static_cast<std::size_t>(coin(rng)) % 6];
        t.beat = 4.0 * coin(rng) * (i + 1);
        p.times.push_back(t);
        p.keys.push_back({4.0 * coin(rng) * (i + 1), coin(rng) - 5, coin(rng) < 3});
    }
    return p;
}

void check_score(const Score& s) {
    ASSERT_EQ(s.staves, 2);
    ASSERT_FALSE(s.measures.empty());
    for (std::size_t i = 1; i < s.measures.size(); ++i)
        ASSERT_EQ(s.measures[i].q, s.measures[i - 1].q + s.measures[i - 1].len) << i;

    // (measure, staff, voice) -> next expected start, notes in score order.
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, double> next;
    std::map<std::tuple<std::int64_t, std::int64_t, double>, int> open_ties;  // staff, key, end
    for (const ScoreNote& n : s.notes) {
        ASSERT_GE(n.measure, 0);
        ASSERT_LT(n.measure, static_cast<std::int64_t>(s.measures.size()));
        const ScoreMeasure& m = s.measures[static_cast<std::size_t>(n.measure)];
        ASSERT_GE(n.type, -1);
        ASSERT_LE(n.type, 7);
        ASSERT_GE(n.dots, 0);
        ASSERT_LE(n.dots, 2);
        const std::int64_t first_voice = n.staff * 4 + 1;
        ASSERT_TRUE(n.voice == first_voice || n.voice == first_voice + 1) << n.voice;
        if (n.flags & (kNoteGrace | kNoteChord)) continue;
        const auto slot = std::make_tuple(n.measure, n.staff, n.voice);
        const double expected = next.count(slot) ? next[slot] : m.q;
        ASSERT_NEAR(n.start, expected, 1e-6) << "measure " << n.measure << " voice " << n.voice;
        next[slot] = n.start + n.duration;
    }
    for (const auto& [slot, end] : next) {
        const ScoreMeasure& m = s.measures[static_cast<std::size_t>(std::get<0>(slot))];
        ASSERT_NEAR(end, m.q + m.len, 1e-6) << "measure " << std::get<0>(slot);
    }

    // Ties: each tie start is answered by a tie stop of the same key where it ends.
    std::vector<std::tuple<std::int64_t, std::int64_t, double>> starts, stops;
    for (const ScoreNote& n : s.notes) {
        if (n.flags & kNoteTieStart) starts.emplace_back(n.staff, n.key, std::round((n.start + n.duration) * 1e5));
        if (n.flags & kNoteTieStop) stops.emplace_back(n.staff, n.key, std::round(n.start * 1e5));
    }
    std::sort(starts.begin(), starts.end());
    std::sort(stops.begin(), stops.end());
    ASSERT_EQ(starts, stops);
}

TEST(ScoreInvariants, RandomPerformancesAddUp) {
    std::mt19937 rng(20261213);
    for (int round = 0; round < 40; ++round) {
        const Played p = random_performance(rng, 60 + round * 5, round % 2 == 1);
        SCOPED_TRACE(round);
        const Score s = notes_to_score(p.notes, p.times, p.keys);
        check_score(s);
        if (HasFatalFailure()) return;
        // The same input always gives the same score.
        const Score again = notes_to_score(p.notes, p.times, p.keys);
        ASSERT_EQ(again.notes.size(), s.notes.size());
        for (std::size_t i = 0; i < s.notes.size(); ++i) {
            ASSERT_EQ(again.notes[i].start, s.notes[i].start);
            ASSERT_EQ(again.notes[i].key, s.notes[i].key);
            ASSERT_EQ(again.notes[i].flags, s.notes[i].flags);
        }
    }
}

}  // namespace
}  // namespace tarsel
