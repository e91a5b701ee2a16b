/*
 * Checks how score_to_dictionary lays a Score out as values. The five top-level keys are always
 * present in a fixed order, even for an empty score. Each measure becomes a dictionary with
 * ordered keys, and each clef becomes a small array. Notes become one flat float64 array of
 * kScoreNoteRowSize doubles per note, with every field at a fixed offset. Marks become
 * eight-element arrays whose kind is an integer code.
 */
#include "score/score_dictionary.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

// Collects keys in stored order so that the tests can check order, not just presence.
std::vector<std::string> keys_of(const ValueDict& d) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.entries) keys.push_back(k);
    return keys;
}

TEST(ScoreDictionary, EmptyScoreKeepsAllKeys) {
    Score s;
    // A non-ASCII title must come back unchanged.
    s.title = "Étude";
    s.staves = 2;
    ValueDict d = score_to_dictionary(s);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"title", "staves", "measures", "notes", "marks"}));
    EXPECT_EQ(d.find("title")->as<std::string>(), "Étude");
    EXPECT_EQ(d.find("staves")->as<std::int64_t>(), 2);
    EXPECT_TRUE(d.find("measures")->as<ValueArray>().empty());
    EXPECT_TRUE(d.find("notes")->is<PackedFloat64>());
    EXPECT_TRUE(d.find("notes")->as<PackedFloat64>().empty());
    EXPECT_TRUE(d.find("marks")->as<ValueArray>().empty());
}

TEST(ScoreDictionary, RowsCarryEveryFieldInPlace) {
    Score s;
    s.staves = 2;
    ScoreMeasure m;
    m.number = "12a";
    m.q = 4.0;
    m.len = 3.0;
    m.beats = 3;
    m.beat_type = 4;
    m.fifths = -2;
    m.written = 7;
    m.minor = true;
    m.time_shown = true;
    // In the dictionary, the clef's letter moves to third place: {"F", 1, 1.5, 4, -1} becomes [1,
    // 1.5, "F", 4, -1].
    m.clefs.push_back({"F", 1, 1.5, 4, -1});
    s.measures.push_back(m);
    // A default measure still carries an empty clefs list.
    s.measures.push_back(ScoreMeasure{});

    ScoreNote grace;
    grace.start = 4.5;
    grace.staff = 1;
    grace.voice = 5;
    grace.key = 61;
    grace.step = 0;
    grace.octave = 4;
    grace.alter = 1;
    grace.accidental = 1;
    grace.type = 4;
    grace.dots = 2;
    // The row stores the OR of the flag bits as one number, 130 here.
    grace.flags = kNoteGrace | kNoteGraceSlash;
    grace.beam1 = 1;
    grace.beam2 = 4;
    grace.beam3 = 5;
    grace.tuplet_actual = 3;
    grace.tuplet_normal = 2;
    grace.measure = 0;
    ScoreNote rest;
    rest.start = 5.0;
    rest.duration = 2.0;
    // A rest is written with key -1.
    rest.key = -1;
    rest.measure = 1;
    s.notes = {grace, rest};
    s.marks.push_back({"", 4.0, 6.5, 1, MarkKind::diminuendo, 0.0, 0.0, true});
    s.marks.push_back({"", 4.0, 0.0, 0, MarkKind::tempo, 96.0, 1.5, false});

    ValueDict d = score_to_dictionary(s);
    const ValueArray& ms = d.find("measures")->as<ValueArray>();
    ASSERT_EQ(ms.size(), 2u);
    const ValueDict& md = ms[0].as<ValueDict>();
    EXPECT_EQ(keys_of(md), (std::vector<std::string>{"n", "q", "len", "beats", "beat_type", "fifths",
                                                     "clefs", "time_shown", "key_shown", "written"}));
    EXPECT_EQ(md.find("n")->as<std::string>(), "12a");
    EXPECT_EQ(md.find("q")->as<double>(), 4.0);
    EXPECT_EQ(md.find("len")->as<double>(), 3.0);
    EXPECT_EQ(md.find("beats")->as<std::int64_t>(), 3);
    EXPECT_EQ(md.find("fifths")->as<std::int64_t>(), -2);
    EXPECT_EQ(md.find("time_shown")->as<bool>(), true);
    EXPECT_EQ(md.find("key_shown")->as<bool>(), false);
    EXPECT_EQ(md.find("written")->as<std::int64_t>(), 7);
    EXPECT_EQ(*md.find("clefs"),
              Value(ValueArray{Value(ValueArray{Value(1), Value(1.5), Value("F"), Value(4), Value(-1)})}));
    EXPECT_TRUE(ms[1].as<ValueDict>().find("clefs")->as<ValueArray>().empty());

    const PackedFloat64& rows = d.find("notes")->as<PackedFloat64>();
    ASSERT_EQ(rows.size(), 2 * kScoreNoteRowSize);
    // Row order: start, duration, staff, voice, key, step, octave, alter, accidental, type, dots,
    // flags, three beams, tuplet actual and normal, measure, then one more field. The grace note's
    // unset duration is 0.0.
    EXPECT_EQ(std::vector<double>(rows.begin(), rows.begin() + 19),
              (std::vector<double>{4.5, 0.0, 1, 5, 61, 0, 4, 1, 1, 4, 2, 130, 1, 4, 5, 3, 2, 0, 0.0}));
    // The second row starts at offset 19, the row size this layout implies. Its duration, key and
    // measure index sit at offsets 1, 4 and 17.
    EXPECT_EQ(rows[19 + 1], 2.0);
    EXPECT_EQ(rows[19 + 4], -1.0);
    EXPECT_EQ(rows[19 + 17], 1.0);
    EXPECT_EQ(rows[19 + 18], 0.0);

    const ValueArray& marks = d.find("marks")->as<ValueArray>();
    ASSERT_EQ(marks.size(), 2u);
    // The diminuendo is coded 2 and the tempo 4, and the struct's fields keep their order in the
    // array.
    EXPECT_EQ(marks[0], Value(ValueArray{Value(4.0), Value(6.5), Value(1), Value(2), Value(""),
                                         Value(0.0), Value(0.0), Value(true)}));
    EXPECT_EQ(marks[1], Value(ValueArray{Value(4.0), Value(0.0), Value(0), Value(4), Value(""),
                                         Value(96.0), Value(1.5), Value(false)}));
}

}  // namespace
}  // namespace tarsel
