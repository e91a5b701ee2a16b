/*
 * Checks the byte-level output of the MIDI writer: VLQ encoding, the fixed file header and tempo
 * track, and how note and pedal rows become events in the two part tracks. The helper decode
 * parses the written file strictly and returns each part's name and its absolute-tick events,
 * which the table-driven tests compare with expected lists. The last two tests read the file back,
 * once with this library's reader and once with python3 and mido. Their results tie the fixed
 * bytes to 960 ticks per beat at 120 bpm, so one second is 1920 ticks.
 */
#include "music/midi_write.h"

#include "linux_only.h"
#include "music/midi_file_class.h"
#include "music/midi_read.h"
#include "music/mido_dump.h"
#include "music/vlq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace tarsel {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One 3-byte channel message at its absolute tick. The defaulted equality lets EXPECT_EQ compare
// whole event lists.
struct Event {
    std::uint64_t tick;
    std::uint8_t status, a, b;
    bool operator==(const Event&) const = default;
};

// Lets gtest print an event in a failure message, with the bytes shown as numbers rather than
// characters.
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.tick << ", " << int(e.status) << ", " << int(e.a) << ", " << int(e.b) << "}";
}

// Decodes the written layout strictly: VLQs of at most 4 bytes, 3-byte messages, the
// leading name event and the closing end of track.
struct Track {
    std::string name;
    std::vector<Event> events;
};

// Reads 7 bits per byte, high bits first, while the top bit says more follow. For example 0x81
// 0x00 gives 128. A fifth byte is never read: the check fails and the partial value is returned.
// Running past the end throws from at().
std::uint64_t read_vlq(const Bytes& b, std::size_t& i) {
    std::uint64_t v = 0;
    for (int n = 0; n < 4; ++n) {
        const std::uint8_t c = b.at(i++);
        v = (v << 7) | (c & 0x7F);
        if (!(c & 0x80)) return v;
    }
    ADD_FAILURE() << "variable-length quantity longer than 4 bytes";
    return v;
}

// The header and the tempo track must match byte for byte. The part tracks start at offset 33, the
// 14 header bytes plus the 19 tempo-track bytes. Every part must begin with a delta of 0 and a
// name event, and end with the 4-byte end of track.
std::vector<Track> decode(const Bytes& file) {
    const Bytes head = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 3, 0x03, 0xC0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), file.begin()));
    const Bytes conductor = {'M', 'T', 'r', 'k', 0, 0, 0, 11, 0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20, 0, 0xFF, 0x2F, 0};
    EXPECT_TRUE(std::equal(conductor.begin(), conductor.end(), file.begin() + 14));
    std::vector<Track> tracks;
    std::size_t i = 33;
    while (i < file.size()) {
        EXPECT_TRUE(std::equal(file.begin() + i, file.begin() + i + 4, Bytes{'M', 'T', 'r', 'k'}.begin()));
        // The chunk length is big-endian. The first byte is widened before the shift so that
        // shifting by 24 cannot overflow.
        const std::size_t length = (std::size_t{file[i + 4]} << 24) | (file[i + 5] << 16) | (file[i + 6] << 8) | file[i + 7];
        i += 8;
        const std::size_t end = i + length;
        Track t;
        EXPECT_EQ(file.at(i), 0);
        EXPECT_EQ(file.at(i + 1), 0xFF);
        EXPECT_EQ(file.at(i + 2), 0x03);
        i += 3;
        const std::uint64_t name_length = read_vlq(file, i);
        t.name.assign(file.begin() + i, file.begin() + i + name_length);
        i += name_length;
        std::uint64_t tick = 0;
        // More than 4 bytes left means another event follows. The last 4 bytes are the end of
        // track, which is checked after the loop.
        while (end - i > 4) {
            tick += read_vlq(file, i);
            t.events.push_back({tick, file.at(i), file.at(i + 1), file.at(i + 2)});
            i += 3;
        }
        EXPECT_EQ(Bytes(file.begin() + i, file.begin() + end), (Bytes{0, 0xFF, 0x2F, 0}));
        i = end;
        tracks.push_back(std::move(t));
    }
    EXPECT_EQ(tracks.size(), 2u);
    return tracks;
}

// The output starts with a 0xAA byte, so each case also checks that write_vlq appends rather than
// replaces. The all-ones value needs 10 bytes, 64 bits in groups of 7.
TEST(WriteVlq, Encodings) {
    const struct {
        std::uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}}, {127, {0x7F}}, {128, {0x81, 0x00}}, {0x3FFF, {0xFF, 0x7F}}, {0x4000, {0x81, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {~std::uint64_t{0}, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& c : cases) {
        Bytes out = {0xAA};
        write_vlq(out, c.value);
        Bytes want = {0xAA};
        want.insert(want.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(out, want) << c.value;
    }
}

// With no rows and no names, each part track is only an empty name and the end of track, 8 bytes
// of body. That gives 14 + 19 + 16 + 16 = 65 bytes.
TEST(MidiWrite, EmptyInputGivesTheBareFile) {
    const Bytes file = write_performance_midi({}, {}, {});
    const Bytes part = {'M', 'T', 'r', 'k', 0, 0, 0, 8, 0, 0xFF, 0x03, 0, 0, 0xFF, 0x2F, 0};
    ASSERT_EQ(file.size(), 65u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), file.begin() + 33));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), file.begin() + 49));
    decode(file);
}

