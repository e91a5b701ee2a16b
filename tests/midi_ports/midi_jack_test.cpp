// MidiIn and MidiOut against a real JACK server (dummy driver) and JACK's own MIDI
// programs as the far end.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "midi_ports/midi_in.h"
#include "midi_ports/midi_jack.h"
#include "midi_ports/midi_out.h"
#include "os/threads.h"
#include "os/posix/midi_rtmidi.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::eventually;
using test::JackServer;
using Events = std::vector<std::vector<int>>;

bool has(const PackedStrings& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Rows of a MidiIn queue as (status, first, second), keeping only those `keep` accepts.
template <class Keep> Events rows_of(const PackedFloat64& rows, Keep keep) {
    Events out;
    for (std::size_t i = 0; i + 4 <= rows.size(); i += 4) {
        std::vector<int> row{int(rows[i + 1]), int(rows[i + 2]), int(rows[i + 3])};
        if (keep(row)) out.push_back(row);
    }
    return out;
}

// JACK puts a new connection to work from a later process cycle, so what a client writes
// in the cycles between may be lost. Tests send this controller until it arrives before
// they check what they send next; it is left out of the comparisons.
const std::vector<int> primer = {0xB0, 7, 100};

bool prime(MidiOut& out, const std::function<bool()>& arrived) {
    for (int tries = 0; tries < 50; ++tries) {
        out.send(0, primer[0], primer[1], primer[2]);
        if (eventually(arrived, 200ms)) return true;
    }
    return false;
}

Events without_primer(Events events) {
    std::erase(events, primer);
    return events;
}

class MidiJack : public testing::Test {
protected:
    void SetUp() override {
        set_midi_backend(MidiBackend::jack);
        ASSERT_TRUE(server.ready()) << "jackd did not start; see " << server.log();
    }
    void TearDown() override {
        ASSERT_TRUE(os::wait_detached(5s));
        set_midi_backend(MidiBackend::automatic);
    }
    std::string temp_file(const std::string& stem) {
        return testing::TempDir() + server.unique(stem) + ".txt";
    }
    JackServer server;
};

TEST_F(MidiJack, NotesFromAJackSequencerArriveAsRows) {
    std::string seq = server.unique("seq");
    // A 1/4 s loop: key 60 on at its start for 1/8 s, key 63 on from 1/8 s to 3/16 s.
    Child sequencer({"jack_midiseq", seq, "12000", "0", "60", "6000", "6000", "63", "3000"});
    std::string port = seq + ":out";
    MidiIn in;
    ASSERT_TRUE(eventually([&] { return has(in.ports(""), port); }));
    EXPECT_FALSE(has(in.ports(seq), port));
    double opened = in.now();
    ASSERT_EQ(in.open(seq, ""), PackedStrings{port});

    // The loop plays on and on; wait for one whole turn of it. (The sequencer may drop
    // an event where its loop wraps, so the first rows are not relied on.)
    const Events turn = {{0x90, 60, 64}, {0x80, 60, 64}, {0x90, 63, 64}, {0x80, 63, 64}};
    auto notes = [](const std::vector<int>& r) { return (r[0] & 0xE0) == 0x80; };
    PackedFloat64 rows;
    bool whole_turn = eventually([&] {
        PackedFloat64 more = in.take();
        rows.insert(rows.end(), more.begin(), more.end());
        Events got = rows_of(rows, notes);
        return std::search(got.begin(), got.end(), turn.begin(), turn.end()) != got.end();
    });
    EXPECT_TRUE(whole_turn) << testing::PrintToString(rows_of(rows, notes));
    EXPECT_EQ(rows.size() % 4, 0u);
    for (std::size_t i = 0; i < rows.size(); i += 4) {
        EXPECT_GE(rows[i], opened);
        EXPECT_LE(rows[i], in.now());
        if (i > 0) {
            EXPECT_GE(rows[i], rows[i - 4]);
        }
    }
    in.close();
    EXPECT_TRUE(in.take().empty());
}

TEST_F(MidiJack, SentMessagesReachAJackReaderInDueOrder) {
    std::string dump = server.unique("dump");
    std::string dump_file = temp_file("dump");
    Child reader({"stdbuf", "-oL", "jack_midi_dump", dump}, dump_file);
    std::string port = dump + ":input";
    ASSERT_TRUE(eventually([&] { return has(MidiOut::ports(), port); }));

    MidiOut out;
    ASSERT_TRUE(out.open(port));
    auto dumped = [&] { return without_primer(test::dumped_events(dump_file)); };
    ASSERT_TRUE(prime(out, [&] { return !test::dumped_events(dump_file).empty(); }));
    out.send(40, 0x90, 62, 90);
    out.send(0, 0x90, 60, 100);
    out.send(0, 0xC1, 5, 0);
    out.send(20, 0x80, 60, 0);
    out.send(0, 0xE0, 0, 64);
    const Events sent = {{0x90, 60, 100}, {0xC1, 5}, {0xE0, 0, 64}, {0x80, 60, 0}, {0x90, 62, 90}};
    ASSERT_TRUE(eventually([&] { return dumped().size() >= sent.size(); }))
        << testing::PrintToString(dumped());
    EXPECT_EQ(dumped(), sent);

    out.send(30000, 0x90, 70, 1);  // never due before the close
    out.close();
    Events expected = sent;
    expected.insert(expected.end(), {{0x80, 62, 0}, {0xB0, 64, 0}, {0xB0, 123, 0}});
    ASSERT_TRUE(eventually([&] { return dumped().size() >= expected.size(); }))
        << testing::PrintToString(dumped());
    ASSERT_TRUE(os::wait_detached(5s));
    EXPECT_EQ(dumped(), expected);
    std::remove(dump_file.c_str());
}

TEST_F(MidiJack, OutputReachesOurOwnInputWithTheLengthsOfTheirKinds) {
    // MidiIn needs a source to open its port; the sequencer's notes are filtered out.
    std::string seq = server.unique("loop");
    Child sequencer({"jack_midiseq", seq, "24000", "0", "60", "100"});
    MidiIn in;
    ASSERT_TRUE(eventually([&] { return has(in.ports(""), seq + ":out"); }));
    ASSERT_EQ(in.open(seq, "").size(), 1u);

    // Our own input port is listed for output (but never in MidiIn's unfiltered list).
    std::string own;
    ASSERT_TRUE(eventually([&] {
        for (const std::string& name : MidiOut::ports())
            if (name.find("QuenvaleTarsel") != std::string::npos && name.ends_with(":in")) own = name;
        return !own.empty();
    }));
    for (const std::string& name : in.ports("")) EXPECT_EQ(name.find("QuenvaleTarsel"), std::string::npos);

    MidiOut out;
    ASSERT_TRUE(out.open(own));
    PackedFloat64 rows;
    auto is_primer = [](const std::vector<int>& r) { return r == primer; };
    ASSERT_TRUE(prime(out, [&] {
        PackedFloat64 more = in.take();
        rows.insert(rows.end(), more.begin(), more.end());
        return !rows_of(rows, is_primer).empty();
    }));
    rows.clear();
    out.send(0, 0xC5, 7, 99);
    out.send(0, 0xD5, 33, 99);
    out.send(0, 0xF2, 1, 2);
    out.send(0, 0xF3, 9, 99);
    out.send(0, 0xF8, 0, 0);  // timing clock: not delivered
    out.send(0, 0xE5, 1, 2);
    out.send(0, 0x95, 72, 0);
    const Events expected = {{0xC5, 7, 0}, {0xD5, 33, 0}, {0xF2, 1, 2},
                             {0xF3, 9, 0}, {0xE5, 1, 2},  {0x95, 72, 0}};
    auto ours = [](const std::vector<int>& r) { return (r[0] & 0x0F) == 5 || r[0] >= 0xF0; };
    ASSERT_TRUE(eventually([&] {
        PackedFloat64 more = in.take();
        rows.insert(rows.end(), more.begin(), more.end());
        return rows_of(rows, ours).size() >= expected.size();
    }));
    EXPECT_EQ(rows_of(rows, ours), expected);
    out.close();
    in.close();
}

TEST(MidiJackAbsent, NoServerMeansNoPorts) {
    set_midi_backend(MidiBackend::jack);
    setenv("JACK_DEFAULT_SERVER", ("tarsel-none-" + std::to_string(getpid())).c_str(), 1);
    MidiIn in;
    EXPECT_EQ(in.open("", ""), PackedStrings{});
    EXPECT_TRUE(MidiOut::ports().empty());
    MidiOut out;
    EXPECT_FALSE(out.open("system:midi_playback_1"));
    unsetenv("JACK_DEFAULT_SERVER");
    set_midi_backend(MidiBackend::automatic);
}

TEST(MidiRtMidiNames, AlsaAddressIsThePathAndNeverPartOfTheName) {
    const struct {
        bool alsa;
        std::string listed, name, path;
    } cases[] = {
        {true, "Midi Through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0", "14:0"},
        {true, "USB Keys:USB Keys MIDI 1 20:1", "USB Keys:USB Keys MIDI 1", "20:1"},
        {true, "Odd name 1:x", "Odd name 1:x", "Odd name 1:x"},
        {true, "NoAddress", "NoAddress", "NoAddress"},
        {true, "Trailing :5", "Trailing :5", "Trailing :5"},
        {false, "seq 1:out 20:0", "seq 1:out 20:0", "seq 1:out 20:0"},
        {false, "system:midi_capture_1", "system:midi_capture_1", "system:midi_capture_1"},
    };
    for (const auto& c : cases) {
        MidiPortRecord record = rtmidi_port_record(c.alsa, c.listed);
        EXPECT_EQ(record.name, c.name) << c.listed;
        EXPECT_EQ(record.path, c.path) << c.listed;
    }
}

TEST_F(MidiJack, ClosedOrMissingPortsAreNeutral) {
    MidiOut out;
    EXPECT_FALSE(out.open("no such port:input"));
    out.send(0, 0x90, 60, 100);
    MidiIn in;
    EXPECT_EQ(in.listen({"no such port:out"}), PackedStrings{});
}

}  // namespace
}  // namespace tarsel
