/*
 * Tests the ScoreFile functions that build score dictionaries from played-note rows, MIDI files
 * and MusicXML, and that write scores back out as MIDI. Helpers flatten the dictionaries for
 * comparison: keyed_notes reads the 19-value note rows, mark_list prints the marks, and error_of
 * only recognises a dictionary whose sole entry is the error. from_midi is checked against
 * from_notes when from_notes is given the reader's own quarter times. The MIDI writer is checked
 * by reading its file back with the library reader and with mido.
 */
#include "score/score_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "linux_only.h"
#include "music/midi_read.h"
#include "music/midi_write.h"
#include "music/mido_dump.h"
#include "score/model.h"

namespace tarsel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The value under `key`, or nil when the dictionary lacks it.
const Value& field(const ValueDict& d, std::string_view key) {
    // A single static default is returned by reference, so a missing key gives a Value that
    // outlives the call.
    static const Value nil;
    const Value* v = d.find(key);
    return v != nullptr ? *v : nil;
}

PackedBytes bytes_of(const std::string& s) { return PackedBytes(s.begin(), s.end()); }

std::string error_of(const ValueDict& d) {
    const Value* e = d.find("error");
    // A score that happens to carry an "error" key among its other entries still counts as no
    // error.
    return e != nullptr && d.size() == 1 ? e->as<std::string>() : "";
}

struct NoteView {
    double start, duration;
    std::int64_t staff, key, flags;
};

// The sounding notes (not rests) of a score dictionary.
std::vector<NoteView> keyed_notes(const ValueDict& score) {
    const auto& rows = field(score, "notes").as<PackedFloat64>();
    std::vector<NoteView> out;
    // Note rows are 19 values wide, and a trailing partial row is skipped. Index 0 is the start, 1
    // the duration, 2 the staff, 4 the key (negative for a rest) and 11 the flags.
    for (std::size_t i = 0; i + 19 <= rows.size(); i += 19) {
        if (rows[i + 4] >= 0) {
            out.push_back(NoteView{rows[i], rows[i + 1], static_cast<std::int64_t>(rows[i + 2]),
                                   static_cast<std::int64_t>(rows[i + 4]), static_cast<std::int64_t>(rows[i + 11])});
        }
    }
    return out;
}

// Marks as "time:kind" (plus the value of tempo marks), in their order.
std::string mark_list(const ValueDict& score) {
    std::string out;
    for (const Value& m : field(score, "marks").as<ValueArray>()) {
        const auto& row = m.as<ValueArray>();
        // Index 0 is the time, cut to four characters, so 7.9 prints as "7.90". Index 3 is the
        // kind, index 4 the text of a dynamic (kind 0), and index 5 the value of a tempo mark
        // (kind 4).
        out += std::to_string(row[0].as<double>()).substr(0, 4) + ":" + std::to_string(row[3].as<std::int64_t>());
        if (row[3].as<std::int64_t>() == 4) out += "=" + std::to_string(static_cast<int>(row[5].as<double>()));
        if (row[3].as<std::int64_t>() == 0) out += row[4].as<std::string>();
        out += ' ';
    }
    return out;
}

TEST(BeatOfTime, InterpolatesAndExtrapolates) {
    const std::vector<double> q{0.0, 0.5, 1.0};
    const struct {
        double seconds, beat;
    } cases[] = {{0.75, 1.5}, {1.5, 3.0}, {-0.5, -1.0}, {0.0, 0.0}, {1.0, 2.0}, {0.25, 0.5}};
    // q[i] is the time of quarter i in seconds. 0.75 s lies halfway between 0.5 and 1.0, giving
    // beat 1.5. Past the end, the last span of 0.5 s per beat gives 1.5 s as beat 3.0, and before
    // the start the first span gives -0.5 s as beat -1.0.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(beat_of_time(q, c.seconds), c.beat) << c.seconds;
    // Two quarters at one time: the span is held at 1e-9 s rather than divided by zero.
    EXPECT_DOUBLE_EQ(beat_of_time({0.0, 0.0, 1.0}, 0.0), 1.0);
}

// Eight quarter notes in two 4/4 measures, right hand, with a loud fourth note.
PackedFloat64 eight_quarters() {
    // Each row is start beat, end beat, key, hand (0 is the right hand) and velocity.
    PackedFloat64 rows;
    const double velocity[] = {50, 52, 54, 100, 58, 60, 62, 64};
    for (int i = 0; i < 8; ++i) {
        rows.insert(rows.end(), {double(i), double(i) + 1, 60.0 + i, 0, velocity[i]});
    }
    return rows;
}

