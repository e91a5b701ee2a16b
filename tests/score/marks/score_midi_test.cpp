/*
 * Tests score_to_midi, which turns a Score into a Standard MIDI file; velocity_at, which derives a
 * playing velocity from printed dynamics and wedges; and write_score_midi, which goes from
 * MusicXML bytes to a MIDI file or an error dictionary. Files are compared through smf_text as
 * header hex, track names and, for each track, space-separated "tick:event hex" entries. Track 0
 * carries tempo, time signature and key signature, and each staff has a track after it. Files use
 * 960 ticks per quarter, so beat b falls on tick 960·b.
 */
#include "score/score_midi.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "score/marks/smf_text.h"

namespace tarsel {
namespace {

using testing::smf_text;
using testing::SmfText;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ScoreNote note(double start, double duration, std::int64_t key, std::int64_t flags = 0, std::int64_t staff = 0) {
    ScoreNote n;
    n.start = start;
    n.duration = duration;
    n.key = key;
    n.flags = flags;
    n.staff = staff;
    // Every note is in voice 1.
    n.voice = 1;
    return n;
}

ScoreMeasure measure(double q, double len, std::int64_t beats = 4, std::int64_t beat_type = 4,
                     std::int64_t fifths = 0, bool minor = false) {
    ScoreMeasure m;
    m.q = q;
    m.len = len;
    m.beats = beats;
    m.beat_type = beat_type;
    m.fifths = fifths;
    m.minor = minor;
    return m;
}

// One 4/4 measure at beat 0 with a single staff.
Score one_staff(std::vector<ScoreNote> notes) {
    Score s;
    s.staves = 1;
    s.measures = {measure(0, 4)};
    s.notes = std::move(notes);
    return s;
}

// Every file the writer makes must parse; tests then compare only the text.
SmfText played(const Score& s) {
    SmfText t = smf_text(score_to_midi(s));
    EXPECT_TRUE(t.ok);
    return t;
}

TEST(ScoreToMidi, TracksFollowStaves) {
    Score one = one_staff({note(0, 1, 60)});
    const SmfText a = played(one);
    // The header is "MThd", length 6, format 1, two tracks, and 0x03C0 = 960 ticks per quarter.
    EXPECT_EQ(a.header, "4D546864000000060001000203C0");
    EXPECT_EQ(a.names, (std::vector<std::string>{"", "Piano"}));

    Score two = one;
    two.title = "Etude";
    two.staves = 2;
    two.notes = {note(0, 1, 60), note(0, 1, 48, 0, 1)};
    // Pedal entries are a time and a state; state 1 presses the pedal and 0 lifts it.
    two.pedals = {{0.0, 1}, {1.0, 0}};
    const SmfText b = played(two);
    EXPECT_EQ(b.header, "4D546864000000060001000303C0");
    EXPECT_EQ(b.names, (std::vector<std::string>{"Etude", "Right hand", "Left hand"}));
    // B0 40 7F and B0 40 00 are sustain controller 64 on and off. 90 3C 50 is a note-on for key 60
    // at velocity 80, and 80 3C 40 its note-off at 64. At the same tick the pedal goes down before
    // the note and comes up after its release.
    EXPECT_EQ(b.tracks[1], "0:B0407F 0:903C50 960:803C40 960:B04000");
    EXPECT_EQ(b.tracks[2], "0:903050 960:803040");

    // Nothing sounding, whether only rests or no notes, gives empty bytes instead of a file.
    EXPECT_TRUE(score_to_midi(one_staff({note(0, 1, -1)})).empty());
    EXPECT_TRUE(score_to_midi(one_staff({})).empty());
}

TEST(ScoreToMidi, ConductorTempos) {
    const struct {
        std::vector<std::pair<double, double>> tempos;
        const char* conductor;
    } cases[] = {
        {{}, "0:FF510307A120 0:FF580404021808 0:FF59020000"},
        {{{0.0, 2.0}}, "0:FF5103B71B00 0:FF580404021808 0:FF59020000"},       // raised to 5 bpm
        {{{0.0, 5000.0}}, "0:FF510300EA60 0:FF580404021808 0:FF59020000"},    // lowered to 1000
        {{{0.0, kNaN}}, "0:FF510307A120 0:FF580404021808 0:FF59020000"},
        {{{4.0, 90.0}}, "0:FF510307A120 0:FF580404021808 0:FF59020000 3840:FF51030A2C2B"},
        // Just after 0 but on tick 0: a default tempo written after it would replace it.
        {{{0.0002, 60.0}}, "0:FF51030F4240 0:FF580404021808 0:FF59020000"},
    };
    for (const auto& c : cases) {
        Score s = one_staff({note(0, 1, 60)});
        s.tempos = c.tempos;
        EXPECT_EQ(played(s).tracks[0], c.conductor);
    }
}

// The signature is written from the measure's length, not from the given beats. 3.5 quarters in
// 4/4 become 7/8 (07, 2^3), and 1/3 quarter is 5.33 sixty-fourths, written as 5/64. Six quarters
// of 6/8 become 12/8. A zero length keeps the given signature, a beat type of 0 becomes 1 (power
// 0), and 300 beats are capped at 255.
TEST(ScoreToMidi, TimeSignatureFollowsMeasureLength) {
    const struct {
        double len;
        std::int64_t beats, beat_type;
        const char* signature;
    } cases[] = {
        {4.0, 4, 4, "0402"},
        {3.5, 4, 4, "0703"},            // 7/8
        {1.0, 3, 4, "0102"},            // 1/4
        {1.0 / 3.0, 4, 4, "0506"},      // denominator doubled up to 64: 5/64
        {0.0, 3, 4, "0302"},            // no length: the signature as given
        {6.0, 6, 8, "0C03"},            // 12/8
        {4.0, 1, 0, "0100"},            // beat type raised to 1
        {1200.0, 300, 4, "FF02"},       // numerator lowered to 255
    };
    for (const auto& c : cases) {
        Score s = one_staff({note(0, 1, 60)});
        s.measures = {measure(0, c.len, c.beats, c.beat_type)};
        EXPECT_EQ(played(s).tracks[0], std::string("0:FF510307A120 0:FF5804") + c.signature + "1808 0:FF59020000")
            << c.len;
    }
}

TEST(ScoreToMidi, SignaturesOnlyWhenTheyChange) {
    Score s = one_staff({note(0, 1, 60)});
    // Measures start at quarters 0, 4, 8, 12 and 15. Only the changes at 8 (tick 7680: three
    // flats, minor) and 12 (tick 11520: 3/4 and a key) are written; measure 5 repeats measure 4
    // and adds nothing.
    s.measures = {measure(0, 4), measure(4, 4), measure(8, 4, 4, 4, -3, true), measure(12, 3, 3, 4, 9),
                  measure(15, 3, 3, 4, 9)};
    EXPECT_EQ(played(s).tracks[0],
              "0:FF510307A120 0:FF580404021808 0:FF59020000 7680:FF5902FD01 11520:FF580403021808 "
              "11520:FF59020700");
}

TEST(ScoreToMidi, SoundingNotes) {
    // Grace notes take 120 ticks each ahead of their beat: two graces before tick 3840 start at
    // 3600 and 3720, and a chord mate shares its grace slot. A grace on beat 0 stays at 0. The
    // first of two equal keys struck together is cut after 10 ticks, an overlapping note ends
    // where the same key strikes again, and ties on one key join into a single note.
    const ScoreNote grace1 = note(4, 0, 60, kNoteGrace), grace2 = note(4, 0, 62, kNoteGrace);
    const struct {
        const char* name;
        std::vector<ScoreNote> notes;
        const char* track;
    } cases[] = {
        {"tied quarters", {note(0, 1, 60, kNoteTieStart), note(1, 1, 60, kNoteTieStop)}, "0:903C50 1920:803C40"},
        {"tie chain",
         {note(0, 1, 60, kNoteTieStart), note(1, 1, 60, kNoteTieStart | kNoteTieStop), note(2, 1, 60, kNoteTieStop)},
         "0:903C50 2880:803C40"},
        {"tie to another key is not joined", {note(0, 1, 60, kNoteTieStart), note(1, 1, 62, kNoteTieStop)},
         "0:903C50 960:803C40"},
        {"two grace notes before the beat",
         {grace1, grace2, note(4, 1, 64)},
         "3600:903C50 3720:803C40 3720:903E50 3840:803E40 3840:904050 4800:804040"},
        {"grace chord mate shares the slot",
         {grace1, note(4, 0, 67, kNoteGrace | kNoteChord), note(4, 1, 64)},
         "3720:903C50 3720:904350 3840:803C40 3840:804340 3840:904050 4800:804040"},
        {"grace at the start is kept at 0", {note(0, 0, 60, kNoteGrace), note(0, 1, 64)},
         "0:903C50 0:904050 120:803C40 960:804040"},
        {"same key struck twice together", {note(0, 1, 60), note(0, 2, 60)}, "0:903C50 0:903C50 10:803C40 1920:803C40"},
        {"overlap cut at the next start", {note(0, 2, 60), note(1, 1, 60)}, "0:903C50 960:803C40 960:903C50 1920:803C40"},
        {"rest skipped, key lowered to 127", {note(0, 1, -1), note(0, 1, 130)}, "0:907F50 960:807F40"},
        {"zero length lasts one tick", {note(1, 0, 60)}, "960:903C50 970:803C40"},
        {"NaN start plays at 0", {note(kNaN, 1, 60)}, "0:903C50 1:803C40"},
        {"far end clamps to the last tick", {note(1e9, 1, 60)}, "268435454:903C50 268435455:803C40"},
    };
    for (const auto& c : cases) EXPECT_EQ(played(one_staff(c.notes)).tracks[1], c.track) << c.name;
}

TEST(ScoreToMidi, PedalAndNoteOrderAtOneTick) {
    Score s = one_staff({note(0, 1, 60), note(1, 1, 62)});
    // State 2 is a change: the pedal lifts at tick 960 and goes down again at 961, after the
    // note-off and before the next note. State 7 at beat 3 writes no event.
    s.pedals = {{0.0, 1}, {1.0, 2}, {2.0, 0}, {3.0, 7}};
    EXPECT_EQ(played(s).tracks[1],
              "0:B0407F 0:903C50 960:803C40 960:B04000 960:903E50 961:B0407F 1920:803E40 1920:B04000");
}

TEST(VelocityAt, DynamicsAndWedges) {
    using Events = std::vector<std::pair<double, std::int64_t>>;
    // A p of 49 at beat 0, an f of 96 at beat 4, and a crescendo from 0 that stops at 4.
    const Events p_to_f{{0.0, 49}, {4.0, 96}}, cresc{{0.0, 1}, {4.0, 0}};
    const struct {
        const char* name;
        Events dynamics, wedges;
        double at;
        std::int64_t velocity;
    } cases[] = {
        {"nothing printed", {}, {}, 2.0, 80},
        {"inside a crescendo to its target", p_to_f, cresc, 2.0, 73},
        {"at the wedge start", p_to_f, cresc, 0.0, 49},
        {"after the target", p_to_f, cresc, 6.0, 96},
        {"without target: a step of 16", {{0.0, 49}}, cresc, 2.0, 57},
        {"without target, at the stop", {{0.0, 49}}, cresc, 4.0, 65},
        {"without target, after the stop", {{0.0, 49}}, cresc, 6.0, 65},
        {"diminuendo without target", {{0.0, 80}}, {{0.0, -1}, {2.0, 0}}, 1.0, 72},
        {"target up to 4 after the stop", {{0.0, 49}, {7.5, 96}}, cresc, 5.0, 96},
        {"target beyond 4 after the stop", {{0.0, 49}, {8.5, 96}}, cresc, 5.0, 65},
        {"wedge never stops", {{0.0, 49}}, {{0.0, 1}}, 2.0, 49},
        {"a dynamic inside the wedge replaces it", {{0.0, 49}, {2.0, 80}, {4.0, 96}}, cresc, 3.0, 80},
        {"no level before the wedge: from 80", {{4.0, 96}}, cresc, 2.0, 88},
        {"step capped at 124", {{0.0, 112}}, {{0.0, 1}, {1.0, 0}}, 2.0, 124},
        {"level above the MIDI range", {{0.0, 200}}, {}, 1.0, 127},
        {"level below the MIDI range", {{0.0, -5}}, {}, 1.0, 1},
    };
    for (const auto& c : cases) {
        Score s;
        s.dynamics = c.dynamics;
        s.wedges = c.wedges;
        EXPECT_EQ(velocity_at(s, c.at), c.velocity) << c.name;
    }
}

// A one-part piano document; `measures` are complete <measure> elements.
std::string partwise(const std::string& measures) {
    return "<?xml version=\"1.0\"?><score-partwise version=\"4.0\"><work><work-title>Study</work-title></work>"
           "<part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list>"
           "<part id=\"P1\">" + measures + "</part></score-partwise>";
}

// Builds a note element with its duration in divisions (two per quarter with kAttributes).
std::string pitch(const char* step, int octave, int duration, const char* type = "quarter") {
    return std::string("<note><pitch><step>") + step + "</step><octave>" + std::to_string(octave) +
           "</octave></pitch><duration>" + std::to_string(duration) + "</duration><type>" + type + "</type></note>";
}

std::string direction(const std::string& content) {
    return "<direction><direction-type>" + content + "</direction-type></direction>";
}

// Two divisions per quarter, no sharps or flats, 4/4 and a treble clef.
const char* kAttributes =
    "<attributes><divisions>2</divisions><key><fifths>0</fifths></key><time><beats>4</beats>"
    "<beat-type>4</beat-type></time><clef><sign>G</sign><line>2</line></clef></attributes>";

// Converts a document and returns its text, or records a failure that names the error code when no
// file comes back.
SmfText written(const std::string& doc) {
    const ValueDict r = write_score_midi(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
    const Value* midi = r.find("midi");
    if (midi == nullptr || !midi->is<PackedBytes>()) {
        ADD_FAILURE() << "no file: " << (r.find("error") ? r.find("error")->as<std::string>() : "?");
        return {};
    }
    SmfText t = smf_text(midi->as<PackedBytes>());
    EXPECT_TRUE(t.ok);
    return t;
}

TEST(WriteScoreMidi, ShortMeasureDottedMetronomeAndSoundDynamics) {
    std::string first = std::string("<measure number=\"1\">") + kAttributes +
                        direction("<metronome><beat-unit>quarter</beat-unit><beat-unit-dot/>"
                                  "<per-minute>60</per-minute></metronome>") +
                        "<sound dynamics=\"54\"/>";
    // Seven eighths of one division each make 3.5 quarters, so the second measure starts at tick
    // 3360.
    for (int i = 0; i < 7; ++i) first += pitch("C", 4, 1, "eighth");
    first += "</measure>";
    const std::string second = "<measure number=\"2\">" + pitch("D", 4, 8, "whole") + "</measure>";
    const SmfText t = written(partwise(first + second));
    ASSERT_EQ(t.tracks.size(), 2u);
    EXPECT_EQ(t.names[0], "Study");
    // 90 quarters per minute (a dotted quarter at 60); the 3.5-quarter measure is 7/8.
    EXPECT_EQ(t.tracks[0], "0:FF51030A2C2B 0:FF580407031808 0:FF59020000 3360:FF580404021808");
    // Velocity 54 x 0.9 = 48.6, rounded to 49 (0x31).
    std::string notes;
    for (int i = 0; i < 7; ++i) {
        // Each eighth takes 480 ticks.
        notes += std::to_string(i * 480) + ":903C31 " + std::to_string(i * 480 + 480) + ":803C40 ";
    }
    EXPECT_EQ(t.tracks[1], notes + "3360:903E31 7200:803E40");
}

TEST(WriteScoreMidi, CrescendoBetweenPrintedLevels) {
    const std::string doc = partwise(
        std::string("<measure number=\"1\">") + kAttributes +
        direction("<dynamics><p/></dynamics>") + direction("<wedge type=\"crescendo\"/>") +
        pitch("C", 4, 2) + pitch("D", 4, 2) + pitch("E", 4, 2) + pitch("F", 4, 2) + "</measure>" +
        "<measure number=\"2\">" + direction("<wedge type=\"stop\"/>") + direction("<dynamics><f/></dynamics>") +
        pitch("G", 4, 8, "whole") + "</measure>");
    // The p and the crescendo start at beat 0; the wedge stops and the f appears at beat 4.
    const SmfText t = written(doc);
    ASSERT_EQ(t.tracks.size(), 2u);
    // 49 + 47 x 0, 0.25, 0.5, 0.75, then 96: 0x31, 0x3D, 0x49, 0x54, 0x60.
    EXPECT_EQ(t.tracks[1],
              "0:903C31 960:803C40 960:903E3D 1920:803E40 1920:904049 2880:804040 2880:904154 3840:804140 "
              "3840:904360 7680:804340");
}

TEST(WriteScoreMidi, Errors) {
    const struct {
        std::string doc;
        const char* error;
    } cases[] = {
        {"not a score", "ERR_NOT_SCORE"},
        {"PK\x03\x04 broken archive", "ERR_NOT_SCORE"},
        {"<score-timewise><measure><part/></measure></score-timewise>", "ERR_SCORE_TIMEWISE"},
        {partwise(std::string("<measure number=\"1\">") + kAttributes +
                  "<note><rest/><duration>8</duration></note></measure>"),
         "ERR_NO_NOTES"},
        {partwise(""), "ERR_NO_NOTES"},
    };
    for (const auto& c : cases) {
        const ValueDict r = write_score_midi(std::span(reinterpret_cast<const std::uint8_t*>(c.doc.data()), c.doc.size()));
        // Every failure is a one-entry dictionary holding only the error code: text and a broken
        // archive are not scores, and a part of rests only or with no measures has no notes.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r.entries[0].first, "error");
        EXPECT_EQ(r.entries[0].second, Value(c.error)) << c.doc;
    }
}

}  // namespace
}  // namespace tarsel
