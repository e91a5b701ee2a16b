// The serve protocol driven over the program's real pipes: framing and its limits, blocks
// without an instrument, open replies, state transfer, the end of a session.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base64.h"
#include "program_child.h"
#include "serve_protocol.h"
#include "test_instrument.h"

namespace tarsel::host::testing {
namespace {

#if !defined(_WIN32)
const std::string kZamVerb = "/usr/lib/vst3/ZamVerb.vst3";
const std::string kZamVerbCid = "2046504473616C634252565A00000000";
#endif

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

// Replies to a reader that went away fail and are dropped; the session goes on to its end.
TEST(Serve, RepliesToAGoneReaderAreDropped) {
    ServeChild s;
    s.close_output();
    s.send('B', block_request(8192));
    s.send('S');
    s.send('B', block_request(8192));
    s.send('Q');
    EXPECT_EQ(s.wait(), 0);
}

#if !defined(_WIN32)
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
#endif


using test_instrument::kind_hex;
using test_instrument::note_mark;

std::string record(std::uint32_t frame, std::uint8_t kind, std::uint16_t pitch = 0, float velocity = 0, std::uint32_t id = 0) {
    std::vector<std::uint8_t> p;
    append_block_event(p, frame, kind, pitch, velocity, id);
    return {p.begin(), p.end()};
}

std::string open_request(test_instrument::Kind kind, const std::string& more = "") {
    return R"({"bundle":")" + kTestBundle + R"(","cid":")" + kind_hex(kind) + "\"" + more + "}";
}

// Events of a 512-frame "B" through an instrument opened with block 256: each lands at its
// offset within its chunk; an event past the block's end lands in the last chunk (and on
// its last frame); pedal points sit at the start of their chunk; kind 7 is pedal up.
TEST(Serve, BlockEventsThroughChunks) {
    ServeChild s;
    s.send('O', open_request(test_instrument::kInstrument, R"(,"block":256,"rate":8000)"));
    EXPECT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
    const std::string events = record(100, 0, 60, 0.5f, 1) + record(300, 2) + record(400, 7) + record(600, 1, 60, 0, 1);
    // One more record promised than sent, and a partial record: both ignored.
    s.send('B', block_request(512, events + std::string(10, '\x01'), 5));
    const auto out = floats_of(s.expect('b'));
    ASSERT_EQ(out.size(), 1024u);
    for (std::size_t i = 0; i < 512; ++i) {
        float left = 0, right = 0;
        if (i == 100) left = note_mark(60), right = 0.5f;
        if (i == 256) right = 3.0f + 2.0f;  // pedal down (2 + 1) and up (2 + 0) in one chunk
        if (i == 511) left = -note_mark(60);
        EXPECT_EQ(out[2 * i], left) << i;
        EXPECT_EQ(out[2 * i + 1], right) << i;
    }
    s.send('Q');
    EXPECT_EQ(s.wait(), 0);
}

// A serve session with the test instrument open, its calls logged to a fresh file.
struct InstrumentSession {
    explicit InstrumentSession(const std::vector<std::string>& args = {"serve"}) : s(kProgram, args) {
        s.send('O', open_request(test_instrument::kInstrument));
        EXPECT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
    }
    TempDir dir;
    const std::string log = dir.path("log");
    EnvVariable log_variable{test_instrument::kLogVariable, log};
    ServeChild s;
};

// The saved state travels whole: "S" gives it, "T" and "O" with "state" put it back.
TEST(Serve, StateSaveAndRestoreThroughTheTestInstrument) {
    InstrumentSession session;
    ServeChild& s = session.s;
    const std::string& log = session.log;
    s.send('S');
    const std::string blob = s.expect('s');
    ASSERT_EQ(blob.size(), 8u + 12 + 8 + 8);  // component "TTIS" record, controller "TTIC" record
    EXPECT_EQ(blob.substr(0, 12), std::string("\x0c\0\0\0\0\0\0\0TTIS", 12));
    s.send('T', blob);
    EXPECT_EQ(s.expect('t'), "");
    const std::vector<std::uint8_t> bytes(blob.begin(), blob.end());
    s.send('O', open_request(test_instrument::kInstrument, R"(,"state":")" + base64_encode(bytes) + "\""));
    EXPECT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
    // State text that is not Base64 is ignored; the open succeeds.
    s.send('O', open_request(test_instrument::kInstrument, R"(,"state":"TTIS")"));
    EXPECT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
    s.send('Q');
    EXPECT_EQ(s.wait(), 0);
    const std::string calls = read_all(log);
    std::size_t restored = 0;
    for (std::size_t at = 0; (at = calls.find("component setState ok", at)) != std::string::npos; ++at) ++restored;
    EXPECT_EQ(restored, 2u) << calls;
    EXPECT_EQ(calls.find("setState bad"), std::string::npos) << calls;
}

