/*
 * Tests MidiOut and the scheduling layer beneath it. midi_out_delay, MidiSchedule's due-order
 * writing and silencing, and write_midi_message's retrying are driven directly against
 * RecordingPort, an in-memory port. MidiOut itself is run end to end against FakeMidi, which lists
 * the given outputs, refuses the paths in `refuse`, records each write with its path and time, and
 * counts open outputs. MidiOut writes and closes from scheduler threads, so the fixture tests wait
 * on the fake's condition and on os::wait_detached before comparing and before the fake is
 * destroyed.
 */
#include "midi_ports/midi_out.h"
#include "os/threads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "midi_ports/midi_fake.h"
#include "midi_ports/midi_schedule.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using test::FakeMidi;
using test::FakeWrite;
using Bytes = std::vector<MidiBytes>;

// An output port that keeps what it is given.
struct RecordingPort final : MidiOutputPort {
    // Every message the port accepted, in the order it was written.
    Bytes written;
    int busy = 0;  // answer not ready this many times first
    // While `busy` is above zero each call refuses and counts it down, so a retrying caller sees
    // exactly `busy` refusals before the message is kept.
    MidiWrite write(const MidiBytes& bytes) override {
        if (busy > 0) {
            --busy;
            return MidiWrite::not_ready;
        }
        written.push_back(bytes);
        return MidiWrite::ok;
    }
};

// Drops the path and time from the fake's records so tests can compare byte sequences alone.
Bytes bytes_of(const std::vector<FakeWrite>& writes) {
    Bytes out;
    for (const FakeWrite& w : writes) out.push_back(w.bytes);
    return out;
}

// The pair that silence and shutdown write for channel 1: sustain pedal (controller 64) off, then
// all notes off (controller 123).
const MidiBytes sustain_off{0xB0, 0x40, 0}, all_off{0xB0, 0x7B, 0};

