// Clean-up of played notes: validation, the grid, end snapping, trills, grace notes
// and staccato runs.
#include "score/from_midi/performance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tarsel {
namespace {

constexpr double kStep = 1.0 / 192.0;

PerformedNote note(double start, double end, std::int64_t key, std::int64_t hand = 0) {
    return {start, end, key, hand};
}

// Thirty notes with written lengths far away keep snapping off whatever else is played.
std::vector<PerformedNote> with_steady_company(std::vector<PerformedNote> notes) {
    for (int i = 0; i < 30; ++i) notes.push_back(note(1000.0 + i, 1001.0 + i, 100, 1));
    return notes;
}

const PerformedNote* find_key(const CleanPerformance& p, std::int64_t key) {
    for (const PerformedNote& n : p.notes) {
        if (n.key == key) return &n;
    }
    return nullptr;
}

TEST(SnapNoteEnd, MovesUpToTheCoarsestNearGrid) {
    struct Case {
        double start, end, expected;
    };
    const Case cases[] = {
        {0.0, 0.97, 1.0},           // tolerance 0.097001: 4 and 2 too far, 1 near
        {0.0, 0.3, 0.3125},         // only 1/16 comes within 0.030001
        {0.0, 1.0, 1.0},            // already on a grid
        {2.0, 2.49, 2.5},           // half-quarter grid
        {0.0, 0.32, 1.0 / 3.0},     // tolerance 0.032001 reaches a triplet eighth
        {0.0, 0.05, 0.0625},        // the 1/48 floor of the tolerance reaches 1/16
        {0.0, 0.2, 5.0 / 24.0},     // coarser grids all farther than 0.020834
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(snap_note_end(c.start, c.end), c.expected) << c.start << ".." << c.end;
    }
    // Just past a grid line the end stays put rather than moving back onto it.
    EXPECT_GE(snap_note_end(0.0, 1.0000001), 1.0000001);
    EXPECT_TRUE(std::isinf(snap_note_end(0.0, INFINITY)));
}

TEST(CleanUp, SnappingIsOffWhenSeventyPercentFit) {
    struct Case {
        int fitting;        // notes one quarter long
        int dropped_fits;   // fitting notes that validation drops
        bool snapped;
    };
    const Case cases[] = {
        {7, 0, false},  // 70 is not below 70
        {6, 0, true},
        {6, 1, false},  // a dropped note still counts as fitting
    };
    for (const Case& c : cases) {
        std::vector<PerformedNote> in;
        for (int i = 0; i < c.fitting; ++i) in.push_back(note(i, i + 1, 60));
        for (int i = 0; i < c.dropped_fits; ++i) in.push_back(note(-5.0, -4.0, 61));
        while (in.size() < 10) in.push_back(note(20.0 + in.size(), 20.97 + in.size(), 72));
        const CleanPerformance p = clean_performance(in);
        const PerformedNote* probe = find_key(p, 72);
        ASSERT_NE(probe, nullptr);
        const double length = probe->end - probe->start;
        if (c.snapped) {
            EXPECT_DOUBLE_EQ(length, 1.0) << c.fitting;
        } else {
            EXPECT_DOUBLE_EQ(length, 186.0 / 192.0) << c.fitting;
        }
    }
}

TEST(CleanUp, ValidatesAndQuantisesEachNote) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const CleanPerformance p = clean_performance(with_steady_company({
        note(-0.0000005, 1.0, 60),  // rounds onto 0
        note(-0.00001, 1.0, 61),    // dropped
        note(2.0, 2.0, 62),         // empty: dropped
        note(nan, 3.0, 63),
        note(3.0, nan, 64),
        note(5.0, 4.0, 65),          // ends before it starts
        note(1.0, 1.001, 66),        // one grid step long
        note(4.0, 5.0, 130, 2),      // key and hand clamped
        note(6.0, 7.0, -3, -1),
        note(8.004, 9.0, 67),        // start rounds to 8 + 1/192
    }));
    EXPECT_EQ(p.notes.size(), 30u + 5u);
    const PerformedNote* a = find_key(p, 60);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->start, 0.0);
    EXPECT_FALSE(std::signbit(a->start));
    for (std::int64_t dropped : {61, 62, 63, 64, 65}) EXPECT_EQ(find_key(p, dropped), nullptr) << dropped;
    const PerformedNote* brief = find_key(p, 66);
    ASSERT_NE(brief, nullptr);
    EXPECT_NEAR(brief->end - brief->start, kStep, 1e-12);
    const PerformedNote* high = find_key(p, 127);
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(high->hand, 1);
    const PerformedNote* low = find_key(p, 0);
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low->hand, 0);
    const PerformedNote* late = find_key(p, 67);
    ASSERT_NE(late, nullptr);
    EXPECT_DOUBLE_EQ(late->start, 8.0 + kStep);
    EXPECT_DOUBLE_EQ(p.end, 1029.0 + 1.0);
}

TEST(CleanUp, SortsByStartThenKey) {
    const CleanPerformance p =
        clean_performance(with_steady_company({note(1, 2, 64), note(0, 1, 67), note(1, 2, 60), note(0, 1, 62)}));
    ASSERT_GE(p.notes.size(), 4u);
    EXPECT_EQ(p.notes[0].key, 62);
    EXPECT_EQ(p.notes[1].key, 67);
    EXPECT_EQ(p.notes[2].key, 60);
    EXPECT_EQ(p.notes[3].key, 64);
}

// Alternating C and D, each note as long as the gap.
std::vector<PerformedNote> alternation(int members, double gap, double first_length = -1.0) {
    std::vector<PerformedNote> v;
    for (int i = 0; i < members; ++i) {
        const double length = i == 1 && first_length > 0 ? first_length : gap;
        v.push_back(note(i * gap, i * gap + length, i % 2 == 0 ? 60 : 62));
    }
    return v;
}