// A child a plug-in starts, inheriting all it can, does not hold the private output: the
// caller sees its end when the session ends, while that child still runs.
TEST(Serve, PluginChildrenDoNotHoldThePrivateOutput) {
    TempDir dir;
    const std::string log = dir.path("log");
    EnvVariable log_variable(test_instrument::kLogVariable, log);
#if defined(_WIN32)
    EnvVariable spawn(test_instrument::kSpawnVariable, "\"" + std::string(TARSEL_FAKE_HOST) + "\" scan sleep");
#else
    EnvVariable spawn(test_instrument::kSpawnVariable, "exec sleep 30");
#endif
    ServeChild s;
    s.send('O', open_request(test_instrument::kInstrument));
    EXPECT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
    const std::string calls = read_all(log);
    const auto at = calls.find("module spawned ");
    ASSERT_NE(at, std::string::npos) << calls;
    const long spawned = std::stol(calls.substr(at + 15));
    ASSERT_GT(spawned, 0) << calls;
    EXPECT_TRUE(test_support::process_exists(spawned));
    s.send('Q');
    auto ended = std::async(std::launch::async, [&] { return s.output_ended(); });
    const bool in_time = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    test_support::kill_process(spawned);  // unblocks the read if it held the output
    EXPECT_TRUE(in_time) << "the output stayed open while the plug-in's child ran";
    EXPECT_TRUE(ended.get());
    EXPECT_EQ(s.wait(), 0);
}

// A plug-in that asks for a restart in every block is restarted by the main loop between
// blocks while the reader goes on answering.
TEST(Serve, RestartRequestsAreHonouredBetweenBlocks) {
    TempDir dir;
    const std::string log = dir.path("log");
    EnvVariable log_variable(test_instrument::kLogVariable, log);
    ServeChild s;
    s.send('O', open_request(test_instrument::kRestarts));
    EXPECT_EQ(s.expect('o').rfind(R"({"name":)", 0), 0u);
    s.send('B', block_request(64));
    EXPECT_EQ(s.expect('b').size(), 64u * 8);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::size_t setups = 0;
    while (setups < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string calls = read_all(log);
        setups = 0;
        for (std::size_t at = 0; (at = calls.find("setupProcessing", at)) != std::string::npos; ++at) ++setups;
    }
    EXPECT_EQ(setups, 2u);
    s.send('B', block_request(64));
    EXPECT_EQ(s.expect('b').size(), 64u * 8);
    s.send('Q');
    EXPECT_EQ(s.wait(), 0);
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
    return n;
}

// An "O" that is not JSON keeps the open instrument (its state still comes back, nothing
// is torn down); an "O" that replaces it tears the old one down before the new one is
// initialized, so two are never open at once.
TEST(Serve, OpenKeepsOrReplacesTheInstrumentInOrder) {
    InstrumentSession session;
    ServeChild& s = session.s;
    const std::string& log = session.log;
    s.send('O', R"({"bundle":)");
    EXPECT_EQ(s.expect('o'), R"({"error":"message"})");
    s.send('S');
    EXPECT_EQ(s.expect('s').size(), 8u + 12 + 8 + 8);
    EXPECT_EQ(count_of(read_all(log), "terminate"), 0u) << read_all(log);
    s.send('O', open_request(test_instrument::kSingle));
    EXPECT_EQ(s.expect('o').rfind(R"({"name":)", 0), 0u);
    s.send('Q');
    EXPECT_EQ(s.wait(), 0);
    const std::string calls = read_all(log);
    const auto old_gone = calls.rfind("component terminate");
    const auto new_made = calls.find("single initialize");
    ASSERT_NE(old_gone, std::string::npos) << calls;
    ASSERT_NE(new_made, std::string::npos) << calls;
    EXPECT_LT(old_gone, new_made) << calls;
    EXPECT_LT(calls.rfind("controller terminate"), new_made) << calls;
}

