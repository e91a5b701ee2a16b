// notes_to_score on musical cases, read back as compact text (score_text.h).
#include "score/from_midi/notes_to_score.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "score/from_midi/score_text.h"
#include "score/score_dictionary.h"

namespace tarsel {
namespace {

using test::measure_text;

PerformedNote note(double start, double end, std::int64_t key, std::int64_t hand = 0) {
    return {start, end, key, hand};
}

std::string clefs_text(const ScoreMeasure& m) {
    std::string s;
    for (const ScoreClef& c : m.clefs) s += (s.empty() ? "" : " ") + std::to_string(c.staff) + c.sign;
    return s;
}

TEST(NotesToScore, NothingPlayedGivesTwoEmptyStaves) {
    for (const auto& notes : {std::vector<PerformedNote>{}, std::vector<PerformedNote>{note(2, 1, 60)}}) {
        const Score s = notes_to_score(notes, {{0, 3, 4}}, {{0, 2, false}});
        EXPECT_EQ(s.staves, 2);
        EXPECT_TRUE(s.measures.empty());
        EXPECT_TRUE(s.notes.empty());
        const ValueDict d = score_to_dictionary(s);
        ASSERT_NE(d.find("measures"), nullptr);
        EXPECT_TRUE(std::get<ValueArray>(d.find("measures")->v).empty());
    }
}

TEST(NotesToScore, NoteAcrossTheBarlineIsTied) {
    const Score s = notes_to_score({note(3.5, 4.5, 67)}, {}, {});
    ASSERT_EQ(s.measures.size(), 2u);
    EXPECT_EQ(measure_text(s, 0, 0), "r:2.. G4:8~");
    EXPECT_EQ(measure_text(s, 0, 1), "~G4:8 r:8 r:4 r:2");
    EXPECT_EQ(measure_text(s, 1, 0), "R");
    EXPECT_EQ(measure_text(s, 1, 1), "R");
    for (const ScoreNote& n : s.notes) {
        if (n.staff == 1) {
            EXPECT_EQ(n.voice, 5);
            EXPECT_EQ(n.duration, 4.0);
        }
    }
}

TEST(NotesToScore, TripletEighthsShareOneBeam) {
    const Score s = notes_to_score(
        {note(0, 1.0 / 3, 60), note(1.0 / 3, 2.0 / 3, 62), note(2.0 / 3, 1, 64), note(1, 2, 65), note(2, 4, 67)},
        {}, {});
    EXPECT_EQ(measure_text(s, 0, 0), "C4:8t D4:8t E4:8t F4:4 G4:2");
    std::vector<std::int64_t> beams;
    for (int i = 0; i < 3; ++i) {
        const ScoreNote& n = s.notes[static_cast<std::size_t>(i)];
        EXPECT_EQ(n.tuplet_actual, 3);
        EXPECT_EQ(n.tuplet_normal, 2);
        EXPECT_NEAR(n.duration, 1.0 / 3, 1e-12);
        beams.push_back(n.beam1);
    }
    EXPECT_EQ(beams, (std::vector<std::int64_t>{1, 2, 3}));
    // A beat split at a half or a quarter is no triplet beat.
    const Score t = notes_to_score({note(0, 0.25, 60), note(0.25, 0.5, 62), note(0.5, 1, 64)}, {}, {});
    EXPECT_EQ(measure_text(t, 0, 0), "C4:16 D4:16 E4:8 r:4 r:2");
}

TEST(NotesToScore, BeamsFollowTheBeat) {
    struct Case {
        const char* name;
        std::vector<PerformedNote> notes;
        std::vector<TimeChangeRow> times;
        std::vector<std::int64_t> beam1, beam2;
    };
    const Case cases[] = {
        {"two eighths", {note(0, 0.5, 72), note(0.5, 1, 74)}, {}, {1, 3}, {0, 0}},
        {"eighth and two sixteenths",
         {note(0, 0.5, 72), note(0.5, 0.75, 74), note(0.75, 1, 76)}, {}, {1, 2, 3}, {0, 1, 3}},
        {"sixteenth, dotted eighth", {note(0, 0.25, 72), note(0.25, 1, 74)}, {}, {1, 3}, {4, 0}},
        {"dotted eighth, sixteenth", {note(0, 0.75, 72), note(0.75, 1, 74)}, {}, {1, 3}, {0, 5}},
        {"eighths across two beats", {note(0.5, 1, 72), note(1, 1.5, 74)}, {}, {0, 0}, {0, 0}},
        {"rest between eighths in 6/8", {note(0, 0.5, 72), note(1, 1.5, 74)}, {{0, 6, 8}}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        const Score s = notes_to_score(c.notes, c.times, {});
        std::vector<std::int64_t> b1, b2;
        for (const ScoreNote& n : s.notes) {
            if (n.key >= 0) {
                b1.push_back(n.beam1);
                b2.push_back(n.beam2);
            }
        }
        EXPECT_EQ(b1, c.beam1) << c.name;
        EXPECT_EQ(b2, c.beam2) << c.name;
    }
}

TEST(NotesToScore, ChromaticNotesAreSpelledByTheirDirection) {
    struct Case {
        const char* name;
        std::vector<PerformedNote> notes;
        std::string text;
    };
    const Case cases[] = {
        {"rising to D", {note(0, 1, 61), note(1, 2, 62)}, "C#4:4{1} D4:4 r:2"},
        {"falling to C", {note(0, 1, 61), note(1, 2, 60)}, "Db4:4{2} C4:4 r:2"},
        {"alone", {note(0, 1, 61)}, "Db4:4{2} r:4 r:2"},
        {"coming up from C", {note(0, 1, 60), note(1, 2, 61)}, "C4:4 C#4:4{1} r:2"},
        {"coming down from D", {note(0, 1, 62), note(1, 2, 61)}, "D4:4 Db4:4{2} r:2"},
        {"in a chord", {note(0, 1, 61), note(0, 1, 65), note(1, 2, 62)}, "Db4:4{2}+F4 D4:4{3} r:2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(measure_text(notes_to_score(c.notes, {}, {}), 0, 0), c.text) << c.name;
    }
}

TEST(NotesToScore, AccidentalsLastToTheBarline) {
    // G major: F sharp is in the signature, F natural is not.
    const Score g = notes_to_score(
        {note(0, 1, 66), note(1, 2, 65), note(2, 3, 66), note(3, 4, 77), note(4, 8, 66)}, {},
        {{0, 1, false}});
    EXPECT_EQ(measure_text(g, 0, 0), "F#4:4 F4:4{3} F#4:4{1} F5:4{3}");
    EXPECT_EQ(measure_text(g, 0, 1), "F#4:1");
    EXPECT_TRUE(g.measures[0].key_shown);
    EXPECT_FALSE(g.measures[1].key_shown);

    // Seven sharps are written as D flat major: key 61 is D flat against the D sharp.
    const Score seven = notes_to_score({note(0, 4, 61)}, {}, {{0, 7, false}});
    EXPECT_EQ(measure_text(seven, 0, 0), "Db4:1{2}");

    // A tied note shows no accidental in its new measure, yet the D after it needs one.
    const Score tied = notes_to_score({note(3, 4.5, 61), note(5, 6, 62), note(5, 6, 66)}, {}, {});
    EXPECT_EQ(measure_text(tied, 0, 0), "r:2. Db4:4~{2}");
    EXPECT_EQ(measure_text(tied, 0, 1), "~Db4:8 r:8 D4:4{3}+F#4{1} r:2");
}

TEST(NotesToScore, MinorKeysSpellFromTheirTonic) {
    // E flat minor (six sharps given): key 63 is E flat; B flat minor (five flats): A is A natural.
    const Score eb = notes_to_score({note(0, 4, 63)}, {}, {{0, 6, true}});
    EXPECT_EQ(measure_text(eb, 0, 0), "Eb4:1{2}");
    const Score bb = notes_to_score({note(0, 4, 69)}, {}, {{0, -5, true}});
    EXPECT_EQ(measure_text(bb, 0, 0), "A4:1{3}");
}

TEST(NotesToScore, ValuesRespectTheMiddleOfTheBar) {
    struct Case {
        const char* name;
        std::vector<PerformedNote> notes;
        std::vector<TimeChangeRow> times;
        std::string text;
    };
    const Case cases[] = {
        {"from beat 2 to the bar end", {note(1, 4, 72)}, {}, "r:4 C5:4~ ~C5:2"},
        {"from beat 3", {note(2, 4, 72)}, {}, "r:2 C5:2"},
        {"whole bar", {note(0, 4, 72)}, {}, "C5:1"},
        {"3/4 from beat 2", {note(1, 3, 72)}, {{0, 3, 4}}, "r:4 C5:2"},
        {"6/8 dotted quarters", {note(0, 1.5, 72), note(1.5, 3, 74)}, {{0, 6, 8}}, "C5:4. D5:4."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(measure_text(notes_to_score(c.notes, c.times, {}), 0, 0), c.text) << c.name;
    }
}

TEST(NotesToScore, PickupMeasureIsNumberedZero) {
    const Score s = notes_to_score({note(0, 1, 67), note(1, 5, 72)}, {{0, 3, 4}, {1, 4, 4}}, {});
    ASSERT_EQ(s.measures.size(), 2u);
    EXPECT_EQ(s.measures[0].number, "0");
    EXPECT_EQ(s.measures[0].len, 1.0);
    EXPECT_EQ(s.measures[0].beats, 4);
    EXPECT_TRUE(s.measures[0].time_shown);
    EXPECT_EQ(s.measures[1].number, "1");
    EXPECT_EQ(s.measures[1].q, 1.0);
    EXPECT_FALSE(s.measures[1].time_shown);
    EXPECT_EQ(measure_text(s, 0, 0), "G4:4");
    EXPECT_EQ(measure_text(s, 0, 1), "C5:1");

    // A short first bar in the same time is no pickup.
    const Score same = notes_to_score({note(0, 6, 72)}, {{0, 4, 4}, {2, 4, 4}}, {});
    ASSERT_EQ(same.measures.size(), 2u);
    EXPECT_EQ(same.measures[0].number, "1");
    EXPECT_EQ(same.measures[0].len, 2.0);
    EXPECT_EQ(measure_text(same, 0, 0), "C5:2~");
}

TEST(NotesToScore, TimeChangesStartNewMeasures) {
    const Score s = notes_to_score({note(0, 10, 60, 1)}, {{4, 3, 4}, {0.0000001, 2, 4}, {7, 100, 0}}, {});
    // 0.0000001 rounds to 0 and replaces the default 4/4; 100/0 is clamped to 64/1.
    ASSERT_EQ(s.measures.size(), 4u);
    struct Expect {
        double q, len;
        std::int64_t beats, beat_type;
        bool shown;
    };
    const Expect expect[] = {{0, 2, 2, 4, true}, {2, 2, 2, 4, false}, {4, 3, 3, 4, true}, {7, 256, 64, 1, true}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s.measures[i].q, expect[i].q) << i;
        EXPECT_EQ(s.measures[i].len, expect[i].len) << i;
        EXPECT_EQ(s.measures[i].beats, expect[i].beats) << i;
        EXPECT_EQ(s.measures[i].beat_type, expect[i].beat_type) << i;
        EXPECT_EQ(s.measures[i].time_shown, expect[i].shown) << i;
        EXPECT_EQ(s.measures[i].written, static_cast<std::int64_t>(i));
    }
}

TEST(NotesToScore, KeyChangesAreClampedAndShownWhenTheyChange) {
    const Score s = notes_to_score({note(0, 16, 60, 1)},
                                   {}, {{8, 9, false}, {0, 0, true}, {4, 0, false}, {12, 7, true}});
    ASSERT_EQ(s.measures.size(), 4u);
    EXPECT_EQ(s.measures[0].fifths, 0);
    EXPECT_TRUE(s.measures[0].minor);
    EXPECT_FALSE(s.measures[0].key_shown);  // no sharps or flats to show
    EXPECT_FALSE(s.measures[1].minor);
    EXPECT_FALSE(s.measures[1].key_shown);  // a change of mode alone is not shown
    EXPECT_EQ(s.measures[2].fifths, 7);     // 9 sharps clamp to 7
    EXPECT_TRUE(s.measures[2].key_shown);
    EXPECT_FALSE(s.measures[3].key_shown);
}

TEST(NotesToScore, ClefsFollowTheRange) {
    // Staff 0 opens in bass clef for a low first bar; staff 1 keeps its bass clef.
    const Score low = notes_to_score({note(0, 4, 48)}, {}, {});
    EXPECT_EQ(clefs_text(low.measures[0]), "0F 1F");

    struct Case {
        const char* name;
        std::vector<std::vector<std::int64_t>> bars;  // keys of staff 0, one quarter each
        std::vector<std::string> clefs;
    };
    // B3 needs one ledger line in treble and none in bass; F3 and G3 two or three.
    const Case cases[] = {
        {"two low bars", {{72}, {59}, {59}}, {"0G 1F", "0F", ""}},
        {"one low bar, then high", {{72}, {59}, {72}}, {"0G 1F", "", ""}},
        {"very low bar, then high", {{72}, {53, 55}, {72}}, {"0G 1F", "0F", "0G"}},
    };
    for (const Case& c : cases) {
        std::vector<PerformedNote> notes;
        for (std::size_t bar = 0; bar < c.bars.size(); ++bar) {
            double at = 4.0 * static_cast<double>(bar);
            for (std::int64_t key : c.bars[bar]) {
                notes.push_back(note(at, at + 1, key));
                at += 1;
            }
        }
        const Score s = notes_to_score(notes, {}, {});
        ASSERT_EQ(s.measures.size(), c.clefs.size()) << c.name;
        for (std::size_t m = 0; m < c.clefs.size(); ++m) EXPECT_EQ(clefs_text(s.measures[m]), c.clefs[m]) << c.name << m;
    }
}

TEST(NotesToScore, TwoVoicesInOneHand) {
    // A held B flat over a shorter chord: the higher voice is voice 1.
    const Score s = notes_to_score({note(0, 4, 70), note(0, 2, 65), note(0, 1, 60)}, {}, {});
    EXPECT_EQ(measure_text(s, 0, 0), "Bb4:1{2} | C4:2+F4 r:2");
    // The voice made first sounds lower here, so it gets the second number.
    const Score t = notes_to_score({note(0, 4, 60), note(1, 2, 72)}, {}, {});
    EXPECT_EQ(measure_text(t, 0, 0), "r:4 C5:4 r:2 | C4:1");
    std::vector<std::int64_t> voices;
    for (const ScoreNote& n : t.notes) {
        if (n.staff == 0) voices.push_back(n.voice);
    }
    EXPECT_EQ(voices, (std::vector<std::int64_t>{1, 1, 1, 2}));
}

TEST(NotesToScore, OrnamentsReachTheScore) {
    // A trill of 32nds on C-D, then E and G.
    std::vector<PerformedNote> trill;
    for (int i = 0; i < 4; ++i) trill.push_back(note(i * 0.125, (i + 1) * 0.125, i % 2 ? 62 : 60));
    trill.push_back(note(0.5, 1, 64));
    trill.push_back(note(1, 4, 67));
    EXPECT_EQ(measure_text(notes_to_score(trill, {}, {}), 0, 0), "C4:8[tr] E4:8 G4:4~ ~G4:2");

    // A grace note on beat 2, its main note played a little late.
    const Score grace = notes_to_score(
        {note(0, 1, 60), note(1, 1.1, 66), note(1.1, 2, 67), note(2, 3, 64), note(3, 4, 60)}, {}, {});
    EXPECT_EQ(measure_text(grace, 0, 0), "C4:4 gF#4{1} G4:4 E4:4 C4:4");
    const ScoreNote& g = grace.notes[1];
    EXPECT_EQ(g.flags, kNoteGrace | kNoteGraceSlash);
    EXPECT_EQ(g.duration, 0.0);
    EXPECT_EQ(g.type, 3);
    EXPECT_EQ(g.start, 1.0);
    EXPECT_EQ(g.voice, grace.notes[2].voice);

    // Detached quarter-beat notes become staccato eighths.
    const Score staccato = notes_to_score(
        {note(0, 0.1875, 60), note(0.5, 0.6875, 60), note(1, 1.1875, 60), note(1.5, 1.6875, 60)}, {}, {});
    EXPECT_EQ(measure_text(staccato, 0, 0), "C4:8[st] C4:8[st] C4:8[st] C4:32. r:16 r:64 r:2");
}

TEST(NotesToScore, LooseTimingIsSnapped) {
    // Played slightly short: most lengths are no written value, so ends are snapped.
    const Score loose = notes_to_score({note(0, 0.97, 60), note(1, 1.95, 62), note(2, 3.9, 64)}, {}, {});
    EXPECT_EQ(measure_text(loose, 0, 0), "C4:4 D4:4 E4:2");
    // Mostly exact playing leaves the one short note alone.
    const Score exact = notes_to_score(
        {note(0, 1, 60), note(1, 2, 62), note(2, 3, 64), note(3, 3.97, 65), note(4, 8, 67)}, {}, {});
    EXPECT_EQ(measure_text(exact, 0, 0), "C4:4 D4:4 E4:4 F4:8~ ~F4:16~ ~F4:32.. r:128");
}

TEST(NotesToScore, MeasureCapCutsOffLateNotes) {
    const double cap_end = 4.0 * 20000;
    const Score s = notes_to_score(
        {note(0, 1, 60), note(cap_end - 2, cap_end + 2, 67), note(cap_end + 1, cap_end + 2, 72)}, {}, {});
    ASSERT_EQ(s.measures.size(), 20000u);
    EXPECT_EQ(measure_text(s, 0, 19999), "r:2 G4:2");
    for (const ScoreNote& n : s.notes) EXPECT_NE(n.key, 72);
}

// A few held notes repeat in every measure of a long score; the note count is bounded, and
// the score ends with the measure that reaches the bound.
TEST(NotesToScore, NoteCapEndsTheScoreAtAMeasure) {
    const std::vector<PerformedNote> played = {note(0, 12, 60), note(0, 12, 64), note(0, 12, 67)};
    const Score full = notes_to_score(played, {}, {});
    ASSERT_EQ(full.measures.size(), 3u);
    ASSERT_EQ(full.notes.size(), 12u);  // per measure: a tied three-note chord and a rest below

    const Score cut = notes_to_score(played, {}, {}, 5);
    ASSERT_EQ(cut.measures.size(), 2u);
    EXPECT_EQ(cut.notes.size(), 8u);
    for (const ScoreNote& n : cut.notes) EXPECT_LT(n.measure, 2);
    // The chord still ties into the last measure, but not out of it.
    EXPECT_EQ(measure_text(full, 0, 1), "~C4:1~+~E4~+~G4~");
    EXPECT_EQ(measure_text(cut, 0, 1), "~C4:1+~E4+~G4");
}

}  // namespace
}  // namespace tarsel
