/*
 * Drives MidiIn against FakeMidi. The checks cover choosing ports by name, keeping connections as
 * the wanted names change, skipping ports that refuse to open, and closing. Messages turn into
 * rows of four doubles (time, status, first, second). Rows from a closed session must be dropped,
 * and ports delivering at once must not lose messages. Each test builds its FakeMidi before its
 * MidiIn so the device layer is in place when ports are listed or opened.
 */
#include "midi_ports/midi_in.h"

#include <gtest/gtest.h>

#include <thread>

#include "midi_ports/midi_fake.h"

namespace tarsel {
namespace {

using test::FakeMidi;

// Device order matters: two ports share "Keys A", the through port and our own port
// sit between them.
std::vector<MidiPortRecord> sample_ports() {
    // Paths p1 and p5 share a name, so opening by name can fall back from one to the other.
    return {{"Keys A", "p1"},
            {"Midi Through Port-0", "p2"},
            {"QuenvaleTarsel:in", "p3"},
            {"keys b", "p4"},
            {"Keys A", "p5"}};
}

struct FilterCase {
    std::string only, skip;
    PackedStrings expected;
};

TEST(MidiInFilter, SelectsByOnlyOrSkipCaseSensitively) {
    // With no only text, the through port and "QuenvaleTarsel:in" are left out; naming them in
    // only brings them back. Matching is case-sensitive, so skip "Keys" keeps "keys b". When only
    // is given, as in {"Keys", "Keys"}, skip removes none of its matches.
    const FilterCase cases[] = {
        {"", "", {"Keys A", "keys b", "Keys A"}},
        {"Midi Through", "", {"Midi Through Port-0"}},
        {"", "Keys", {"keys b"}},
        {"Keys", "Keys", {"Keys A", "Keys A"}},
        {"Tarsel", "", {"QuenvaleTarsel:in"}},
        {"", "Through", {"Keys A", "keys b", "Keys A"}},
        {"nothing", "", {}},
    };
    FakeMidi fake;
    fake.inputs = sample_ports();
    for (const FilterCase& c : cases) {
        SCOPED_TRACE("only=" + c.only + " skip=" + c.skip);
        // One name per record, so "Keys A" appears twice.
        EXPECT_EQ(filter_input_ports(fake.inputs, c.only, c.skip), c.expected);
        // ports takes only skip text, so it is compared just in the cases without only text.
        // Listing must open nothing.
        if (c.only.empty()) {
            MidiIn in;
            EXPECT_EQ(in.ports(c.skip), c.expected);
            EXPECT_TRUE(fake.open_inputs().empty());
        }
    }
}

TEST(MidiInConnections, FollowTheWantedNames) {
    FakeMidi fake;
    fake.inputs = sample_ports();
    MidiIn in;

    // Each name appears once and only its first port, p1, opens; p5 stays closed.
    EXPECT_EQ(in.open("", ""), (PackedStrings{"Keys A", "keys b"}));
    EXPECT_EQ(fake.open_inputs(), (std::vector<std::string>{"p1", "p4"}));

    // Narrower: "keys b" closes, "Keys A" stays open without being reopened.
    EXPECT_EQ(in.open("Keys", ""), (PackedStrings{"Keys A"}));
    EXPECT_EQ(fake.open_inputs(), (std::vector<std::string>{"p1"}));
    // An open count still at 1 shows p1 was kept rather than reopened.
    EXPECT_EQ(fake.input_opens("p1"), 1);

    // Kept connections come first, new ones follow in device order; unknown names are
    // ignored; listen applies no skip names.
    EXPECT_EQ(in.listen({"nope", "Midi Through Port-0", "keys b", "Keys A"}),
              (PackedStrings{"Keys A", "Midi Through Port-0", "keys b"}));
    EXPECT_EQ(fake.input_opens("p1"), 1);
    EXPECT_EQ(in.listen({"keys b"}), (PackedStrings{"keys b"}));
    // An empty list closes every connection.
    EXPECT_EQ(in.listen({}), PackedStrings{});
    EXPECT_TRUE(fake.open_inputs().empty());
}

TEST(MidiInConnections, PortThatFailsIsLeftOutAndTheNextOfItsNameTried) {
    FakeMidi fake;
    fake.inputs = sample_ports();
    // "Keys A" falls back from p1 to p5; "keys b" has no other port and is dropped.
    fake.refuse = {"p1", "p4"};
    MidiIn in;
    EXPECT_EQ(in.open("", ""), (PackedStrings{"Keys A"}));
    EXPECT_EQ(fake.open_inputs(), (std::vector<std::string>{"p5"}));
}

TEST(MidiInConnections, CloseAndDestructionCloseEveryPort) {
    FakeMidi fake;
    fake.inputs = sample_ports();
    {
        MidiIn in;
        in.open("", "");
        in.close();
        EXPECT_TRUE(fake.open_inputs().empty());
        // A second close does nothing, and listen after a close opens again.
        in.close();
        in.listen({"keys b"});
        EXPECT_EQ(fake.open_inputs().size(), 1u);
    }
    // The MidiIn destructor closes the port that listen left open.
    EXPECT_TRUE(fake.open_inputs().empty());
}

struct MessageCase {
    std::vector<std::uint8_t> bytes;
    std::vector<double> row;  // status, first, second; empty when nothing arrives
};

TEST(MidiInMessages, LengthsAndTheIgnoreSet) {
    const MessageCase cases[] = {
        {{0x90, 60, 100}, {144, 60, 100}},
        {{0x9F, 60, 0}, {159, 60, 0}},  // velocity 0 passes unchanged
        {{0x80, 1, 2}, {128, 1, 2}},
        {{0xB0, 64, 127}, {176, 64, 127}},
        {{0xE5, 0, 64}, {229, 0, 64}},
        {{0xC3, 5}, {195, 5, 0}},
        {{0xC3, 5, 9}, {195, 5, 0}},  // cut to the length of a program change
        {{0xD0, 7, 7}, {208, 7, 0}},
        {{0xF2, 1, 2}, {242, 1, 2}},  // song position pointer
        {{0xF3, 4}, {243, 4, 0}},     // song select
        {{0xF8}, {}},                 // timing clock
        {{0xFE}, {}},                 // active sensing
        {{0xF1, 0x10}, {}},           // time code quarter frame
        {{0xF0, 0x7E, 0x7F, 0xF7}, {}},
        {{0xF6}, {}},
        {{0xFA}, {}},
        {{0xFF}, {}},
        {{0x3C, 0x40}, {}},  // no status byte
        {{}, {}},
    };
    FakeMidi fake;
    fake.inputs = {{"Keys", "k"}};
    MidiIn in;
    // take gives nothing before any port is open.
    EXPECT_TRUE(in.take().empty());
    ASSERT_EQ(in.open("", ""), PackedStrings{"Keys"});
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // The row's time must lie between the two now readings taken around the delivery.
        double before = in.now();
        ASSERT_TRUE(fake.inject("k", c.bytes));
        double after = in.now();
        PackedFloat64 rows = in.take();
        if (c.row.empty()) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        // A message that arrives yields exactly one row of four values.
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_GE(rows[0], before);
        EXPECT_LE(rows[0], after);
        EXPECT_EQ(PackedFloat64(rows.begin() + 1, rows.end()), c.row);
        // take drains the queue, so a second call is empty.
        EXPECT_TRUE(in.take().empty());
    }
}

TEST(MidiInMessages, RowsOfAClosedSessionNeverAppear) {
    FakeMidi fake;
    fake.inputs = {{"Keys", "k"}};
    MidiIn in;
    in.open("", "");
    fake.inject("k", {0x90, 1, 1});
    in.close();
    // Closing discards rows already queued by that session.
    EXPECT_TRUE(in.take().empty());
    // inject fails because closing removed the port from the fake.
    EXPECT_FALSE(fake.inject("k", {0x90, 2, 2}));
    in.open("", "");
    fake.inject("k", {0x90, 3, 3});
    PackedFloat64 rows = in.take();
    ASSERT_EQ(rows.size(), 4u);
    // Only the row from the reopened session arrives; its first data byte is 3.
    EXPECT_EQ(rows[2], 3.0);
}

TEST(MidiInMessages, ConcurrentPortsLoseNothingAndKeepEachPortsOrder) {
    FakeMidi fake;
    fake.inputs = {{"A", "a"}, {"B", "b"}, {"C", "c"}};
    MidiIn in;
    ASSERT_EQ(in.open("", "").size(), 3u);
    // Each sender splits i over two data bytes: i = 300 sends 2 and 44, and 2 * 128 + 44 gives 300
    // back.
    constexpr int per_port = 3000;
    std::vector<std::thread> senders;
    for (int p = 0; p < 3; ++p) {
        senders.emplace_back([&fake, p] {
            std::string path(1, char('a' + p));
            for (int i = 0; i < per_port; ++i)
                fake.inject(path, {std::uint8_t(0x90 + p), std::uint8_t(i / 128),
                                   std::uint8_t(i % 128)});
        });
    }
    PackedFloat64 all;
    // Calls take while the senders are still delivering, so draining races with appending.
    for (int i = 0; i < 100; ++i) {  // drain while they deliver
        PackedFloat64 rows = in.take();
        all.insert(all.end(), rows.begin(), rows.end());
    }
    for (auto& t : senders) t.join();
    PackedFloat64 rest = in.take();
    all.insert(all.end(), rest.begin(), rest.end());
    // 3 ports × 3000 messages × 4 values = 36000 doubles, so nothing was lost.
    ASSERT_EQ(all.size(), 3u * per_port * 4);
    int next[3] = {0, 0, 0};
    for (std::size_t r = 0; r < all.size(); r += 4) {
        // The status 0x90 + p tells which port a row came from.
        int p = int(all[r + 1]) - 0x90;
        ASSERT_GE(p, 0);
        ASSERT_LT(p, 3);
        // Within each port the decoded counter must rise by one with no gap, which checks the
        // port's order.
        EXPECT_EQ(int(all[r + 2]) * 128 + int(all[r + 3]), next[p]++);
    }
}

TEST(MidiIn, WorksAndNeutralValuesWhenNothingIsOpen) {
    // A fake with no ports, so every call sees an empty device list.
    FakeMidi fake;
    MidiIn in;
    EXPECT_TRUE(MidiIn::works());
    EXPECT_TRUE(in.take().empty());
    in.close();
    EXPECT_EQ(in.open("", ""), PackedStrings{});
    EXPECT_TRUE(in.take().empty());
}

}  // namespace
}  // namespace tarsel