TEST(FromNotes, RowsBecomeScoreWithMarks) {
    const PackedFloat64 notes = eight_quarters();
    const PackedFloat64 seconds{0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4};
    // The time row puts 4/4 at beat 0, and the key row puts 2 fifths at beat 0 with a minor value
    // of 0.5. Pedals are down/up pairs: up at 3.9 and down again at 4 become one change mark.
    // Quarters every 0.5 s make 120 per minute.
    const ValueDict d = score_file_from_notes(notes, {0, 4, 4}, {0, 2, 0.5}, {0, 3.9, 4, 7.9}, seconds);
    ASSERT_EQ(d.entries[0].first, "title");
    const auto& measures = field(d, "measures").as<ValueArray>();
    ASSERT_EQ(measures.size(), 2u);
    EXPECT_EQ(measures[0]["fifths"], Value(std::int64_t{2}));
    const auto played = keyed_notes(d);
    ASSERT_EQ(played.size(), 8u);
    for (std::size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(played[i].key, 60 + static_cast<std::int64_t>(i));
        // Only the velocity-100 note stands out from neighbours in the 50s and 60s, so only it
        // gets an accent.
        EXPECT_EQ((played[i].flags & kNoteAccent) != 0, i == 3) << i;
    }
    // Level 64 ("mp") then 61 (still "mp"); tempo 120; pedal down, change at 4, up.
    EXPECT_EQ(mark_list(d), "0.00:0mp 0.00:4=120 0.00:5 4.00:7 7.90:6 ");
}