// Notes are rows of five values (start, end, key, velocity, hand) and pedals are rows of two
// (down, up), all in seconds. Each note-off carries velocity 64. In the key-cutting case, the
// second key-60 note starts at 1920, so the first note's off is written there, ahead of the new
// on. That first note's own end at 3840 never appears. Hands 0.5 and NaN go to the first part, and
// hands 1 and 2 to the second. In the clamping case, 130 and 200 become 127, 20.9 becomes key 20,
// and velocities of 0, 0.4 or NaN become 1. kMax is one below the largest 4-byte VLQ, so the
// note-off one tick later still fits.
TEST(MidiWrite, NotesAndPedalsBecomeTrackEvents) {
    constexpr std::uint64_t kMax = 0x0FFFFFFE;
    const struct {
        const char* what;
        std::vector<double> notes, pedals;
        std::vector<Event> part0, part1;
    } cases[] = {
        {"seconds become ticks at 1920 per second", {0.5, 1.0, 60, 100, 0}, {},
         {{960, 0x90, 60, 100}, {1920, 0x80, 60, 64}}, {}},
        {"a note that does not end after its start lasts a tick", {1.0, 0.2, 60, 100, 0}, {},
         {{1920, 0x90, 60, 100}, {1921, 0x80, 60, 64}}, {}},
        {"a later note of the key cuts the earlier, its off first",
         {0.0, 2.0, 60, 90, 0, 1.0, 1.5, 60, 80, 0, 1.0, 1.2, 64, 70, 0}, {},
         {{0, 0x90, 60, 90}, {1920, 0x80, 60, 64}, {1920, 0x90, 60, 80}, {1920, 0x90, 64, 70},
          {2304, 0x80, 64, 64}, {2880, 0x80, 60, 64}}, {}},
        {"notes of one key in both parts cut each other", {0.0, 2.0, 60, 90, 1, 1.0, 1.5, 60, 80, 0}, {},
         {{1920, 0x90, 60, 80}, {2880, 0x80, 60, 64}}, {{0, 0x90, 60, 90}, {1920, 0x80, 60, 64}}},
        {"hands split by the whole part of the value", {0, 1, 60, 1, 0.5, 0, 1, 61, 1, 1, 0, 1, 62, 1, 2, 0, 1, 63, 1, kNaN},
         {}, {{0, 0x90, 60, 1}, {0, 0x90, 63, 1}, {1920, 0x80, 60, 64}, {1920, 0x80, 63, 64}},
         {{0, 0x90, 61, 1}, {0, 0x90, 62, 1}, {1920, 0x80, 61, 64}, {1920, 0x80, 62, 64}}},
        {"values are clamped; NaN times, keys and velocities take the low end",
         {0, 1, 130, 200, 0, 0, 1, 20.9, 0, 0, kNaN, 1, kNaN, kNaN, 0, -3, 1, 40, 0.4, 0}, {},
         {{0, 0x90, 0, 1}, {0, 0x90, 20, 1}, {0, 0x90, 40, 1}, {0, 0x90, 127, 127},
          {1920, 0x80, 0, 64}, {1920, 0x80, 20, 64}, {1920, 0x80, 40, 64}, {1920, 0x80, 127, 64}}, {}},
        {"huge times stay within the 4-byte delta limit", {1e12, kInf, 60, 64, 0}, {1e300, kInf},
         {{kMax, 0x90, 60, 64}, {kMax + 1, 0x80, 60, 64}}, {}},
        {"pedals go to the first part; a press that does not end after it starts is left out",
         {0, 1, 40, 50, 1}, {0.25, 0.5, 2.0, 1.0, 3.0, 3.0, 0.5, 0.75},
         {{480, 0xB0, 64, 127}, {960, 0xB0, 64, 0}, {960, 0xB0, 64, 127}, {1440, 0xB0, 64, 0}},
         {{0, 0x90, 40, 50}, {1920, 0x80, 40, 64}}},
        {"a trailing partial row is ignored", {0, 1, 60, 64, 0, 5, 6}, {0, 1, 2},
         {{0, 0x90, 60, 64}, {0, 0xB0, 64, 127}, {1920, 0x80, 60, 64}, {1920, 0xB0, 64, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tracks = decode(write_performance_midi(c.notes, c.pedals, {}));
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_EQ(tracks[0].events, c.part0);
        EXPECT_EQ(tracks[1].events, c.part1);
    }
}

// The first name goes to the first part and the second to the second; a third is not written. With
// one name, the second part gets an empty one. A 200-byte name is over 127, so its length takes a
// two-byte VLQ.
TEST(MidiWrite, PartNames) {
    const std::vector<std::string> three = {"Right \xC3\xA9", "Left", "Unused"};
    auto tracks = decode(midi_file_write({}, {}, three));
    EXPECT_EQ(tracks[0].name, "Right \xC3\xA9");
    EXPECT_EQ(tracks[1].name, "Left");
    tracks = decode(midi_file_write({}, {}, {"Solo"}));
    EXPECT_EQ(tracks[0].name, "Solo");
    EXPECT_EQ(tracks[1].name, "");
    const std::string long_name(200, 'x');  // a name length that needs two VLQ bytes
    EXPECT_EQ(decode(midi_file_write({}, {}, {long_name}))[0].name, long_name);
}

// What the writer produces, read back by our reader: the notes, hands and pedals return
// at the tick grid.
TEST(MidiWrite, RoundTripThroughTheReader) {
    // Starts and ends of 0.25 s and 0.05 s steps fall exactly on the 1920-per-second grid, so they
    // read back within 1e-9.
    const std::vector<double> notes = {0.0, 0.5, 72, 90, 0, 0.25, 1.0, 48, 60, 1, 0.5, 0.75, 76, 70, 0,
                                       1.0, 1.6, 36, 50, 1, 1.2, 1.3, 72, 99, 0};
    const std::vector<double> pedals = {0.1, 0.9, 1.0, 1.7};
    const MidiReadResult r = read_midi_file(write_performance_midi(notes, pedals, std::vector<std::string>{"R", "L"}));
    const MidiFileData& d = std::get<MidiFileData>(r);
    ASSERT_EQ(d.notes.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const double* row = &notes[i * 5];
        EXPECT_NEAR(d.notes[i].start, row[0], 1e-9) << i;
        EXPECT_NEAR(d.notes[i].end, row[1], 1e-9) << i;
        EXPECT_EQ(d.notes[i].key, row[2]) << i;
        EXPECT_EQ(d.notes[i].velocity, row[3]) << i;
        EXPECT_EQ(d.notes[i].hand, row[4]) << i;
    }
    ASSERT_EQ(d.pedals.size(), 2u);
    EXPECT_NEAR(d.pedals[1].down, 1.0, 1e-9);
    EXPECT_NEAR(d.pedals[1].up, 1.7, 1e-9);
    ASSERT_EQ(d.tracks.size(), 2u);
    EXPECT_EQ(d.tracks[0].name, "R");
    EXPECT_EQ(d.tracks[1].name, "L");
    EXPECT_DOUBLE_EQ(d.bpm, 120.0);
}

// An independent reader (mido) sees the same messages at the same absolute ticks.
TEST(MidiWrite, IndependentReaderAgrees) {
    TARSEL_LINUX_ONLY("reads the file back with python3 and mido");
    if (!test::have_python3()) GTEST_SKIP() << "no python3";
    // The last note, at 300 s, checks large deltas: 300 × 1920 = 576000 ticks. The pedal down at
    // 0.1 s lands at tick 192.
    const std::vector<double> notes = {0.0, 0.5, 72, 90, 0, 0.25, 1.0, 48, 60, 1, 0.5, 0.75, 72, 70, 0, 300.0, 301.0, 60, 1, 1};
    const std::vector<double> pedals = {0.1, 0.9};
    const Bytes file = write_performance_midi(notes, pedals, std::vector<std::string>{"Right", "Left"});
    const test::MidoDump dump = test::mido_dump(
        file,
        "    if m.type == 'note_on': print(tick, 'on', m.note, m.velocity)\n"
        "    elif m.type == 'note_off': print(tick, 'off', m.note, m.velocity)\n"
        "    elif m.type == 'control_change': print(tick, 'cc', m.control, m.value)\n"
        "    elif m.type == 'set_tempo': print(tick, 'tempo', m.tempo)\n"
        "    elif m.type == 'track_name': print(tick, 'name', m.name)\n"
        "    elif m.type == 'end_of_track': print(tick, 'end')\n");
    EXPECT_TRUE(dump.ok);
    const std::string& output = dump.text;
    // Expected: the type-1 header line, then the tempo track, then each part with its name at tick
    // 0 and its own end of track at its last event.
    EXPECT_EQ(output,
              "1 960 3\n"
              "0 tempo 500000\n0 end\n"
              "0 name Right\n0 on 72 90\n192 cc 64 127\n960 off 72 64\n960 on 72 70\n1440 off 72 64\n1728 cc 64 0\n1728 end\n"
              "0 name Left\n480 on 48 60\n1920 off 48 64\n576000 on 60 1\n577920 off 60 64\n577920 end\n");
}

}  // namespace
}  // namespace tarsel
