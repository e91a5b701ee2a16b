// Note values and pitch spelling on their own.
#include "score/from_midi/notation.h"

#include <gtest/gtest.h>

#include <string>

namespace tarsel {
namespace {

std::string name(const SpelledPitch& p) {
    std::string s(1, "CDEFGAB"[p.step]);
    if (p.alter > 0) s += '#';
    if (p.alter < 0) s += 'b';
    return s + std::to_string(p.octave);
}

TEST(SpellPitch, TonicsOfEveryKeySignature) {
    // Major keys run from D flat to F sharp, minor keys from E flat to G sharp.
    const char* major[15] = {"B", "F#", "Db", "Ab", "Eb", "Bb", "F", "C", "G", "D", "A", "E", "B", "F#", "Db"};
    const char* minor[15] = {"G#", "Eb", "Bb", "F", "C", "G", "D", "A", "E", "B", "F#", "C#", "G#", "Eb", "Bb"};
    for (std::int64_t fifths = -7; fifths <= 7; ++fifths) {
        for (bool is_minor : {false, true}) {
            const std::int64_t tonic = ((7 * fifths) % 12 + 12 - (is_minor ? 3 : 0)) % 12;
            const SpelledPitch p = spell_pitch(60 + tonic, fifths, is_minor);
            const std::string n = name(p);
            EXPECT_EQ(n.substr(0, n.size() - 1), (is_minor ? minor : major)[fifths + 7])
                << fifths << (is_minor ? " minor" : " major");
        }
    }
}

TEST(SpellPitch, OctavesFollowTheLetter) {
    // The letters reach from G flat to A sharp around the tonic, so no B sharp or C flat
    // ever crosses an octave line.
    EXPECT_EQ(name(spell_pitch(60, 0, false)), "C4");
    EXPECT_EQ(name(spell_pitch(61, 0, false)), "Db4");
    EXPECT_EQ(name(spell_pitch(60, 7, false)), "C4");   // in D flat major
    EXPECT_EQ(name(spell_pitch(70, 2, false)), "Bb4");  // D major: the flat sixth
    EXPECT_EQ(name(spell_pitch(70, 4, true)), "A#4");   // C sharp minor: the raised sixth
    EXPECT_EQ(name(spell_pitch(59, -6, false)), "B3");
    EXPECT_EQ(name(spell_pitch(0, 0, false)), "C-1");
    EXPECT_EQ(name(spell_pitch(127, 0, false)), "G9");
}

TEST(KeySignatureAlter, SharpsAndFlatsInOrder) {
    EXPECT_EQ(key_signature_alter(3, 1), 1);   // F sharp in G major
    EXPECT_EQ(key_signature_alter(0, 1), 0);
    EXPECT_EQ(key_signature_alter(6, 7), 1);   // all seven
    EXPECT_EQ(key_signature_alter(6, -1), -1); // B flat in F major
    EXPECT_EQ(key_signature_alter(3, -6), 0);  // F is the last to be flattened
    EXPECT_EQ(key_signature_alter(3, -7), -1);
    EXPECT_EQ(key_signature_alter(4, 0), 0);
}

TEST(NoteValue, WrittenLongestPlainOrTiny) {
    struct Case {
        double length, value;
        std::int64_t type, dots;
    };
    const Case cases[] = {
        {4.0, 4.0, 0, 0},       {3.0, 3.0, 1, 1},         {3.5, 3.5, 1, 2},
        {0.1875, 0.1875, 5, 1}, {12.0, 12.0, -1, 1},      {1.0000004, 1.0000004, 2, 0},
        {2.5, 2.0, 1, 0},       {20.0, 8.0, -1, 0},       {0.3, 0.25, 4, 0},
        {0.03, 0.03, 7, 0},     {0.001, 1.0 / 192, 7, 0},
    };
    for (const Case& c : cases) {
        const NoteValue v = note_value(c.length);
        EXPECT_DOUBLE_EQ(v.value, c.value) << c.length;
        EXPECT_EQ(v.type, c.type) << c.length;
        EXPECT_EQ(v.dots, c.dots) << c.length;
    }
}

}  // namespace
}  // namespace tarsel