TEST(CleanUp, TrillsNeedEnoughQuickMembers) {
    struct Case {
        const char* name;
        std::vector<PerformedNote> notes;
        bool trill;
    };
    const Case cases[] = {
        {"four 32nds", alternation(4, 0.125), true},
        {"three 32nds", alternation(3, 0.125), false},
        {"four 16ths", alternation(4, 0.25), false},
        {"eight 16ths", alternation(8, 0.25), true},
        {"long second note", alternation(4, 0.125, 0.35), false},
    };
    for (const Case& c : cases) {
        const CleanPerformance p = clean_performance(with_steady_company(c.notes));
        if (!c.trill) {
            EXPECT_TRUE(p.trills.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(p.trills.size(), 1u) << c.name;
        EXPECT_EQ(p.trills[0].start, 0.0);
        EXPECT_EQ(p.trills[0].key, 60);
        ASSERT_NE(find_key(p, 60), nullptr);
        EXPECT_EQ(find_key(p, 62), nullptr) << c.name;
        EXPECT_DOUBLE_EQ(find_key(p, 60)->end, c.notes.back().end) << c.name;
    }
}

TEST(CleanUp, TrillStaysInItsHand) {
    std::vector<PerformedNote> v = alternation(4, 0.125);
    v[1].hand = 1;  // the D of the other hand does not continue the chain
    const CleanPerformance p = clean_performance(with_steady_company(v));
    EXPECT_TRUE(p.trills.empty());
}

TEST(CleanUp, ShortNoteOnTheGridBeforeAnOffGridNoteIsAGraceNote) {
    // The grace note starts on beat 2; the main note a little after it, off the grid.
    const CleanPerformance p = clean_performance(with_steady_company({
        note(0.0, 1.0, 60), note(1.0, 1.1, 66), note(1.1, 2.0, 67), note(2.0, 3.0, 64)}));
    ASSERT_EQ(p.graces.size(), 1u);
    EXPECT_EQ(p.graces[0].start, 1.0);
    EXPECT_EQ(p.graces[0].key, 66);
    EXPECT_EQ(p.graces[0].main_key, 67);
    EXPECT_EQ(find_key(p, 66), nullptr);
    ASSERT_NE(find_key(p, 67), nullptr);
    EXPECT_EQ(find_key(p, 67)->start, 1.0);
    EXPECT_EQ(find_key(p, 67)->end, 2.0);

    // Both on the grid: an ordinary short note.
    const CleanPerformance q = clean_performance(with_steady_company({
        note(1.0, 1.1, 66), note(1.125, 2.0, 67)}));
    EXPECT_TRUE(q.graces.empty());
    ASSERT_NE(find_key(q, 66), nullptr);
    EXPECT_EQ(find_key(q, 67)->start, 1.125);
}

TEST(CleanUp, StaccatoRunsAreWrittenToTheNextOnset) {
    struct Case {
        const char* name;
        std::vector<PerformedNote> notes;
        std::vector<double> staccato_starts;
    };
    auto detached = [](std::initializer_list<double> onsets) {
        std::vector<PerformedNote> v;
        for (double s : onsets) v.push_back(note(s, s + 0.1875, 60));
        return v;
    };
    std::vector<PerformedNote> held = detached({1.0, 1.5, 2.0, 2.5});
    held.push_back(note(0.0, 1.75, 48));  // held across 1.0 and 1.5
    std::vector<PerformedNote> released = detached({1.0, 1.5, 2.0, 2.5});
    released.push_back(note(0.0, 0.5, 48));  // gone before 1.0; its own onset qualifies
    std::vector<PerformedNote> other_hand = held;
    other_hand.back().hand = 1;
    const Case cases[] = {
        {"four even notes", detached({0.0, 0.5, 1.0, 1.5}), {0.0, 0.5, 1.0}},
        {"two candidates only", detached({0.0, 0.5, 1.0}), {}},
        {"held note of the same hand", held, {}},
        {"held note of the other hand", other_hand, {1.0, 1.5, 2.0}},
        {"released note", released, {0.0, 1.0, 1.5, 2.0}},
    };
    for (const Case& c : cases) {
        const CleanPerformance p = clean_performance(with_steady_company(c.notes));
        std::vector<double> starts;
        for (const StaccatoEntry& s : p.staccatos) starts.push_back(s.start);
        EXPECT_EQ(starts, c.staccato_starts) << c.name;
    }
    // The marked notes reach the next onset; the last keeps its length.
    const CleanPerformance p = clean_performance(with_steady_company(detached({0.0, 0.5, 1.0, 1.5})));
    std::vector<double> ends;
    for (const PerformedNote& n : p.notes) {
        if (n.key == 60) ends.push_back(n.end);
    }
    EXPECT_EQ(ends, (std::vector<double>{0.5, 1.0, 1.5, 1.6875}));
}

TEST(CleanUp, FindNoteAtStopsPastTheOnset) {
    const std::vector<PerformedNote> notes = {note(0, 1, 60), note(1, 2, 62), note(1, 2, 65), note(2, 3, 67)};
    const std::vector<std::size_t> order = {0, 1, 2, 3};
    EXPECT_EQ(find_note_at(notes, order, 0, 1.0), 1u);
    EXPECT_EQ(find_note_at(notes, order, 2, 1.0000005), 2u);
    EXPECT_EQ(find_note_at(notes, order, 3, 1.0), 4u);
    EXPECT_EQ(find_note_at(notes, order, 0, 0.5), 4u);
}

}  // namespace
}  // namespace tarsel
