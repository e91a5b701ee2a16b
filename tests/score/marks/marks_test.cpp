#include "score/marks/marks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tarsel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ScoreMeasure measure(double q, double len, std::int64_t beats = 4, std::int64_t beat_type = 4) {
    ScoreMeasure m;
    m.q = q;
    m.len = len;
    m.beats = beats;
    m.beat_type = beat_type;
    return m;
}

std::vector<ScoreMeasure> bars(std::size_t count, double len = 4.0) {
    std::vector<ScoreMeasure> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(measure(static_cast<double>(i) * len, len));
    return out;
}

// One line per mark: "time kind text [end] [value/unit]", compact enough to compare whole lists.
std::string describe(const std::vector<ScoreMark>& marks) {
    std::ostringstream out;
    for (const ScoreMark& m : marks) {
        out << m.time << ' ' << static_cast<int>(m.kind);
        if (!m.text.empty()) out << ' ' << m.text;
        if (m.kind == MarkKind::crescendo || m.kind == MarkKind::diminuendo) out << " ->" << m.end;
        if (m.kind == MarkKind::tempo) out << " =" << m.value << '/' << m.unit << (m.above ? "" : " below");
        out << " s" << m.staff << ';';
    }
    return out.str();
}

TEST(NearestDynamic, PicksClosestLevelAndSofterOnTie) {
    const struct {
        double level;
        std::size_t index;
    } cases[] = {
        {56.5, 2},  // 7.5 from both "p" and "mp"
        {72.0, 3},  // 8 from both "mp" and "mf"
        {24.0, 0}, {0.0, 0}, {90.0, 5}, {200.0, 7}, {kNaN, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_dynamic(c.level), c.index) << c.level;
}

// Each entry of `levels` is the velocity of one note at the start of its own 4-beat measure.
std::string dynamics_for(const std::vector<std::int64_t>& levels) {
    std::vector<NoteVelocity> v;
    for (std::size_t i = 0; i < levels.size(); ++i) v.push_back({4.0 * static_cast<double>(i), levels[i]});
    return describe(marks_from_performance(v, {}, {}, bars(levels.size())));
}

TEST(MarksFromPerformance, DynamicsAndHairpinsPerMeasure) {
    const struct {
        std::vector<std::int64_t> levels;
        const char* marks;
    } cases[] = {
        // a steady rise: one crescendo, a level at each end, nothing inside
        {{50, 55, 60, 65, 70}, "0 0 p s0;0 1 ->16 s0;16 0 mp s0;"},
        {{100, 90, 80, 70}, "0 0 f s0;0 2 ->12 s0;12 0 mp s0;"},
        // a one-level change that the next measure takes back is not written
        {{80, 90, 80}, "0 0 mf s0;"},
        // a one-level change confirmed by the next measure is
        {{80, 100, 100}, "0 0 mf s0;4 0 f s0;"},
        // two levels at once, and any change in the last measure
        {{40, 80}, "0 0 pp s0;4 0 mf s0;"},
        {{80, 80, 90}, "0 0 mf s0;8 0 f s0;"},
        // a rise of less than 12 over the run gives no hairpin
        {{60, 63, 66, 69}, "0 0 mp s0;"},
        // all within 5 of each other: no dynamics at all
        {{60, 62, 64, 65}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dynamics_for(c.levels), c.marks);
}

TEST(MarksFromPerformance, MeasureLevelIsMeanOfItsNotesAtTheirEarliestStart) {
    // Measure 0: 40 and 60 (mean 50, "p") from beat 1; measure 1 empty; measure 2: 100 ("f").
    // A note 1e-6 before a barline already belongs to the next measure.
    const std::vector<NoteVelocity> v{{2.0, 60}, {1.0, 40}, {8.0 - 1e-6, 100}};
    EXPECT_EQ(describe(marks_from_performance(v, {}, {}, bars(3))), "1 0 p s0;8 0 f s0;");
    EXPECT_TRUE(marks_from_performance(v, {{1.0, 2.0}}, {0.0, 1.0}, {}).empty());
}

TEST(MarksFromPerformance, PedalMarks) {
    const struct {
        std::vector<PedalRow> presses;
        const char* marks;
    } cases[] = {
        {{{1.0, 2.0}, {2.1, 3.0}}, "1 5 s1;2.1 7 s1;3 6 s1;"},
        {{{2.1, 3.0}, {1.0, 2.0}}, "1 5 s1;2.1 7 s1;3 6 s1;"},  // sorted by down
        {{{1.0, 2.0}, {2.3, 3.0}}, "1 5 s1;2 6 s1;2.3 5 s1;3 6 s1;"},
        {{{2.0, 2.0}}, ""},
        {{{kNaN, 2.0}, {1.0, kNaN}}, ""},
        {{{-0.5, 1.0}}, "0 5 s1;1 6 s1;"},
        // wholly before beat 0: no up mark ahead of its down mark
        {{{-2.0, -1.0}, {-1.0, 0.0}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(marks_from_performance({}, c.presses, {}, bars(1))), c.marks);
    }
}

TEST(MeasureTempos, BeatUnitFollowsTimeSignature) {
    const std::vector<double> half_second_beats{0.0, 0.5, 1.0, 1.5, 2.0};
    const struct {
        ScoreMeasure m;
        const char* marks;
    } cases[] = {
        {measure(0, 4, 4, 4), "0 4 =120/1 s0;"},
        {measure(0, 3, 6, 8), "0 4 =80/1.5 s0;"},
        {measure(0, 2, 2, 2), "0 4 =60/2 s0;"},
        {measure(0, 1.5, 3, 8), "0 4 =80/1.5 s0;"},
        {measure(0, 1, 2, 8), "0 4 =240/0.5 s0;"},
        {measure(0, 1, 4, 16), "0 4 =240/0.5 s0;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(marks_from_performance({}, {}, half_second_beats, {c.m})), c.marks);
    }
    // The measure runs past the map's last beat: its tempo is taken up to that beat.
    const auto tempos = measure_tempos(bars(2), {0.0, 0.5, 1.0, 1.5, 2.0, 2.5});
    ASSERT_EQ(tempos.size(), 2u);
    EXPECT_DOUBLE_EQ(tempos[1].tempo, 120.0);
    EXPECT_TRUE(measure_tempos(bars(2), {0.0}).empty());
    EXPECT_TRUE(measure_tempos(bars(1), {1.0, 1.0}).empty());  // no time between beats
}

// One-beat measures played at the given tempos.
std::string tempo_marks(const std::vector<double>& tempos) {
    std::vector<double> map{0.0};
    for (double t : tempos) map.push_back(map.back() + 60.0 / t);
    return describe(marks_from_performance({}, {}, map, bars(tempos.size(), 1.0)));
}

TEST(MarksFromPerformance, TempoChangesNeedSizeOrConfirmation) {
    const struct {
        std::vector<double> tempos;
        const char* marks;
    } cases[] = {
        {{100, 110, 100}, "0 4 =100/1 s0;"},
        {{100, 110, 111}, "0 4 =100/1 s0;1 4 =110/1 s0;"},  // third compared with 110
        {{100, 130, 100}, "0 4 =100/1 s0;1 4 =130/1 s0;2 4 =100/1 s0;"},
        {{100, 105, 95}, "0 4 =100/1 s0;"},
        {{100, 91, 90}, "0 4 =100/1 s0;1 4 =91/1 s0;"},
    };
    for (const auto& c : cases) EXPECT_EQ(tempo_marks(c.tempos), c.marks);
}

TEST(MarksFromPerformance, SortedByTimeThenKind) {
    const std::vector<NoteVelocity> v{{0.0, 40}, {4.0, 100}};
    const auto marks = marks_from_performance(v, {{0.0, 4.0}}, {0.0, 0.5, 1.0}, bars(2));
    EXPECT_EQ(describe(marks), "0 0 pp s0;0 4 =120/1 s0;0 5 s1;4 0 f s0;4 6 s1;");
}

ScoreNote score_note(double start, std::int64_t key, std::int64_t staff, std::int64_t flags = 0) {
    ScoreNote n;
    n.start = start;
    n.key = key;
    n.staff = staff;
    n.flags = flags;
    return n;
}

TEST(MarkAccents, LoudNoteAmongQuieterNeighbours) {
    // Neighbours of mean 65 on the same hand within 2 beats.
    const std::vector<PlayedNote> around{{-1.0, 60, 0, 60}, {-0.5, 62, 0, 70}, {1.5, 64, 0, 65}};
    const struct {
        const char* name;
        std::vector<PlayedNote> extra;
        ScoreNote target;
        bool accent;
    } cases[] = {
        {"loud", {{0.0, 67, 0, 90}}, score_note(0.01, 67, 0), true},
        {"not loud enough", {{0.0, 67, 0, 84}}, score_note(0.0, 67, 0), false},
        {"tie stop", {{0.0, 67, 0, 90}}, score_note(0.0, 67, 0, kNoteTieStop), false},
        {"grace", {{0.0, 67, 0, 90}}, score_note(0.0, 67, 0, kNoteGrace), false},
        {"other staff", {{0.0, 67, 0, 90}}, score_note(0.0, 67, 1), false},
        {"other key", {{0.0, 67, 0, 90}}, score_note(0.0, 68, 0), false},
        {"too far", {{0.0, 67, 0, 90}}, score_note(0.02, 67, 0), false},
        // struck with the note, or on the other hand: not neighbours, so the mean stays 65
        {"chord mate", {{0.0, 67, 0, 90}, {0.02, 40, 0, 127}, {0.5, 40, 1, 127}}, score_note(0.0, 67, 0), true},
    };
    for (const auto& c : cases) {
        std::vector<PlayedNote> played = around;
        played.insert(played.end(), c.extra.begin(), c.extra.end());
        std::vector<ScoreNote> notes{c.target, score_note(-1.0, 60, 0)};
        mark_accents(notes, played);
        EXPECT_EQ((notes[0].flags & kNoteAccent) != 0, c.accent) << c.name;
        EXPECT_EQ(notes[1].flags & kNoteAccent, 0) << c.name;
    }
}

TEST(MarkAccents, NeedsThreeNeighboursAndSpread) {
    std::vector<ScoreNote> notes{score_note(0.0, 67, 0)};
    // Two neighbours only (the third is 2.5 beats away).
    mark_accents(notes, {{-1.0, 60, 0, 60}, {1.0, 60, 0, 60}, {2.5, 60, 0, 60}, {0.0, 67, 0, 100}});
    EXPECT_EQ(notes[0].flags & kNoteAccent, 0);
    mark_accents(notes, {});
    EXPECT_EQ(notes[0].flags & kNoteAccent, 0);
    // Extreme velocities must not overflow the spread check.
    const auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    mark_accents(notes, {{-1.0, 60, 0, lo}, {-0.5, 60, 0, lo}, {1.0, 60, 0, lo}, {0.0, 67, 0, hi}, {kNaN, 67, 0, hi}});
    EXPECT_NE(notes[0].flags & kNoteAccent, 0);
}

}  // namespace
}  // namespace tarsel