// Keys are truncated toward zero, a NaN key becomes 0, trailing partial rows are dropped, and rows
// whose start is not before their end are dropped.
TEST(FromNotes, RowConversions) {
    const struct {
        const char* name;
        PackedFloat64 notes;
        std::vector<std::int64_t> keys;
    } cases[] = {
        {"trailing partial row ignored", {0, 1, 60, 0, 80, 1, 2}, {60}},
        {"key truncated", {0, 1, 60.9, 0, 80}, {60}},
        {"NaN key is 0", {0, 1, kNaN, 0, 80}, {0}},
        {"start not before end dropped", {0, 1, 60, 0, 80, 2, 2, 62, 0, 80}, {60}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> keys;
        for (const NoteView& n : keyed_notes(score_file_from_notes(c.notes, {}, {}, {}, {}))) keys.push_back(n.key);
        EXPECT_EQ(keys, c.keys) << c.name;
    }
    // Major and minor keys share their signature; "minor" is any non-zero value.
    for (double minor : {0.0, 0.5, kNaN}) {
        // Each minor value gives the same two sharps, so the mode never changes the signature.
        const ValueDict d = score_file_from_notes({0, 1, 62, 0, 80}, {}, {0, 2, minor}, {}, {});
        EXPECT_EQ(field(d, "measures")[0]["fifths"], Value(std::int64_t{2}));
    }
}

TEST(FromNotes, WithoutBeatMapNoTempoButOtherMarks) {
    // A one-entry seconds map has no span to measure tempo from, so there is no tempo mark, but
    // the dynamic and the pedal down at 1 and up at 2 remain.
    const ValueDict d = score_file_from_notes(eight_quarters(), {}, {}, {1, 2}, {0.0});
    EXPECT_EQ(mark_list(d), "0.00:0mp 1.00:5 2.00:6 ");
    // Empty input gives empty arrays, not an error.
    const ValueDict empty = score_file_from_notes({}, {}, {}, {}, {});
    EXPECT_TRUE(field(empty, "measures").as<ValueArray>().empty());
    EXPECT_TRUE(field(empty, "notes").as<PackedFloat64>().empty());
    EXPECT_TRUE(field(empty, "marks").as<ValueArray>().empty());
}

PackedBytes performance_file(const PackedFloat64& notes, const PackedFloat64& pedals) {
    const std::vector<std::string> names{"R", "L"};
    // Writes the rows as a performance file, naming the right-hand track "R" and the left-hand
    // track "L".
    return write_performance_midi(notes, pedals, names);
}

// A file at 120 quarters per minute reads like the same notes handed over in beats.
TEST(FromMidi, AgreesWithFromNotesInBeats) {
    PackedFloat64 seconds_rows, beat_rows;
    const double velocity[] = {50, 52, 54, 100, 58, 60, 62, 64};
    for (int i = 0; i < 8; ++i) {
        const double hand = i % 2;
        // Seconds rows run start, end, key, velocity, hand, while beat rows run start, end, key,
        // hand, velocity. Even notes go to the right hand on 60+i and odd notes to the left hand
        // on 48+i, and at 0.5 s per quarter every beat is twice its second.
        seconds_rows.insert(seconds_rows.end(), {i * 0.5, i * 0.5 + 0.5, 48.0 + 12 * (1 - hand) + i, velocity[i], hand});
        beat_rows.insert(beat_rows.end(), {double(i), double(i) + 1, 48.0 + 12 * (1 - hand) + i, hand, velocity[i]});
    }
    // A pedal from 0.25 s to 1.75 s becomes beats 0.5 to 3.5.
    const PackedBytes file = performance_file(seconds_rows, {0.25, 1.75});
    const ValueDict from_midi = score_file_from_midi(file);
    ASSERT_EQ(error_of(from_midi), "");
    const MidiReadResult read = read_midi_file(file);
    const PackedFloat64 quarters = std::get<MidiFileData>(read).quarters;
    ASSERT_GE(quarters.size(), 9u);
    // The whole dictionary must match when from_notes gets a 4/4 row, no keys, and the reader's
    // quarter times.
    EXPECT_EQ(from_midi, score_file_from_notes(beat_rows, {0, 4, 4}, {}, {0.5, 3.5}, quarters));
    EXPECT_EQ(mark_list(from_midi), "0.00:0mp 0.00:4=120 0.50:5 3.50:6 ");
    EXPECT_EQ(keyed_notes(from_midi).size(), 8u);
}

TEST(FromMidi, FailuresAreNotMidi) {
    // SMPTE timing (25 frames of 40 ticks) with one note: no quarter times to map seconds.
    const PackedBytes smpte{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0xE7, 0x28,
                            'M', 'T', 'r', 'k', 0, 0, 0, 12, 0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0,
                            0x00, 0xFF, 0x2F, 0x00};
    // Text, empty bytes, a file with pedals but no notes, and SMPTE timing all end in the same
    // error.
    const PackedBytes cases[] = {
        bytes_of("not a midi file at all"),
        {},
        performance_file({}, {0, 1}),  // pedals but no notes
        smpte,
    };
    for (const PackedBytes& c : cases) EXPECT_EQ(error_of(score_file_from_midi(c)), "ERR_NOT_MIDI");
    // The rejection comes from score_file_from_midi, since the reader parses the SMPTE file
    // without error.
    ASSERT_TRUE(std::holds_alternative<MidiFileData>(read_midi_file(smpte)));  // the reader itself accepts it
}

// One division per quarter, one flat, tempo 60, and a pedal held across the measure. A whole-note
// C5 on staff 1 is followed by a backup and two half notes on staff 2.
const char* kTwoStaves =
    "<?xml version=\"1.0\"?><score-partwise version=\"4.0\"><movement-title>Duet</movement-title>"
    "<part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list><part id=\"P1\">"
    "<measure number=\"1\"><attributes><divisions>1</divisions><key><fifths>-1</fifths></key>"
    "<time><beats>4</beats><beat-type>4</beat-type></time><staves>2</staves>"
    "<clef number=\"1\"><sign>G</sign><line>2</line></clef><clef number=\"2\"><sign>F</sign><line>4</line></clef>"
    "</attributes><sound tempo=\"60\"/>"
    "<direction><direction-type><pedal type=\"start\"/></direction-type></direction>"
    "<note><pitch><step>C</step><octave>5</octave></pitch><duration>4</duration><type>whole</type><staff>1</staff></note>"
    "<backup><duration>4</duration></backup>"
    "<note><pitch><step>C</step><octave>3</octave></pitch><duration>2</duration><type>half</type><staff>2</staff></note>"
    "<note><pitch><step>G</step><octave>3</octave></pitch><duration>2</duration><type>half</type><staff>2</staff></note>"
    "<direction><direction-type><pedal type=\"stop\"/></direction-type></direction>"
    "</measure></part></score-partwise>";

TEST(Read, ScoreOrError) {
    const ValueDict d = score_file_read(bytes_of(kTwoStaves));
    EXPECT_EQ(field(d, "title"), Value("Duet"));
    EXPECT_EQ(field(d, "staves"), Value(std::int64_t{2}));
    EXPECT_EQ(keyed_notes(d).size(), 3u);
    EXPECT_EQ(error_of(score_file_read(bytes_of("PK\x03\x04 not really an archive"))), "ERR_NOT_SCORE");
    // Timewise documents get their own error from both read and midi.
    EXPECT_EQ(error_of(score_file_read(bytes_of("<score-timewise/>"))), "ERR_SCORE_TIMEWISE");
    EXPECT_EQ(error_of(score_file_midi(bytes_of("<score-timewise/>"))), "ERR_SCORE_TIMEWISE");
}

// MusicXML to a MIDI file, read back by our reader and by an independent one (mido).
TEST(Midi, FileReadsBackInBothReaders) {
    // Skips the test on platforms other than Linux.
    TARSEL_LINUX_ONLY("reads the file back with python3 and mido");
    const ValueDict d = score_file_midi(bytes_of(kTwoStaves));
    ASSERT_NE(d.find("midi"), nullptr);
    const PackedBytes& file = field(d, "midi").as<PackedBytes>();

    const MidiReadResult read = read_midi_file(file);
    ASSERT_TRUE(std::holds_alternative<MidiFileData>(read));
    const MidiFileData& m = std::get<MidiFileData>(read);
    const struct {
        double start, end;
        int key, hand;
    } expected[] = {{0, 2, 48, 1}, {0, 4, 72, 0}, {2, 4, 55, 1}};  // one quarter per second
    ASSERT_EQ(m.notes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(m.notes[i].start, expected[i].start);
        EXPECT_DOUBLE_EQ(m.notes[i].end, expected[i].end);
        EXPECT_EQ(m.notes[i].key, expected[i].key);
        EXPECT_EQ(m.notes[i].hand, expected[i].hand);
        // With no dynamics printed, every note is written at velocity 80.
        EXPECT_EQ(m.notes[i].velocity, 80);
    }
    ASSERT_EQ(m.pedals.size(), 1u);
    // The pedal stop comes after the halves, so the pedal lifts at the measure's end, 4 s at 60
    // per minute.
    EXPECT_DOUBLE_EQ(m.pedals[0].up, 4.0);
    ASSERT_EQ(m.keys.size(), 1u);
    EXPECT_EQ(m.keys[0].fifths, -1);
    EXPECT_DOUBLE_EQ(m.bpm, 60.0);

    if (!test::have_python3()) GTEST_SKIP() << "no python3";
    // The script body prints each message with its absolute tick, so both event order and timing
    // are compared.
    const test::MidoDump dump = test::mido_dump(
        file,
        "    if m.type in ('note_on', 'note_off'): print(tick, m.type, m.note, m.velocity)\n"
        "    elif m.type == 'control_change': print(tick, 'cc', m.control, m.value)\n"
        "    elif m.type == 'set_tempo': print(tick, 'tempo', m.tempo)\n"
        "    elif m.type == 'time_signature': print(tick, 'time', m.numerator, m.denominator)\n"
        "    elif m.type == 'key_signature': print(tick, 'key', m.key)\n"
        "    elif m.type == 'track_name': print(tick, 'name', m.name)\n"
        "    elif m.type == 'end_of_track': print(tick, 'end')\n");
    const std::string output = dump.text + (dump.ok ? "" : "(failed)");
    // A tempo of 1000000 µs per quarter is 60 per minute, and with 960 ticks per quarter the whole
    // note ends at 3840. Note-offs carry velocity 64, and the pedal is pressed at 0 and lifted
    // with the note.
    EXPECT_EQ(output,
              "1 960 3\n"
              "0 name Duet\n0 tempo 1000000\n0 time 4 4\n0 key F\n0 end\n"
              "0 name Right hand\n0 cc 64 127\n0 note_on 72 80\n3840 note_off 72 64\n3840 cc 64 0\n3840 end\n"
              "0 name Left hand\n0 note_on 48 80\n1920 note_off 48 64\n1920 note_on 55 80\n3840 note_off 55 64\n"
              "3840 end\n");
}

}  // namespace
}  // namespace tarsel
