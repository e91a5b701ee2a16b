// The serve protocol driven over the program's real pipes: framing and its limits, blocks
// without an instrument, open replies, state transfer, the end of a session.
#include <gtest/gtest.h>

#include "program_child.h"

namespace tarsel::host::testing {
namespace {

const std::string kZamVerb = "/usr/lib/vst3/ZamVerb.vst3";
const std::string kZamVerbCid = "2046504473616C634252565A00000000";

TEST(Serve, RequestsWithoutAnInstrument) {
    ServeChild s;
    ASSERT_TRUE(s.started());
    // "B" before any "O": silence of the asked length, capped at 8192 frames; a payload
    // shorter than 4 bytes asks for none. Written one byte at a time.
    for (char c : frame_packet('B', block_request(3))) s.write(std::string(1, c));
    EXPECT_EQ(s.expect('b'), std::string(24, '\0'));
    s.send('B', "abc");
    EXPECT_EQ(s.expect('b'), "");
    s.send('B', block_request(10000));
    EXPECT_EQ(s.expect('b'), std::string(65536, '\0'));
    // Not JSON, or trailing text: the fixed reply.
    s.send('O', "abc");
    EXPECT_EQ(s.expect('o'), R"({"error":"message"})");
    s.send('O', "{} x");
    EXPECT_EQ(s.expect('o'), R"({"error":"message"})");
    // Not an object: every default, so an empty bundle path that does not load.
    s.send('O', "[1]");
    EXPECT_EQ(s.expect('o').rfind(R"({"error":"load: )", 0), 0u);
    s.send('Z', "whatever");  // no reply
    s.send('S');
    EXPECT_EQ(s.expect('s'), "");
    s.send('T', "state");
    EXPECT_EQ(s.expect('t'), "");
    s.send('E');
    EXPECT_EQ(s.expect('e'), R"({"error":"the plugin has no window"})");
    s.send('Q');
    EXPECT_TRUE(s.output_ended());
    EXPECT_EQ(s.wait(), 0);
}

// Lengths of 0 and above 2^30 end the session with status 0; 2^30 itself is accepted (the
// session then waits for its bytes, and the end of input ends it).
TEST(Serve, FramingLimitsEndTheSession) {
    for (const std::string& head : std::vector<std::string>{std::string("\0\0\0\0", 4), std::string("\x01\0\0\x40", 4)}) {
        ServeChild s;
        s.write(head);
        EXPECT_TRUE(s.output_ended());
        EXPECT_EQ(s.wait(), 0);
    }
    ServeChild s;
    s.write(std::string("\0\0\0\x40", 4) + "B");
    s.write(std::string(1000, '\0'));
    EXPECT_FALSE(s.wait(std::chrono::milliseconds(300)));  // still reading the packet
    s.close_input();
    EXPECT_TRUE(s.output_ended());
    EXPECT_EQ(s.wait(), 0);
}

TEST(Serve, EndOfInputInsideAPacketEndsTheSession) {
    ServeChild s;
    s.write(frame_packet('S').substr(0, 3));
    s.close_input();
    EXPECT_TRUE(s.output_ended());
    EXPECT_EQ(s.wait(), 0);
}

// A real third-party instrument slot holder: open, render, save, restore, replace.
TEST(Serve, RealPluginStateSaveAndRestore) {
    ServeChild s;
    s.send('O', R"({"bundle":")" + kZamVerb + R"(","cid":")" + kZamVerbCid + R"(","block":100,"rate":44100.0})");
    EXPECT_EQ(s.expect('o'), R"({"name":"ZamVerb","pedal":false})");
    s.send('B', block_request(512));
    EXPECT_EQ(s.expect('b').size(), 512u * 8);
    s.send('S');
    const std::string saved = s.expect('s');
    ASSERT_GE(saved.size(), 16u);
    std::uint64_t a = 0;
    std::memcpy(&a, saved.data(), 8);
    EXPECT_LE(a + 16, saved.size());
    s.send('T', saved);
    EXPECT_EQ(s.expect('t'), "");
    s.send('S');
    EXPECT_EQ(s.expect('s'), saved);
    // A failing "O" leaves the slot empty: blocks are silent, "S" is empty.
    s.send('O', R"({"bundle":"/no/such.vst3"})");
    EXPECT_EQ(s.expect('o').rfind(R"({"error":"load: )", 0), 0u);
    s.send('S');
    EXPECT_EQ(s.expect('s'), "");
    s.close_input();
    EXPECT_TRUE(s.output_ended());
    EXPECT_EQ(s.wait(), 0);
}

}  // namespace
}  // namespace tarsel::host::testing