// Milliseconds become whole microseconds, truncated (1.2345 ms gives 1234 us); negative, NaN and
// minus-infinite delays become 0; anything above 60 000 ms, infinity included, is capped at 60 000
// 000 us.
TEST(MidiOutDelay, ClampsAndTruncates) {
    const struct {
        double ms;
        std::int64_t us;
    } cases[] = {
        {0, 0},
        {-5, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {1.2345, 1234},
        {250, 250000},
        {60000, 60000000},
        {90000, 60000000},
        {std::numeric_limits<double>::infinity(), 60000000},
    };
    for (const auto& c : cases) EXPECT_EQ(midi_out_delay(c.ms).count(), c.us) << c.ms;
}

// Each step moves the clock to a later instant. At -1 ms nothing is due; at 0 the two messages due
// then go out in push order (2, 5); at 249 only the one due at 100 goes; at 250 the three equal
// instants go in push order (3, 4, 6); at 10 000 the last one goes.
TEST(MidiSchedule, WritesInDueOrderAndEqualInstantsInPushOrder) {
    using Clock = MidiSchedule::Clock;
    const Clock::time_point t0{};
    MidiSchedule schedule;
    RecordingPort port;
    // (due in ms, marker); the marker goes out as the note number.
    const std::pair<int, std::uint8_t> pushes[] = {{500, 1}, {0, 2}, {250, 3}, {250, 4},
                                                   {0, 5},   {250, 6}, {100, 7}};
    for (auto [ms, marker] : pushes) schedule.push(t0 + std::chrono::milliseconds(ms), {0xA0, marker, 0});

    const struct {
        int now_ms;
        std::vector<std::uint8_t> markers;
    } steps[] = {{-1, {}}, {0, {2, 5}}, {249, {7}}, {250, {3, 4, 6}}, {10000, {1}}};
    for (const auto& step : steps) {
        port.written.clear();
        // write_due reads the time through the function it is given, which lets the test fix
        // "now".
        schedule.write_due(port, [&] { return t0 + std::chrono::milliseconds(step.now_ms); });
        std::vector<std::uint8_t> markers;
        for (const MidiBytes& b : port.written) markers.push_back(b[1]);
        EXPECT_EQ(markers, step.markers) << "at " << step.now_ms << " ms";
    }
    EXPECT_FALSE(schedule.next_due());
}

struct SilenceCase {
    const char* name;
    Bytes played;    // written at once, in order
    Bytes expected;  // what silence writes afterwards
};

// Silence ends each note still sounding, in start order, with a velocity-0 note-off on the note's
// own channel. A note-on with velocity 0, or any note-off of the same channel and key, ends every
// earlier start of that key. It then writes the controller pair for channel 1 and for every other
// channel that had a note-on written, even an ended one; other message kinds mark nothing.
TEST(MidiSchedule, SilenceEndsTheNotesItStartedOnTheirOwnChannels) {
    const SilenceCase cases[] = {
        {"nothing sounding", {}, {sustain_off, all_off}},
        {"one note", {{0x90, 60, 100}}, {{0x80, 60, 0}, sustain_off, all_off}},
        {"ended note", {{0x90, 60, 100}, {0x80, 60, 5}}, {sustain_off, all_off}},
        {"velocity 0 ends", {{0x90, 60, 100}, {0x90, 60, 0}}, {sustain_off, all_off}},
        {"twice the same key", {{0x90, 60, 1}, {0x90, 60, 2}},
         {{0x80, 60, 0}, {0x80, 60, 0}, sustain_off, all_off}},
        {"one note-off ends both", {{0x90, 60, 1}, {0x90, 60, 2}, {0x80, 60, 0}},
         {sustain_off, all_off}},
        {"channel 2 note", {{0x91, 62, 100}},
         {{0x81, 62, 0}, sustain_off, all_off, {0xB1, 0x40, 0}, {0xB1, 0x7B, 0}}},
        {"note-off of another channel leaves it", {{0x90, 60, 1}, {0x83, 60, 0}},
         {{0x80, 60, 0}, sustain_off, all_off}},
        {"ended channel still gets its controllers", {{0x9F, 10, 1}, {0x8F, 10, 0}},
         {sustain_off, all_off, {0xBF, 0x40, 0}, {0xBF, 0x7B, 0}}},
        {"list order", {{0x95, 70, 1}, {0x90, 50, 1}, {0x95, 40, 1}},
         {{0x85, 70, 0}, {0x80, 50, 0}, {0x85, 40, 0}, sustain_off, all_off,
          {0xB5, 0x40, 0}, {0xB5, 0x7B, 0}}},
        {"other messages do not count", {{0xB2, 64, 127}, {0xC4, 1, 0}, {0xA6, 60, 1}},
         {sustain_off, all_off}},
    };
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        MidiSchedule schedule;
        RecordingPort port;
        for (const MidiBytes& b : c.played) schedule.push({}, b);
        // A message that is never due stays queued, so pending() reaching 0 shows that silence
        // drops queued messages rather than writing them.
        schedule.push(MidiSchedule::Clock::time_point::max(), {0x90, 99, 99});  // never due
        schedule.write_due(port, [] { return MidiSchedule::Clock::time_point{}; });
        ASSERT_EQ(port.written, c.played);
        port.written.clear();
        schedule.silence(port);
        EXPECT_EQ(port.written, c.expected);
        EXPECT_EQ(schedule.pending(), 0u);
        // The list and the channels start afresh after a silence.
        port.written.clear();
        // Only channel 1's pair follows, which shows that silence cleared both the sounding notes
        // and the channels it had seen.
        schedule.shutdown(port);
        EXPECT_EQ(port.written, (Bytes{sustain_off, all_off}));
    }
}

// Three refusals still end in one write; with far more refusals than the retry allows, nothing is
// written.
TEST(MidiSchedule, NotReadyIsRetriedThenGivenUp) {
    RecordingPort port;
    port.busy = 3;
    write_midi_message(port, {0x90, 1, 1});
    EXPECT_EQ(port.written, (Bytes{{0x90, 1, 1}}));
    port.written.clear();
    port.busy = 100000;
    write_midi_message(port, {0x90, 2, 2});  // gives up after about a second
    EXPECT_TRUE(port.written.empty());
}