// "S" and "T" give up on an instrument that a block holds once their wait (shortened here to
// 300 ms through serve's third word) has passed: "s" comes back empty and "t" restores
// nothing, both before the block's reply. The block is read after them, so whether it takes
// the instrument first is a race; a few tries show the wait. Under Wine the main thread
// wins that race nearly always, so the case runs on Linux only.
#if !defined(_WIN32)
TEST(Serve, StateRequestsGiveUpOnAnInstrumentABlockHolds) {
    EnvVariable slow(test_instrument::kSlowProcessVariable, "1500");
    InstrumentSession session({"serve", "300"});
    ServeChild& s = session.s;
    const std::string& log = session.log;
    bool save_gave_up = false, restore_gave_up = false;
    for (int attempt = 0; attempt < 6 && !(save_gave_up && restore_gave_up); ++attempt) {
        // Either "S" took the instrument before the block (the whole state) or it gave up on
        // it (nothing); it never waits for the block's end.
        s.write(frame_packet('S') + frame_packet('B', block_request(64)));
        auto first = s.next();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->tag, 's');
        EXPECT_TRUE(first->payload.empty() || first->payload.size() == 36u);
        save_gave_up = save_gave_up || first->payload.empty();
        EXPECT_EQ(s.expect('b').size(), 64u * 8);

        const std::size_t restored_before = count_of(read_all(log), "component setState");
        const std::string blob = std::string("\x0c\0\0\0\0\0\0\0TTIS", 12) + std::string(8, '\0');
        s.write(frame_packet('T', blob) + frame_packet('B', block_request(64)));
        first = s.next();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->tag, 't');
        EXPECT_EQ(s.expect('b').size(), 64u * 8);
        restore_gave_up = restore_gave_up || count_of(read_all(log), "component setState") == restored_before;
    }
    EXPECT_TRUE(save_gave_up);
    EXPECT_TRUE(restore_gave_up);
    s.send('Q');
    EXPECT_EQ(s.wait(), 0);
}
#endif

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A "B" of 256 MiB holding 16 million events, to a session whose address space is held to
// about 700 MB (the sanitizers' shadow memory needs more, so not under them): the events
// past the block limit are read and dropped, the block is answered, and the session goes on
// with its instrument.
TEST(Serve, HugeBlockRequestIsAnsweredWithinBoundedMemory) {
    ServeChild s("/bin/sh", {"-c", "ulimit -v 700000 && exec \"$0\" serve", kProgram});
    s.send('O', open_request(test_instrument::kInstrument));
    EXPECT_EQ(s.expect('o'), R"({"name":"Tarsel Test Instrument","pedal":true})");
    constexpr std::uint32_t kRecords = 1u << 24;
    std::string chunk;
    for (int i = 0; i < 65536; ++i) chunk += record(0, 3);  // pedal up: one point each
    const std::uint32_t length = 1 + 8 + 16 * kRecords;
    std::string head(4, '\0');
    for (int i = 0; i < 4; ++i) head[std::size_t(i)] = static_cast<char>(length >> (8 * i));
    s.write(head + 'B' + block_request(64, "", kRecords));
    for (std::uint32_t sent = 0; sent < kRecords; sent += 65536) s.write(chunk);
    EXPECT_EQ(s.expect('b').size(), 64u * 8);
    s.send('S');
    EXPECT_EQ(s.expect('s').size(), 8u + 12 + 8 + 8);
    s.send('Q');
    EXPECT_EQ(s.wait(), 0);
}
#endif

}  // namespace
}  // namespace tarsel::host::testing
