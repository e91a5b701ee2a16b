// Voices of one staff: how overlapping notes are shared between at most two voices.
#include "score/from_midi/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsel {
namespace {

// Each voice's chords as "keys@start-end", voices separated by " | ".
std::string voices_text(const std::vector<PerformedNote>& notes) {
    // Only staff 0's voices are printed, so notes of hand 1 never show up in the text.
    const ScoreLayout layout = lay_out_score(notes, 8.0, {}, {});
    std::string out;
    for (const LaidVoice& v : layout.voices[0]) {
        if (!out.empty()) out += " | ";
        std::string chords;
        for (const VoiceChord& c : v.chords) {
            if (!chords.empty()) chords += ' ';
            std::string keys;
            for (std::int64_t k : c.keys) keys += (keys.empty() ? "" : ",") + std::to_string(k);
            // std::to_string writes six decimals and substr keeps four characters, so 1.9 becomes
            // "1.900000" and then "1.90"; this reads right only for times below 10.
            chords += keys + "@" + std::to_string(c.start).substr(0, 4) + "-" + std::to_string(c.end).substr(0, 4);
        }
        out += chords;
    }
    return out;
}

TEST(Voices, OverlapsShareAtMostTwoVoices) {
    struct Case {
        const char* name;
        std::vector<PerformedNote> notes;
        std::string voices;
    };
    const Case cases[] = {
        {"chord", {{0, 1, 64, 0}, {0, 1, 60, 0}, {0, 1, 67, 0}}, "60,64,67@0.00-1.00"},
        {"third note cuts the voice ending first",
         {{0, 4, 72, 0}, {1, 5, 67, 0}, {2, 6, 64, 0}}, "72@0.00-2.00 64@2.00-6.00 | 67@1.00-5.00"},
        {"note joins the chord ending first", {{0, 4, 70, 0}, {0, 2, 65, 0}, {0, 1, 60, 0}},
         "70@0.00-4.00 | 60,65@0.00-2.00"},
        {"small overlap cuts instead of opening a voice", {{0, 2, 60, 0}, {1.9, 3, 62, 0}},
         "60@0.00-1.90 62@1.90-3.00"},
        {"larger overlap opens a second voice", {{0, 2, 60, 0}, {1.5, 3, 62, 0}},
         "60@0.00-2.00 | 62@1.50-3.00"},
        {"the other hand is another staff", {{0, 2, 60, 0}, {1, 3, 62, 1}}, "60@0.00-2.00"},
    };
    // A table row shows how a third overlapping note is handled: it joins the chord that ends
    // first, cuts the voice that ends first, or, for a small overlap such as 0.1 beat, shortens
    // the earlier note instead of opening a voice.
    for (const Case& c : cases) EXPECT_EQ(voices_text(c.notes), c.voices) << c.name;
}

TEST(Voices, ChordsAreCutAtBarlines) {
    // The note from 3.5 to 9 crosses bar lines at 4 and 8, so it splits into three tied pieces,
    // one per measure.
    const ScoreLayout layout = lay_out_score({{3.5, 9, 60, 0}}, 9.0, {}, {});
    ASSERT_EQ(layout.measures.size(), 3u);
    const LaidVoice& v = layout.voices[0][0];
    struct Piece {
        double start, end;
        bool stop, start_tie;
    };
    // The first piece only starts a tie, the middle one both stops and starts one, and the last
    // only stops one.
    const Piece expected[] = {{3.5, 4, false, true}, {4, 8, true, true}, {8, 9, true, false}};
    for (std::size_t m = 0; m < 3; ++m) {
        ASSERT_EQ(v.pieces[m].size(), 1u);
        EXPECT_EQ(v.pieces[m][0].start, expected[m].start);
        EXPECT_EQ(v.pieces[m][0].end, expected[m].end);
        EXPECT_EQ(v.pieces[m][0].tie_stop, expected[m].stop);
        EXPECT_EQ(v.pieces[m][0].tie_start, expected[m].start_tie);
    }
    // Staff 1 got no notes, so its first measure is a whole-measure rest, while staff 0's is not.
    EXPECT_TRUE(layout.staff_measures[1][0].measure_rest);
    EXPECT_FALSE(layout.staff_measures[0][0].measure_rest);
}

}  // namespace
}  // namespace tarsel