class MidiOutFake : public testing::Test {
protected:
    void SetUp() override {
        // Two outputs share the name "Synth" under different paths, and the path "b" refuses to
        // open.
        fake.outputs = {{"Synth", "s1"}, {"Synth", "s2"}, {"Other", "o"}, {"Broken", "b"}};
        fake.refuse = {"b"};
    }
    // The objects are gone by now; their threads must be too before the fake goes.
    void TearDown() override { wait_closed(); }
    // Waits until every scheduler has closed its port.
    void wait_closed() {
        // Waits until the fake reports no open output, then until every detached thread has
        // finished.
        ASSERT_TRUE(fake.wait_for([](const auto&, int open) { return open == 0; }));
        ASSERT_TRUE(os::wait_detached(5s));
    }
    // Waits for at least `count` writes and returns all the bytes written so far, which may be
    // more than `count`.
    Bytes wait_writes(std::size_t count) {
        EXPECT_TRUE(fake.wait_for([&](const auto& w, int) { return w.size() >= count; }));
        return bytes_of(fake.writes());
    }
    FakeMidi fake;
};

// Names are listed with duplicates, and opening matches the exact, case-sensitive name. Every
// round sends and silences whether or not its open succeeded, so calls on a failed port must be
// harmless.
TEST_F(MidiOutFake, PortsAndOpen) {
    EXPECT_EQ(MidiOut::ports(), (PackedStrings{"Synth", "Synth", "Other", "Broken"}));
    MidiOut out;
    const struct {
        const char* name;
        bool opens;
    } cases[] = {{"Synth", true}, {"synth", false}, {"Other", true}, {"Broken", false},
                 {"Synth", true}, {"", false},      {"Nope", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(out.open(c.name), c.opens);
        out.send(0, 0x90, 1, 1);
        out.silence();
        if (!c.opens) {
            // A failed open leaves no port, not even the one open before.
            wait_closed();
            EXPECT_EQ(fake.open_outputs(), 0);
        }
    }
    out.close();
    wait_closed();
    // A duplicated name opens its first listed path, so s2 never receives anything.
    for (const FakeWrite& w : fake.writes()) EXPECT_NE(w.path, "s2");
}

// Status is masked to 8 bits and data to 7: 0x1C0 becomes 0xC0, 200 becomes 0x48 and 300 becomes
// 0x2C; -1 becomes 0xFF or 0x7F, and 128 becomes 0. A status below 0x80 is passed on unchanged.
TEST_F(MidiOutFake, SendMasksItsNumbersAndNegativeOrNaNDelaysAreNow) {
    MidiOut out;
    ASSERT_TRUE(out.open("Other"));
    out.send(0, 0x1C0, 200, 300);
    out.send(-5, 0x90, 60, 100);
    out.send(std::nan(""), -1, -1, 128);
    out.send(0, 0x7F, 0xFF, 0x80);
    EXPECT_EQ(wait_writes(4),
              (Bytes{{0xC0, 0x48, 0x2C}, {0x90, 60, 100}, {0xFF, 0x7F, 0}, {0x7F, 0x7F, 0}}));
}

TEST_F(MidiOutFake, DelayedMessagesGoOutInDueOrderAndNeverEarly) {
    MidiOut out;
    ASSERT_TRUE(out.open("Other"));
    // The delays are far apart, so a slow machine that takes long between the sends still
    // sends all four before the first delayed one is due.
    auto sent = std::chrono::steady_clock::now();
    out.send(600, 0xA0, 3, 0);
    out.send(0, 0xA0, 1, 0);
    out.send(300, 0xA0, 2, 0);
    out.send(0, 0xA0, 4, 0);  // an equal delay follows its send order
    Bytes written = wait_writes(4);
    EXPECT_EQ(written, (Bytes{{0xA0, 1, 0}, {0xA0, 4, 0}, {0xA0, 2, 0}, {0xA0, 3, 0}}));
    auto w = fake.writes();
    EXPECT_GE(w[2].at - sent, 300ms);
    EXPECT_GE(w[3].at - sent, 600ms);
}

// The 100 ms note is still queued when silence comes, so it is dropped and channel 3 gets no
// controllers. The two written notes get note-offs, then come channel 1's pair and channel 2's
// pair; close adds another channel-1 pair.
TEST_F(MidiOutFake, SilenceDropsThePending) {
    MidiOut out;
    ASSERT_TRUE(out.open("Other"));
    out.send(0, 0x90, 60, 100);
    out.send(0, 0x91, 61, 100);
    out.send(100, 0x92, 62, 100);
    ASSERT_EQ(wait_writes(2).size(), 2u);
    out.silence();
    out.close();
    wait_closed();
    EXPECT_EQ(bytes_of(fake.writes()),
              (Bytes{{0x90, 60, 100}, {0x91, 61, 100},
                     {0x80, 60, 0}, {0x81, 61, 0}, sustain_off, all_off, {0xB1, 0x40, 0}, {0xB1, 0x7B, 0},
                     sustain_off, all_off}));
}

// Leaving the scope writes what is already due, drops the 10 s note, ends note 60 (64 was already
// ended) and writes channel 1's pair.
TEST_F(MidiOutFake, CloseWritesWhatIsDueThenSilencesAndCloses) {
    {
        MidiOut out;
        ASSERT_TRUE(out.open("Other"));
        out.send(0, 0x90, 60, 100);
        out.send(0, 0x90, 64, 100);
        out.send(0, 0x80, 64, 0);
        out.send(10000, 0x90, 67, 100);
    }  // freeing closes as close does
    wait_closed();
    EXPECT_EQ(bytes_of(fake.writes()),
              (Bytes{{0x90, 60, 100}, {0x90, 64, 100}, {0x80, 64, 0}, {0x80, 60, 0}, sustain_off,
                     all_off}));
    // An unopened MidiOut accepts send, silence and close and writes nothing, so the count stays
    // at 6.
    MidiOut idle;
    idle.send(0, 0x90, 1, 1);
    idle.silence();
    idle.close();
    EXPECT_EQ(fake.writes().size(), 6u);
}

// Each reopen replaces a scheduler that is still silencing a port set to refuse 20 times. Because
// the new note goes out only after the old silence, each round yields four consecutive writes: its
// note, that note's note-off, then channel 1's pair.
TEST_F(MidiOutFake, ReopeningTheSamePortWaitsForTheOldScheduler) {
    MidiOut out;
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(out.open("Other"));
        out.send(0, 0x90, std::uint8_t(round), 1);
        ASSERT_EQ(wait_writes(std::size_t(round) * 4 + 1).back(), (MidiBytes{0x90, std::uint8_t(round), 1}));
        // The old scheduler's silence is slowed by a port that is not ready at first.
        fake.not_ready("o", 20);
    }
    out.close();
    wait_closed();
    Bytes written = bytes_of(fake.writes());
    ASSERT_EQ(written.size(), 20u);
    for (int round = 0; round < 5; ++round) {
        Bytes expected{{0x90, std::uint8_t(round), 1}, {0x80, std::uint8_t(round), 0}, sustain_off, all_off};
        EXPECT_EQ(Bytes(written.begin() + round * 4, written.begin() + round * 4 + 4), expected);
    }
}

// Two MidiOut objects on different ports run at once, and each close ends only its own note: s1
// gets the note-off for key 1 and o the one for key 2.
TEST_F(MidiOutFake, SeveralPortsAtOnce) {
    MidiOut a, b;
    ASSERT_TRUE(a.open("Synth"));
    ASSERT_TRUE(b.open("Other"));
    a.send(0, 0x90, 1, 1);
    b.send(0, 0x90, 2, 1);
    wait_writes(2);
    EXPECT_EQ(fake.open_outputs(), 2);
    a.close();
    b.close();
    wait_closed();
    for (const FakeWrite& w : fake.writes()) {
        if (w.bytes[0] == 0x80) {
            EXPECT_EQ(w.bytes[1], w.path == "s1" ? 1 : 2);
        }
    }
}

}  // namespace
}  // namespace tarsel
