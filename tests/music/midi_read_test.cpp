/*
 * Tests for reading MIDI files: each test builds a small Standard MIDI File byte by byte with the
 * test helpers, reads it with read_midi_file, and checks the notes, pedals, tracks, bars, beats,
 * marks, key changes and lyric lines it returns, or the error string. Times are in seconds, and
 * most cases use 480 ticks per quarter at the default tempo. Further tests cover every truncated
 * prefix of one file, a file written by csvmidi, and the Dictionary form from midi_file_parse. The
 * last tests check that per-thread lists kept between reads neither leak one file into the next
 * nor stay above kKeptReadBytes.
 */
#include "music/midi_read.h"

#include "music/midi_file_class.h"

#include "linux_only.h"
#include "music/midi_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace tarsel {
namespace {

using test::Bytes;
using test::cat;
using test::chunk;
using test::header;
using test::meta;
using test::one_track;

constexpr double kTick = 1.0 / 960.0;  // 480 per quarter at the default 120 per minute

// Records a non-fatal failure and returns an empty record on an error string, so the caller's
// later size assertions fail instead of std::get throwing on the wrong alternative; on success it
// moves the data out of the variant.
MidiFileData read_ok(const Bytes& bytes) {
    MidiReadResult r = read_midi_file(bytes);
    if (auto* e = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "read failed: " << *e;
        return {};
    }
    return std::get<MidiFileData>(std::move(r));
}

// Gives "no error" when the read succeeds, so a comparison against an expected code shows an
// unexpected success as a plain mismatch.
std::string read_error(const Bytes& bytes) {
    MidiReadResult r = read_midi_file(bytes);
    auto* e = std::get_if<std::string>(&r);
    return e ? *e : std::string("no error");
}

// Expected values: start and end in seconds, key after clamping.
struct Note { double start, end; int key, velocity; };

// One table row: a label for SCOPED_TRACE, the raw events of a single track (end of track is
// appended by one_track), and the notes expected in result order.
struct NoteCase {
    const char* what;
    Bytes events;  // one track, 480 ticks per quarter
    std::vector<Note> notes;
};

TEST(MidiRead, PairsNotesOfOneTrack) {
    constexpr double q = 0.1;  // a delta of 96 ticks
    // Worked first case: note-ons of key 60 at ticks 0 and 96 and note-offs at 192 and 288;
    // pairing oldest first gives 0 to 0.2 s and 0.1 to 0.3 s. In the sysex case the running-status
    // note-off lands at tick 5 + 96 = 101. Delta 0x83 0x60 is 3 x 128 + 96 = 480 ticks, 0.5 s.
    const std::vector<NoteCase> cases = {
        {"two note-ons of one key end oldest first",
         {0, 0x90, 60, 10, 96, 0x90, 60, 20, 96, 0x80, 60, 0, 96, 0x80, 60, 0},
         {{0, 2 * q, 60, 10}, {q, 3 * q, 60, 20}}},
        {"velocity 0 is a note-off, under running status", {0, 0x90, 60, 90, 96, 60, 0, 0, 62, 80, 96, 62, 0},
         {{0, q, 60, 90}, {q, 2 * q, 62, 80}}},
        {"an off at the note's own tick lasts 0.04 s", {0, 0x90, 64, 1, 0, 0x80, 64, 0}, {{0, 0.04, 64, 1}}},
        {"a note never released ends at the track's last tick", {0, 0x90, 64, 50, 0x83, 0x60, 0xFF, 0x01, 0},
         {{0, 480 * kTick, 64, 50}}},
        {"the tenth channel is dropped, open notes included",
         {0, 0x99, 36, 100, 0, 0x99, 38, 100, 96, 0x89, 36, 0, 0, 0x90, 70, 5, 96, 0x80, 70, 0},
         {{q, 2 * q, 70, 5}}},
        {"keys are clamped to 21..108", {0, 0x90, 5, 7, 0, 0x90, 120, 8, 96, 0x80, 5, 0, 0, 0x80, 120, 0},
         {{0, q, 21, 7}, {0, q, 108, 8}}},
        {"key bytes above 127 never pair with the next channel",
         {0, 0x90, 0xBC, 9, 0, 0x91, 60, 11, 96, 0x81, 60, 0, 96, 0x80, 0xBC, 0},
         {{0, q, 60, 11}, {0, 2 * q, 108, 9}}},
        {"end of track does not end the chunk", {0, 0x90, 60, 10, 0, 0xFF, 0x2F, 0, 96, 0x80, 60, 0},
         {{0, q, 60, 10}}},
        {"system exclusive is skipped and keeps running status",
         {0, 0x90, 60, 10, 5, 0xF0, 2, 1, 2, 96, 60, 0}, {{0, (96 + 5) * kTick, 60, 10}}},
        {"a status byte 0xF1 ends the track", {0, 0x90, 60, 10, 96, 0xF1, 96, 0x80, 60, 0}, {{0, q, 60, 10}}},
        {"program change and pitch bend are skipped", {0, 0xC0, 5, 0, 0xE0, 1, 2, 0, 0x90, 60, 10, 96, 0x80, 60, 0},
         {{0, q, 60, 10}}},
    };
    // Every note of a single track must carry track 0 and hand 0.
    for (const NoteCase& c : cases) {
        SCOPED_TRACE(c.what);
        const MidiFileData d = read_ok(one_track(c.events));
        ASSERT_EQ(d.notes.size(), c.notes.size());
        for (std::size_t i = 0; i < c.notes.size(); ++i) {
            EXPECT_NEAR(d.notes[i].start, c.notes[i].start, 1e-9) << i;
            EXPECT_NEAR(d.notes[i].end, c.notes[i].end, 1e-9) << i;
            EXPECT_EQ(d.notes[i].key, c.notes[i].key) << i;
            EXPECT_EQ(d.notes[i].velocity, c.notes[i].velocity) << i;
            EXPECT_EQ(d.notes[i].hand, 0);
            EXPECT_EQ(d.notes[i].track, 0);
        }
    }
}

// Read refusals: 13 bytes is one short of the 14-byte header, so it is not MIDI; a header of zero
// tracks leaves the chunk after it unread, so no notes are found.
TEST(MidiRead, RefusesWhatIsNotMidiOrHasNoNotes) {
    const Bytes drums = one_track({0, 0x99, 36, 100, 10, 0x89, 36, 0});
    const Bytes head = header(0, 1, 480);
    const struct {
        const char* what;
        Bytes bytes;
        const char* error;
    } cases[] = {
        {"empty", {}, "ERR_NOT_MIDI"},
        {"13 bytes", Bytes(head.begin(), head.begin() + 13), "ERR_NOT_MIDI"},
        {"a data byte before any status", one_track({0, 60, 10, 0, 0x90, 60, 10, 0x80, 60, 0}), "ERR_NO_NOTES"},
        {"RIFF", cat({{'R', 'I', 'F', 'F'}, Bytes(20, 0)}), "ERR_NOT_MIDI"},
        {"header only", header(0, 1, 480), "ERR_NO_NOTES"},
        {"drums only", drums, "ERR_NO_NOTES"},
        {"zero tracks announced", cat({header(0, 0, 480), chunk({0, 0x90, 60, 1})}), "ERR_NO_NOTES"},
    };
    // read_error turns an unexpected success into "no error", which then fails this comparison.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes), c.error) << c.what;
}

TEST(MidiRead, FormatOneTracksNamesTempoAndForeignChunks) {
    // The tempo 0x0F4240 is 1,000,000 microseconds per quarter, 60 per minute at tick 0; at tick
    // 480 it becomes 0x07A120, 500,000 microseconds, or 0.5 s per quarter.
    const Bytes conductor = cat({meta(0x03, "Conductor"), {0, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40},  // 1 s per quarter
                                 {0x83, 0x60, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20}, {0, 0xFF, 0x2F, 0}});
    // Key 72 is held for 0x87 0x40 = 960 ticks: quarter 0 at 1 s plus quarter 1 at 0.5 s ends it
    // at 1.5 s.
    const Bytes right = cat({meta(0x03, "  "), meta(0x03, "Later"), {0, 0x90, 72, 90, 0x87, 0x40, 0x80, 72, 0},
                             {0, 0xFF, 0x2F, 0}});
    // Key 40 sounds from tick 480 (1.0 s) to 960 (1.5 s); key 30 is turned on and off at tick 960,
    // so it gets the 0.04 s minimum and ends at 1.54 s.
    const Bytes left = cat({meta(0x03, "  Left\t"), {0x83, 0x60, 0x90, 40, 70, 0x83, 0x60, 0x80, 40, 0},
                            {0, 0x90, 30, 60, 0, 0x80, 30, 0}, {0, 0xFF, 0x2F, 0}});
    // Five chunks follow a header announcing five: the conductor with no notes, a foreign XFIL
    // chunk, then the two note tracks; only the chunks with notes appear in tracks.
    const Bytes file = cat({header(1, 5, 480), chunk(conductor), chunk({1, 2, 3}, "XFIL"), chunk(right),
                            chunk(left)});
    const MidiFileData d = read_ok(file);
    // The bpm is taken from the tempo at tick 0, not the later change.
    EXPECT_DOUBLE_EQ(d.bpm, 60.0);
    ASSERT_EQ(d.tracks.size(), 2u);
    EXPECT_EQ(d.tracks[0].name, "");  // its first name event is blank
    EXPECT_EQ(d.tracks[1].name, "Left");
    EXPECT_EQ(d.tracks[1].notes, 2);
    EXPECT_EQ(d.tracks[1].lo, 30);
    EXPECT_EQ(d.tracks[1].hi, 40);
    // Quarter 0 lasts 1 s, later quarters 0.5 s.
    ASSERT_EQ(d.notes.size(), 3u);
    // Hand follows the track index here: the first note track gets 0, the second 1.
    const struct { double start, end; int key, hand; } want[] = {{0, 1.5, 72, 0}, {1.0, 1.5, 40, 1}, {1.5, 1.54, 30, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(d.notes[i].start, want[i].start) << i;
        EXPECT_DOUBLE_EQ(d.notes[i].end, want[i].end) << i;
        EXPECT_EQ(d.notes[i].key, want[i].key) << i;
        EXPECT_EQ(d.notes[i].hand, want[i].hand) << i;
        EXPECT_EQ(d.notes[i].track, want[i].hand) << i;
    }

    // A header announcing 2 tracks reads the foreign chunk as one of them.
    Bytes two = file;
    // Byte 11 is the low byte of the header's track count; 3 makes conductor, XFIL and right the
    // chunks read, so the left track is never reached and one track with notes remains.
    two[11] = 3;
    EXPECT_EQ(read_ok(two).tracks.size(), 1u);
    // Without a tempo at tick 0 the default gives 120.
    EXPECT_DOUBLE_EQ(read_ok(one_track({0, 0x90, 60, 1, 1, 0x80, 60, 0})).bpm, 120.0);
}

// Pedal cases: in the first, the file ends at tick 480 (0.5 s) and the open press ends 1 s later,
// at 1.5 s. In the second, the value 64 on channel 9 at tick 10 is a down while already down and
// changes nothing, the value 63 on channel 3 at tick 20 releases, and the 0 at tick 20 is an up
// while already up.
TEST(MidiRead, SustainPedalPresses) {
    const struct {
        const char* what;
        Bytes events;
        std::vector<PedalRow> pedals;
    } cases[] = {
        {"a press never released ends 1 s after the file", {0, 0xB0, 64, 127, 0, 0x90, 60, 1, 0x83, 0x60, 0x80, 60, 0},
         {{0, 1.5}}},
        {"a second down is ignored; any channel counts",
         {0, 0xB0, 64, 100, 10, 0xB9, 64, 64, 10, 0xB3, 64, 63, 0, 0xB0, 64, 0, 0, 0x90, 60, 1, 0, 0x80, 60, 0},
         {{0, 20 * kTick}}},
        {"other controllers are not the pedal", {0, 0xB0, 67, 127, 0, 0x90, 60, 1, 0, 0x80, 60, 0}, {}},
    };
    // Each case is a single track at the default tempo, so pedal times follow the 1/960 s tick.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MidiFileData d = read_ok(one_track(c.events));
        ASSERT_EQ(d.pedals.size(), c.pedals.size());
        for (std::size_t i = 0; i < c.pedals.size(); ++i) {
            EXPECT_NEAR(d.pedals[i].down, c.pedals[i].down, 1e-9);
            EXPECT_NEAR(d.pedals[i].up, c.pedals[i].up, 1e-9);
        }
    }
}

// Each case puts a time signature at tick 0; bar length in seconds is 4 x numerator / 2^power
// quarters times 0.5 s, as bar_seconds computes. Beats per bar differs from the numerator for 6/8,
// 12/8 and 9/16 (2, 4 and 3) but not for 3/8 or 7/8.
TEST(MidiRead, BarsAndBeatsFollowTimeSignatures) {
    // The file ends at tick 8 x 480 (two 4/4 bars): bars start at 0 and after every bar
    // length up to and including one that starts on the end tick.
    const Bytes end_two_bars = {0, 0x90, 60, 1, 0x9E, 0x00, 0x80, 60, 0};
    const struct {
        std::uint8_t numerator, denominator_power;
        std::size_t beats_per_bar;
    } cases[] = {{4, 2, 4}, {6, 3, 2}, {12, 3, 4}, {3, 3, 3}, {6, 2, 6}, {7, 3, 7}, {9, 4, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(1 << c.denominator_power));
        const MidiFileData d =
            read_ok(one_track(cat({{0, 0xFF, 0x58, 4, c.numerator, c.denominator_power, 24, 8}, end_two_bars})));
        // For example 6/8: 2 x 6 / 8 = 1.5 s per bar.
        const double bar_seconds = 2.0 * c.numerator / (1 << c.denominator_power);
        ASSERT_GE(d.bars.size(), 2u);
        EXPECT_FLOAT_EQ(d.bars[1], static_cast<float>(bar_seconds));
        const auto downbeats = std::count_if(d.beats.begin(), d.beats.end(), [](const MidiBeat& b) { return b.downbeat; });
        EXPECT_EQ(static_cast<std::size_t>(downbeats), d.bars.size());
        EXPECT_EQ(d.beats.size(), d.bars.size() * c.beats_per_bar);
        ASSERT_EQ(d.times.size(), 1u);
        EXPECT_EQ(d.times[0].beats, c.numerator);
    }

    const MidiFileData plain = read_ok(one_track(end_two_bars));
    EXPECT_EQ(plain.bars, (std::vector<float>{0.0f, 2.0f, 4.0f}));  // the end tick lies on the third bar line
    EXPECT_EQ(plain.beats.size(), 12u);
    ASSERT_EQ(plain.times.size(), 1u);
    EXPECT_EQ(plain.times[0].beat, 0.0);
    EXPECT_EQ(plain.times[0].beat_type, 4);
    // Quarter lines from tick 0 through 3840 + 480 = 4320 in steps of 480 give 10 entries, the
    // last at 4.5 s.
    EXPECT_EQ(plain.quarters.size(), 10u);  // ticks 0 to end + one quarter
    EXPECT_DOUBLE_EQ(plain.quarters.back(), 4.5);

    // 3/4 placed in the middle of the first bar takes effect at the next bar start.
    const MidiFileData moved = read_ok(one_track(cat({{0x83, 0x60, 0xFF, 0x58, 4, 3, 2, 24, 8}, end_two_bars})));
    // The 3/4 placed at tick 480 waits for the bar line at 2.0 s; a 3/4 bar lasts 1.5 s, giving
    // 3.5 s, and the next line at 5.0 s lies past the 4.0 s end.
    EXPECT_EQ(moved.bars, (std::vector<float>{0.0f, 2.0f, 3.5f}));
    ASSERT_EQ(moved.times.size(), 2u);
    EXPECT_EQ(moved.times[1].beat, 1.0);
    EXPECT_EQ(moved.times[1].beats, 3);

    // A numerator of 0 makes one-tick bars: the bar count stops at its limit.
    const Bytes far = {0, 0x90, 60, 1, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 60, 0};
    // With numerator 0 the bars, beats and quarter lines are all cut at their limits (20,000,
    // 20,000 and 200,000) rather than spanning the whole delta.
    const MidiFileData zero = read_ok(one_track(cat({{0, 0xFF, 0x58, 4, 0, 2, 24, 8}, far})));
    EXPECT_EQ(zero.bars.size(), 20000u);
    EXPECT_EQ(zero.beats.size(), 20000u);
    EXPECT_EQ(zero.quarters.size(), 200000u);
}

TEST(MidiRead, SmpteTiming) {
    // 25 frames of 40 ticks: 1000 ticks per second.
    const Bytes events = {0, 0xFF, 0x58, 4, 3, 2, 24, 8, 0, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40,
                          0x87, 0x68, 0x90, 60, 5, 0x83, 0x74, 0x80, 60, 0};
    // Division 0xE728: high byte 0xE7 is -25 as a signed byte, 25 frames per second, and low byte
    // 0x28 is 40 ticks per frame, giving 1000 ticks per second. The note starts after delta 0x87
    // 0x68 = 1000 ticks (1.0 s) and ends 0x83 0x74 = 500 ticks later (1.5 s); the tempo event does
    // not change these times.
    const MidiFileData d = read_ok(one_track(events, 0xE728));
    ASSERT_EQ(d.notes.size(), 1u);
    EXPECT_DOUBLE_EQ(d.notes[0].start, 1.0);
    EXPECT_DOUBLE_EQ(d.notes[0].end, 1.5);
    // Under frame timing no bpm, bars, beats or quarter lines are produced, yet the time signature
    // is still listed.
    EXPECT_EQ(d.bpm, 0.0);
    EXPECT_TRUE(d.bars.empty());
    EXPECT_TRUE(d.beats.empty());
    EXPECT_TRUE(d.quarters.empty());
    ASSERT_EQ(d.times.size(), 1u);
    EXPECT_EQ(d.times[0].beats, 3);

    // Zero ticks per frame is read as one, so times stay finite.
    const MidiFileData z = read_ok(one_track(events, 0xE700));
    // 0xE700 gives 25 x 1 = 25 ticks per second, so tick 1000 lands at 40 s.
    EXPECT_DOUBLE_EQ(z.notes[0].start, 1000.0 / 25.0);
}

TEST(MidiRead, MarkersAndKeyChanges) {
    // The leading delta 0x83 0x60 puts every event at tick 480, 0.5 s.
    const Bytes events = cat({{0x83, 0x60}, {0xFF, 0x06, 6, ' ', 'C', 'o', 'd', 'a', '\n'}, meta(0x07, " \t "),
                              {0, 0xFF, 0x06, 5, 'I', 'n', 0, 'x', 'y'},
                              {0, 0xFF, 0x06, 3, 'A', 0xC3, 'B'},
                              {0, 0xFF, 0x59, 2, 0xFD, 1}, {0, 0xFF, 0x59, 2, 8, 0}, {0, 0xFF, 0x59, 2, 2, 0},
                              {0, 0x90, 60, 1, 0, 0x80, 60, 0}});
    const MidiFileData d = read_ok(one_track(events));
    ASSERT_EQ(d.marks.size(), 3u);
    // Surrounding spaces and the line feed are trimmed; the blank cue text adds no mark, so only
    // three marks are listed.
    EXPECT_EQ(d.marks[0].text, "Coda");
    EXPECT_DOUBLE_EQ(d.marks[0].time, 0.5);
    // The text stops at its zero byte, so "xy" is dropped.
    EXPECT_EQ(d.marks[1].text, "In");
    // The byte 0xC3 followed by 'B' is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF
    // BD.
    EXPECT_EQ(d.marks[2].text, "A\xEF\xBF\xBD" "B");
    // Of the three key events, 0xFD (-3 with minor flag 1) and 2 major are kept; 8 is not listed.
    ASSERT_EQ(d.keys.size(), 2u);
    EXPECT_EQ(d.keys[0].fifths, -3);
    EXPECT_TRUE(d.keys[0].minor);
    EXPECT_EQ(d.keys[1].fifths, 2);
    EXPECT_FALSE(d.keys[1].minor);
}

TEST(MidiRead, LyricLines) {
    struct Syllable { unsigned quarter; std::string text; };
    const struct {
        const char* what;
        std::vector<Syllable> syllables;
        std::vector<LyricLine> lines;
    } cases[] = {
        {"unmarked: hyphens join, spaces separate, a 2 s gap breaks",
         {{0, "Hel-"}, {1, "lo"}, {2, " world"}, {6, "a-"}, {7, " b"}},
         {{0.0, 3.0, "Hello world"}, {3.0, 6.5, "a- b"}}},
        {"marked: slash starts, line feed ends",
         {{0, "/Twin-"}, {1, "kle\r"}, {2, "lit"}, {3, "tle\n"}, {4, "\\star"}},
         {{0.0, 1.0, "Twinkle"}, {1.0, 2.0, "little"}, {2.0, 5.0, "star"}}},
        {"a line of spaces is never emitted", {{0, "  "}, {8, "x"}}, {{4.0, 7.0, "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes events;
        unsigned at = 0;
        for (const Syllable& s : c.syllables) {
            // Unsigned arithmetic relies on syllables given in rising quarter order.
            const unsigned delta = (s.quarter - at) * 480;
            at = s.quarter;
            // Writes the delta as exactly two variable-length bytes (0x80 0x00 for zero), which
            // holds only deltas below 16,384 ticks, about 34 quarters.
            events.insert(events.end(), {static_cast<std::uint8_t>(0x80 | (delta >> 7)), static_cast<std::uint8_t>(delta & 0x7F),
                                         0xFF, 0x05, static_cast<std::uint8_t>(s.text.size())});
            events.insert(events.end(), s.text.begin(), s.text.end());
        }
        // A note is appended so the file has notes and is not refused.
        events.insert(events.end(), {0, 0x90, 60, 1, 0, 0x80, 60, 0});
        const MidiFileData d = read_ok(one_track(events));
        ASSERT_EQ(d.lyrics.size(), c.lines.size());
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(d.lyrics[i].text, c.lines[i].text) << i;
            EXPECT_DOUBLE_EQ(d.lyrics[i].start, c.lines[i].start) << i;
            EXPECT_DOUBLE_EQ(d.lyrics[i].end, c.lines[i].end) << i;
        }
    }
}

// Every prefix of a file that uses most event kinds reads without fault and keeps the
// row invariants.
TEST(MidiRead, TruncatedAtEveryLength) {
    // Track 1 sets 120 per minute and 6/8, adds a key, marker, lyric, pedal press and release, a
    // sysex, and two notes under running status; track 2 adds key 40 on channel 1, so three notes
    // read in full.
    const Bytes track1 = cat({meta(0x03, "Piano"), {0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20},
                              {0, 0xFF, 0x58, 4, 6, 3, 24, 8}, {0, 0xFF, 0x59, 2, 1, 0}, meta(0x06, "A"),
                              meta(0x05, "la-"), {0, 0xB0, 64, 127, 0, 0x90, 60, 80, 0x81, 0x00, 62, 70, 0, 0xF0, 1, 0xF7},
                              {0x81, 0x70, 0x80, 60, 0, 0x83, 0x60, 62, 0, 0, 0xB0, 64, 0, 0, 0xFF, 0x2F, 0}});
    const Bytes track2 = {0, 0x91, 40, 50, 0x8F, 0x00, 0x81, 40, 0, 0, 0xFF, 0x2F, 0};
    const Bytes file = cat({header(1, 2, 480), chunk(track1), chunk(track2)});
    ASSERT_EQ(read_ok(file).notes.size(), 3u);
    for (std::size_t n = 0; n <= file.size(); ++n) {
        const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        MidiReadResult r = read_midi_file(prefix);
        // Fewer than 14 bytes cannot hold the header, so every such prefix is refused as not MIDI.
        if (n < 14) {
            EXPECT_EQ(std::get<std::string>(r), "ERR_NOT_MIDI") << n;
            continue;
        }
        // Any prefix that reads must keep the row rules: keys 21..108, at least 0.04 s long, hand
        // equal to track capped at 1, starts in rising order, pedal up not before down, and at
        // least one bar.
        if (auto* d = std::get_if<MidiFileData>(&r)) {
            for (std::size_t i = 0; i < d->notes.size(); ++i) {
                const NoteRow& row = d->notes[i];
                EXPECT_TRUE(row.key >= 21 && row.key <= 108) << n;
                EXPECT_GE(row.end, row.start + 0.04) << n;
                EXPECT_EQ(row.hand, std::min(row.track, 1)) << n;
                if (i > 0) {
                    EXPECT_LE(d->notes[i - 1].start, row.start) << n;
                }
            }
            for (const PedalRow& p : d->pedals) EXPECT_GE(p.up, p.down) << n;
            EXPECT_FALSE(d->bars.empty()) << n;
        } else {
            // A prefix that fails must fail only for having no notes.
            EXPECT_EQ(std::get<std::string>(r), "ERR_NO_NOTES") << n;
        }
    }
    // A note-on cut after its key byte acts as a note-off: no note is left from it.
    const Bytes cut = cat({header(0, 1, 480), chunk({0, 0x90, 60, 9, 96, 0x80, 60})});
    const MidiFileData d = read_ok(cut);
    ASSERT_EQ(d.notes.size(), 1u);
    EXPECT_NEAR(d.notes[0].end, 0.1, 1e-12);
}

// A file written by another tool (csvmidi, which uses running status).
TEST(MidiRead, ReadsWhatAnotherToolWrote) {
    TARSEL_LINUX_ONLY("writes its file with csvmidi");
    if (!std::filesystem::exists("/usr/bin/csvmidi")) GTEST_SKIP() << "no csvmidi";
    // The process id in the folder name keeps parallel test runs from sharing files.
    const auto dir = std::filesystem::temp_directory_path() / ("tarsel_music_csv_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Tempo 250,000 microseconds per quarter gives 240 per minute and 0.25 s per quarter; at tick
    // 1440 (0.75 s) a note-on with velocity 0 ends key 74.
    std::ofstream(dir / "in.csv") << "0, 0, Header, 1, 2, 480\n"
                                     "1, 0, Start_track\n1, 0, Title_t, \"Melody\"\n1, 0, Tempo, 250000\n"
                                     "1, 0, Time_signature, 3, 2, 24, 8\n1, 0, Note_on_c, 0, 72, 90\n"
                                     "1, 480, Note_off_c, 0, 72, 0\n1, 480, Control_c, 0, 64, 127\n"
                                     "1, 960, Note_on_c, 0, 74, 80\n1, 1440, Note_on_c, 0, 74, 0\n"
                                     "1, 1440, Control_c, 0, 64, 0\n1, 1440, Lyric_t, \"la\"\n1, 1440, End_track\n"
                                     "2, 0, Start_track\n2, 0, Title_t, \"Bass\"\n2, 0, Note_on_c, 1, 36, 70\n"
                                     "2, 1440, Note_off_c, 1, 36, 64\n2, 1440, End_track\n0, 0, End_of_file\n";
    const std::string command = "/usr/bin/csvmidi " + (dir / "in.csv").string() + " " + (dir / "out.mid").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir / "out.mid", std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);

    const MidiFileData d = read_ok(file);
    EXPECT_DOUBLE_EQ(d.bpm, 240.0);
    ASSERT_EQ(d.notes.size(), 3u);
    const struct { double start, end; int key, velocity, track; } rows[] = {
        {0.0, 0.75, 36, 70, 1}, {0.0, 0.25, 72, 90, 0}, {0.5, 0.75, 74, 80, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(d.notes[i].start, rows[i].start) << i;
        EXPECT_DOUBLE_EQ(d.notes[i].end, rows[i].end) << i;
        EXPECT_EQ(d.notes[i].key, rows[i].key) << i;
        EXPECT_EQ(d.notes[i].velocity, rows[i].velocity) << i;
        EXPECT_EQ(d.notes[i].track, rows[i].track) << i;
    }
    ASSERT_EQ(d.tracks.size(), 2u);
    EXPECT_EQ(d.tracks[0].name, "Melody");
    EXPECT_EQ(d.tracks[1].name, "Bass");
    ASSERT_EQ(d.pedals.size(), 1u);
    // Pedal pressed at tick 480 and released at 1440: 0.25 s to 0.75 s.
    EXPECT_DOUBLE_EQ(d.pedals[0].down, 0.25);
    EXPECT_DOUBLE_EQ(d.pedals[0].up, 0.75);
    ASSERT_EQ(d.lyrics.size(), 1u);
    EXPECT_EQ(d.lyrics[0].text, "la");
    EXPECT_DOUBLE_EQ(d.lyrics[0].start, 0.75);
    ASSERT_EQ(d.times.size(), 1u);
    EXPECT_EQ(d.times[0].beats, 3);
    EXPECT_EQ(d.beats.size(), d.bars.size() * 3);
}

// Notes of several tracks, each track's in the order their keys were let go: ordered by
// start, then key, then the order of the records (here the track).
TEST(MidiRead, NotesOfAllTracksInStartKeyAndRecordOrder) {
    // Track 0 holds 62 from 0 and 60 from 480, releasing 60 first at tick 960; track 1 plays 62
    // then 60 one after the other.
    const Bytes first = {0, 0x90, 62, 80, 0x83, 0x60, 0x90, 60, 80, 0x83, 0x60, 0x80, 60, 0, 0, 0x80, 62, 0,
                         0, 0xFF, 0x2F, 0};
    const Bytes second = {0, 0x90, 62, 81, 0x83, 0x60, 0x80, 62, 0, 0, 0x90, 60, 81, 0x83, 0x60, 0x80, 60, 0,
                          0, 0xFF, 0x2F, 0};
    const MidiFileData d = read_ok(cat({header(1, 2, 480), chunk(first), chunk(second)}));
    ASSERT_EQ(d.notes.size(), 4u);
    const struct { double start; int key, velocity, track; } want[] = {
        {0.0, 62, 80, 0}, {0.0, 62, 81, 1}, {0.5, 60, 80, 0}, {0.5, 60, 81, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(d.notes[i].start, want[i].start) << i;
        EXPECT_EQ(d.notes[i].key, want[i].key) << i;
        EXPECT_EQ(d.notes[i].velocity, want[i].velocity) << i;
        EXPECT_EQ(d.notes[i].track, want[i].track) << i;
    }
}

// A thread keeps its lists from one read to the next: what one file leaves in them never
// shows in the next file's result.
TEST(MidiFileParse, FileAfterFileAsOnFreshThreads) {
    const Bytes rich = cat({header(1, 2, 480),
                            chunk(cat({meta(0x03, "Right"), {0, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40},
                                       {0, 0xFF, 0x58, 4, 3, 2, 24, 8, 0, 0xFF, 0x59, 2, 2, 0}, meta(0x06, "A"),
                                       meta(0x05, "la-"), {0, 0xB0, 64, 127, 0, 0x90, 72, 90, 0x87, 0x40, 0x80, 72, 0},
                                       meta(0x05, "la\n"), {0, 0xB0, 64, 0, 0, 0xFF, 0x2F, 0}})),
                            chunk(cat({meta(0x03, "Left"), {0, 0x90, 40, 70, 0x83, 0x60, 0x80, 40, 0},
                                       {0, 0xFF, 0x2F, 0}}))});
    const Bytes small = one_track({0, 0x90, 60, 1, 1, 0x80, 60, 0});
    const Bytes smpte = one_track({0, 0x90, 61, 50, 0x81, 0x00, 0x80, 61, 0}, 0xE728);
    // The list mixes a rich file, a small one, an invalid one, a frame-timed one and a header with
    // no tracks, with repeats, so anything left over between reads would show in a later result.
    const std::vector<Bytes> files = {rich, small, {1, 2, 3}, rich, smpte, header(1, 0, 96), small, rich};
    std::vector<ValueDict> fresh(files.size());
    // Each thread is joined at once, so every file is read by a thread whose kept lists start
    // empty.
    for (std::size_t i = 0; i < files.size(); ++i) std::thread([&, i] { fresh[i] = midi_file_parse(files[i]); }).join();
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(midi_file_parse(files[i]), fresh[i]) << i;
    // The results must differ, or equality of the two runs would prove nothing.
    EXPECT_NE(fresh[0], fresh[1]);
}

// Huge files of the kinds that fill the thread's kept lists without giving many notes.
Bytes huge_file(bool changes_and_markers) {
    // A note from tick 0 to 1 keeps the file from being refused; then the pedal goes down on
    // channel 0, leaving status 0xB0 running.
    Bytes events = {0, 0x90, 60, 80, 1, 0x80, 60, 0, 0, 0xB0, 64, 127};
    if (changes_and_markers) {
        // 600,000 pedal changes under running status, 300,000 presses in the result;
        // 200,000 markers.
        for (int i = 1; i < 600000; ++i) events.insert(events.end(), {1, 64, static_cast<std::uint8_t>(i % 2 ? 0 : 127)});
        for (int i = 0; i < 200000; ++i) events.insert(events.end(), {1, 0xFF, 0x06, 1, 'm'});
    } else {
        // One held pedal reported 2,200,000 times: one press in the result.
        for (int i = 0; i < 2200000; ++i) events.insert(events.end(), {1, 64, 127});
    }
    return one_track(events);
}

// The lists a thread keeps from read to read give their memory back: after a huge file,
// and after a small one on the same thread, they hold no more than the bound.
TEST(MidiFileParse, KeptStorageBoundedAfterHugeFiles) {
    // A small file read after each huge one on the same thread.
    const Bytes small = one_track({0, 0x90, 60, 80, 0x83, 0x60, 0x80, 60, 0});
    const struct {
        const char* what;
        Bytes file;
        std::size_t presses;
    } cases[] = {{"pedal changes and markers", huge_file(true), 300000}, {"one held pedal", huge_file(false), 1}};
    for (const auto& c : cases) {
        const ValueDict d = midi_file_parse(c.file);
        ASSERT_TRUE(d.find("pedals")) << c.what;
        EXPECT_EQ(d.find("pedals")->as<ValueArray>().size(), c.presses) << c.what;
        // The bound must hold after the Dictionary parse, after a small file, and after
        // read_midi_file of the same huge file.
        EXPECT_LE(kept_read_bytes(), kKeptReadBytes) << c.what << " parsed";
        midi_file_parse(small);
        EXPECT_LE(kept_read_bytes(), kKeptReadBytes) << c.what << " parsed, then a small file";
        ASSERT_TRUE(std::holds_alternative<MidiFileData>(read_midi_file(c.file))) << c.what;
        EXPECT_LE(kept_read_bytes(), kKeptReadBytes) << c.what << " read";
    }
}

// An Array holding one value (nested braces of one array would copy it instead).
Value one(Value v) {
    ValueArray a;
    a.push_back(std::move(v));
    return a;
}

TEST(MidiFileParse, DictionaryKeysAndTypes) {
    // Key event 1, 1 is one sharp, minor; the note lasts 0x83 0x60 = 480 ticks, 0.5 s, under the
    // pedal.
    const Bytes file = one_track(cat({{0, 0xFF, 0x59, 2, 1, 1}, meta(0x06, "M"), meta(0x05, "la"),
                                      {0, 0xB0, 64, 127, 0, 0x90, 60, 80, 0x83, 0x60, 0x80, 60, 0, 0, 0xB0, 64, 0}}));
    const ValueDict d = midi_file_parse(file);
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.entries) keys.push_back(k);
    // The keys must appear in this order in entries.
    EXPECT_EQ(keys, (std::vector<std::string>{"notes", "tracks", "pedals", "bars", "beats", "bpm", "marks", "lyrics",
                                              "keys", "quarters", "times"}));
    // Binding the temporary to a const reference keeps it alive for the rest of the test.
    const Value& dict = Value(d);
    // Notes are packed numeric rows; expanded, the row is start, end, key, velocity, hand and
    // track.
    EXPECT_EQ(dict["notes"].as<NumberRows>().expand(), one(ValueArray{0.0, 0.5, 60, 80, 0, 0}).as<ValueArray>());
    ValueDict track;
    track.set("name", "");
    track.set("notes", 1);
    track.set("lo", 60);
    track.set("hi", 60);
    EXPECT_EQ(dict["tracks"], one(track));
    EXPECT_EQ(dict["pedals"], one(ValueArray{0.0, 0.5}));
    EXPECT_EQ(dict["bars"], Value(PackedFloat32{0.0f}));
    EXPECT_EQ(dict["beats"][0], Value(ValueArray{0.0, true}));
    EXPECT_EQ(dict["beats"][1], Value(ValueArray{0.5, false}));
    EXPECT_EQ(dict["bpm"], Value(120.0));
    EXPECT_EQ(dict["marks"], one(ValueArray{0.0, "M"}));
    // The lyric line ends 3 s after its only syllable.
    EXPECT_EQ(dict["lyrics"], one(ValueArray{0.0, 3.0, "la"}));
    EXPECT_EQ(dict["keys"], one(ValueArray{0.0, 1, true}));
    // Quarter lines run from tick 0 through the end tick plus one quarter: 0, 480 and 960 ticks.
    EXPECT_EQ(dict["quarters"], Value(PackedFloat64{0.0, 0.5, 1.0}));
    // Times are packed flat: beat 0, 4 beats, beat type 4 for the default signature.
    EXPECT_EQ(dict["times"], Value(PackedFloat64{0.0, 4.0, 4.0}));

    ValueDict error;
    error.set("error", "ERR_NOT_MIDI");
    // On an error the Dictionary holds only the error key.
    EXPECT_EQ(midi_file_parse({1, 2, 3}), error);
    error.set("error", "ERR_NO_NOTES");
    EXPECT_EQ(midi_file_parse(header(1, 0, 96)), error);
}

}  // namespace
}  // namespace tarsel
