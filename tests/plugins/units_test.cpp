// The bridge's plain parts without a child: packet framing and block requests, the live
// queue's frames, order and ids, the ring as _mix takes from it, the job file text, and the
// host's scan and progress lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/host_runs.h"
#include "plugins/live.h"
#include "plugins/stream.h"
#include "os/threads.h"
#include "plugins/wire.h"
#include "plugins/writer.h"
#include "fake_fixture.h"

using namespace tarsel::plugins;

namespace {

struct StringIn : tarsel::os::InStream {
    std::string bytes;
    std::size_t at = 0;
    std::ptrdiff_t read(void* data, std::size_t size) override {
        const std::size_t n = std::min(size, bytes.size() - at);
        std::memcpy(data, bytes.data() + at, n);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
    }
};

// What a writer wrote, read from the test's thread while the writer's thread writes.
struct Sent {
    std::mutex lock;
    std::string bytes;
    std::string get() {
        std::lock_guard guard(lock);
        return bytes;
    }
};

struct StringOut : tarsel::os::OutStream {
    std::shared_ptr<Sent> sent;
    explicit StringOut(std::shared_ptr<Sent> s) : sent(std::move(s)) {}
    bool write_all(const void* data, std::size_t size) override {
        std::lock_guard guard(sent->lock);
        sent->bytes.append(static_cast<const char*>(data), size);
        return true;
    }
    void close_write() override {}
};

// A pipe whose reader never reads: a write blocks until the reader is ended (`end`), and
// then fails.
struct StuckOut : tarsel::os::OutStream {
    struct Gate {
        std::mutex lock;
        std::condition_variable ended;
        bool gone = false;
        void end() {
            {
                std::lock_guard guard(lock);
                gone = true;
            }
            ended.notify_all();
        }
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    bool write_all(const void*, std::size_t) override {
        std::unique_lock guard(gate->lock);
        gate->ended.wait(guard, [&] { return gate->gone; });
        return false;
    }
    void close_write() override {}
};

// The block requests in `bytes` (whole packets only), each as its events' (kind, note id).
std::vector<std::vector<std::pair<int, std::uint32_t>>> block_events(const std::string& bytes) {
    std::vector<std::vector<std::pair<int, std::uint32_t>>> blocks;
    StringIn in;
    in.bytes = bytes;
    while (std::optional<Packet> p = read_packet(in)) {
        if (p->tag != 'B') continue;
        std::uint32_t count;
        std::memcpy(&count, p->payload.data() + 4, 4);
        auto& events = blocks.emplace_back();
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t id;
            std::memcpy(&id, p->payload.data() + 8 + 16 * i + 12, 4);
            events.emplace_back(std::uint8_t(p->payload[8 + 16 * i + 4]), id);
        }
    }
    return blocks;
}

std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A session as a start leaves it, without a child: it keeps the events queued.
SessionHandle new_session(float rate = 48000.0f) {
    auto s = std::make_shared<SessionOwner>(nullptr);
    s->core->rate = rate;
    s->core->keeps_events = true;
    return s;
}

}  // namespace

// Each packet is a little-endian 32-bit length that counts the tag byte plus the payload, then the
// tag, then the payload: 'S' with no payload is le32(1) + "S", and 'T' with three bytes is le32(4)
// + "T" + three bytes.
TEST(PluginWire, PacketsRoundTripAndBadLengthsEndTheReader) {
    auto sent = std::make_shared<Sent>();
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
    {
        // The writer lives in its own scope, so it is destroyed before the test reads the bytes it
        // wrote.
        Writer writer(std::make_unique<StringOut>(sent));
        ASSERT_TRUE(writer.send('S', "", soon()));
        ASSERT_TRUE(writer.send('T', std::string("a\0b", 3), soon()));
    }
    const std::string bytes = sent->get();
    EXPECT_EQ(bytes, le32(1) + "S" + le32(4) + "T" + std::string("a\0b", 3));

    StringIn in;
    // The extra packet claims two bytes but only one follows, so the third read yields nothing
    // instead of a partial packet.
    in.bytes = bytes + le32(2) + "x";  // cut short
    auto first = read_packet(in);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tag, 'S');
    EXPECT_EQ(first->payload, "");
    auto second = read_packet(in);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, std::string("a\0b", 3));
    EXPECT_FALSE(read_packet(in));

    // A zero length (no room even for the tag) and a length just above 1 << 30 are both refused,
    // even though bytes follow.
    for (std::uint32_t bad : {0u, (1u << 30) + 1}) {
        StringIn b;
        b.bytes = le32(bad) + "Bxxxx";
        EXPECT_FALSE(read_packet(b)) << bad;
    }
    // A writer built without a stream is broken from the start, and sending on it fails.
    Writer none(nullptr);
    EXPECT_TRUE(none.broken());
    EXPECT_FALSE(none.send('Q', "", soon()));
}

TEST(PluginWire, AWriteThatMissesItsDeadlineBreaksTheWriterWithoutBlockingTheCaller) {
    // Earlier tests' threads end first, so the bound below is this test's writer's alone.
    ASSERT_TRUE(tarsel::os::wait_detached(std::chrono::seconds(30)));
    auto stuck = std::make_unique<StuckOut>();
    const auto gate = stuck->gate;
    Writer writer(std::move(stuck));
    // post hands back a nonzero ticket. The 50 ms wait on it fails because StuckOut's write
    // blocks, and missing that deadline marks the whole writer broken.
    const Writer::Ticket first = writer.post('B', "x");
    ASSERT_NE(first, 0u);
    EXPECT_FALSE(writer.wait(first, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    EXPECT_TRUE(writer.broken());
    EXPECT_EQ(writer.post('Q', ""), 0u);  // the child counts as gone
    EXPECT_FALSE(writer.written(first));
    // Opening the gate lets the blocked write return false, so the writer's detached thread can
    // end and wait_detached succeeds.
    gate->end();  // the child is ended: the blocked write fails and the thread ends
    EXPECT_TRUE(tarsel::os::wait_detached(std::chrono::seconds(10)));
}

TEST(PluginWire, BlockRequestRecords) {
    // Fields are frame, velocity, note id, key and kind. The three frames fall inside, past, and
    // before the 512-frame block starting at 1000.
    const std::vector<QueuedEvent> events = {{1000, 0.5f, 7, 60, note_on}, {5000, 0.0f, 0, 0, pedal_up}, {90, 0, 3, 61, note_off}};
    // Each event becomes one 16-byte record, in the order given, after an 8-byte header of block
    // length and event count.
    const std::string b = block_request(512, 1000, events);
    ASSERT_EQ(b.size(), 8u + 3 * 16);
    EXPECT_EQ(b.substr(0, 8), le32(512) + le32(3));
    float half = 0.5f;
    // Record layout: a 32-bit offset in the block, the kind byte, a zero byte, the key byte (0x3c,
    // that is 60), a zero byte, the float velocity, then the 32-bit note id.
    EXPECT_EQ(b.substr(8, 16), le32(0) + std::string("\0\0\x3c\0", 4) + std::string(reinterpret_cast<char*>(&half), 4) + le32(7));
    // Frame 5000 is past 1000 + 512, so its offset is clamped to 511. Frame 90 is before 1000, so
    // its offset is clamped to 0.
    EXPECT_EQ(b.substr(24, 8), le32(511) + std::string("\3\0\0\0", 4));  // past the block: last frame
    EXPECT_EQ(b.substr(40, 4), le32(0));                                  // late: first frame
}

TEST(PluginWire, Base64) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(in.begin(), in.end())), out);
}

TEST(PluginLive, DueFramesIdsAndVelocities) {
    SessionHandle h = new_session();
    PluginSession& s = *h->core;
    s.position = 1000;
    // The frame is position plus seconds times rate: 1000 + 0.5 × 48000 = 25000. Negative and NaN
    // delays give the current position.
    EXPECT_EQ(due_frame(s, 0.5), 25000u);
    EXPECT_EQ(due_frame(s, -1.0), 1000u);
    EXPECT_EQ(due_frame(s, std::nan("")), 1000u);
    EXPECT_EQ(due_frame(s, 1.0 / 96000.0), 1001u);  // half a frame rounds away from zero
    // Infinity, and a sum that would pass the largest uint64, both saturate at that largest value.
    EXPECT_EQ(due_frame(s, std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint64_t>::max());
    s.position = std::numeric_limits<std::uint64_t>::max() - 10;
    EXPECT_EQ(due_frame(s, 1.0), std::numeric_limits<std::uint64_t>::max());
    s.position = 0;

    // Ids start at 1, and velocities are clamped into 0..1, so 1.5 becomes 1 and -0.2 becomes 0.
    // The key keeps only its low bits, so 65536 + 61 lands on 61.
    EXPECT_EQ(queue_note_on(s, 60, 1.5, 0), 1);
    EXPECT_EQ(queue_note_on(s, 65536 + 61, -0.2, 0), 2);
    // After 2147483647 the counter wraps to 1, so an id is never 0 or negative.
    s.note_counter = 2147483646;
    EXPECT_EQ(queue_note_on(s, 62, 0.5, 0), 2147483647);
    EXPECT_EQ(queue_note_on(s, 63, 0.5, 0), 1);
    // The 64-bit id (1 << 32) + 5 is cut to its low 32 bits and stored as 5.
    queue_note_off(s, (std::int64_t{1} << 32) + 5, 60, 0);
    queue_pedal(s, true, 0);
    ASSERT_EQ(s.queue.size(), 6u);
    EXPECT_EQ(s.queue[0].velocity, 1.0f);
    EXPECT_EQ(s.queue[1].velocity, 0.0f);
    EXPECT_EQ(s.queue[1].key, 61);
    EXPECT_EQ(s.queue[4].note_id, 5u);
    EXPECT_EQ(s.queue[4].kind, note_off);
    EXPECT_EQ(s.queue[5].kind, pedal_down);

    // A zero or NaN rate falls back to 0.32 s. Otherwise the lead is 2560 frames at the session's
    // rate.
    EXPECT_DOUBLE_EQ(lead_seconds(*new_session(0.0f)->core), 0.32);
    EXPECT_DOUBLE_EQ(lead_seconds(*new_session(std::nanf(""))->core), 0.32);
    EXPECT_DOUBLE_EQ(lead_seconds(s), 2560.0 / 48000.0);
}

TEST(PluginLive, AllOffReplacesTheQueue) {
    SessionHandle h = new_session();
    PluginSession& s = *h->core;
    queue_note_on(s, 60, 1, 10.0);
    s.position = 777;
    // The note queued before is dropped. The queue becomes one pedal_up plus a note_off for each
    // of the 128 keys, all at the current position, with id 0xFFFFFFFF, giving 129 events.
    queue_all_off(s);
    ASSERT_EQ(s.queue.size(), 129u);
    EXPECT_EQ(s.queue[0].kind, pedal_up);
    for (int k = 0; k < 128; ++k) {
        const QueuedEvent& e = s.queue[1 + k];
        EXPECT_EQ(e.frame, 777u);
        EXPECT_EQ(e.key, k);
        EXPECT_EQ(e.note_id, 0xFFFFFFFFu);
        EXPECT_EQ(e.kind, note_off);
    }
}

TEST(PluginLive, BlockTakesDueEventsInBlockOrder) {
    SessionHandle h = new_session();
    PluginSession& s = *h->core;
    const std::uint64_t w = 4096;
    s.queue = {
        {w + 100, 1, 1, 60, note_on},  {w + 100, 0, 2, 60, note_off}, {w + 512, 1, 3, 62, note_on},
        {w + 511, 1, 4, 63, note_on},  {w - 50, 1, 5, 64, note_on},   {w + 100, 1, 6, 65, note_on},
        {w + 100, 0, 0, 0, pedal_up},  {w + 100, 0, 0, 0, pedal_down},
    };
    // The window is [w, w + 512). The event at w + 512 stays queued for the next block, the one at
    // w - 50 is late and goes first, and w + 511 goes last.
    const std::vector<QueuedEvent> due = take_due(s, w, w + 512);
    std::vector<std::uint32_t> ids;
    std::vector<int> kinds;
    for (const QueuedEvent& e : due) {
        ids.push_back(e.note_id);
        kinds.push_back(e.kind);
    }
    // Late first; at offset 100 the releases (in queue order) before the presses (in queue order).
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{5, 2, 0, 1, 6, 0, 4}));
    EXPECT_EQ(kinds, (std::vector<int>{note_on, note_off, pedal_up, note_on, note_on, pedal_down, note_on}));
    // Taken events leave the queue, so only the press at w + 512 remains.
    ASSERT_EQ(s.queue.size(), 1u);
    EXPECT_EQ(s.queue[0].note_id, 3u);
}

// A note's own release never goes before its press in the 'B' request, even when both fall on
// one offset; another note's release (a re-struck key) still goes before the presses there.
// Pedal changes keep the order they were made in: the host applies a block's changes in order
// and the last one stays.
TEST(PluginLive, OrderWithinOneOffset) {
    const std::uint64_t w = 4096;
    const struct {
        const char* name;
        std::vector<QueuedEvent> queue;
        std::vector<std::pair<int, std::uint32_t>> sent;  // kind and note id, in request order
    } cases[] = {
        {"both late, held at offset 0", {{w - 90, 1, 1, 60, note_on}, {w - 40, 0, 1, 60, note_off}},
         {{note_on, 1}, {note_off, 1}}},
        {"a note of no length", {{w + 100, 1, 1, 60, note_on}, {w + 100, 0, 1, 60, note_off}},
         {{note_on, 1}, {note_off, 1}}},
        {"release queued before its press", {{w - 5, 0, 1, 60, note_off}, {w - 9, 1, 1, 60, note_on}},
         {{note_on, 1}, {note_off, 1}}},
        {"re-struck key", {{w + 100, 1, 2, 60, note_on}, {w + 100, 0, 1, 60, note_off}},
         {{note_off, 1}, {note_on, 2}}},
        {"re-struck key, the new note also released",
         {{w - 3, 1, 2, 60, note_on}, {w - 2, 0, 2, 60, note_off}, {w - 1, 0, 1, 60, note_off}, {w, 1, 3, 61, note_on}},
         {{note_off, 1}, {note_on, 2}, {note_off, 2}, {note_on, 3}}},
        {"own press at another offset", {{w + 7, 0, 1, 60, note_off}, {w + 3, 1, 1, 60, note_on}},
         {{note_on, 1}, {note_off, 1}}},
        {"pedal down and up in one frame, both late", {{w - 30, 0, 0, 0, pedal_down}, {w - 30, 0, 0, 0, pedal_up}},
         {{pedal_down, 0}, {pedal_up, 0}}},
        {"pedal bouncing on release: up, down, up",
         {{w + 9, 0, 0, 0, pedal_up}, {w + 9, 0, 0, 0, pedal_down}, {w + 9, 0, 0, 0, pedal_up}},
         {{pedal_up, 0}, {pedal_down, 0}, {pedal_up, 0}}},
        {"pedal and notes at one offset",
         {{w, 0, 0, 0, pedal_down}, {w, 1, 2, 60, note_on}, {w, 0, 0, 0, pedal_up}, {w, 0, 1, 60, note_off}},
         {{pedal_down, 0}, {note_off, 1}, {pedal_up, 0}, {note_on, 2}}},
        {"pedal changes at two offsets go by offset",
         {{w + 20, 0, 0, 0, pedal_down}, {w + 10, 0, 0, 0, pedal_up}, {w + 20, 0, 0, 0, pedal_up}},
         {{pedal_up, 0}, {pedal_down, 0}, {pedal_up, 0}}},
    };
    // Each case runs through take_due and then block_request, and the records are read back as
    // (kind, id) in request order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHandle h = new_session();
        PluginSession& s = *h->core;
        s.queue = c.queue;
        const std::vector<QueuedEvent> due = take_due(s, w, w + 512);
        const std::string b = block_request(512, w, due);
        // One 16-byte record per expected event after the 8-byte header shows nothing was dropped
        // or added.
        ASSERT_EQ(b.size(), 8 + 16 * c.sent.size());
        std::vector<std::pair<int, std::uint32_t>> sent;
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            std::uint32_t id;
            std::memcpy(&id, b.data() + 8 + 16 * i + 12, 4);
            // The kind byte is read as unsigned char so it compares equal to the enum values.
            sent.emplace_back(static_cast<unsigned char>(b[8 + 16 * i + 4]), id);
        }
        EXPECT_EQ(sent, c.sent);
    }
}

TEST(PluginStreamMix, TakesFromTheRingAndCatchesUpAfterAnUnderrun) {
    SessionHandle h = new_session();
    PluginSession& s = *h->core;
    PluginStream stream(h);
    EXPECT_EQ(stream._get_stream_name(), "plugin");
    EXPECT_EQ(stream._get_length(), 0.0);
    EXPECT_TRUE(stream._is_monophonic());
    PluginPlayback playback = stream._instantiate_playback();
    EXPECT_FALSE(playback._is_playing());
    // Starting at 3.0 seconds does not move the session's position: it still reads 0 afterwards.
    playback._start(3.0);
    EXPECT_TRUE(playback._is_playing());
    EXPECT_EQ(playback._get_loop_count(), 0);
    EXPECT_EQ(playback._get_playback_position(), 0.0);

    std::vector<float> block(2 * 2048);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(i + 1);
    // The ring holds interleaved stereo, two floats per frame, so 300 frames are the values
    // 1..600.
    s.ring.append(block.data(), 300);

    std::vector<float> out(2 * 512, 9.0f);
    EXPECT_EQ(playback._mix(out.data(), 1.0f, 0), 0);
    EXPECT_EQ(s.position, 0u);
    // Only 300 frames are ready, so floats 600..1023 are filled with silence. The position still
    // advances the full 512, and the ring counts 512 frames written: the 212 missing frames are
    // skipped, not owed.
    EXPECT_EQ(playback._mix(out.data(), 1.0f, 512), 512);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[599], 600.0f);
    EXPECT_EQ(out[600], 0.0f);
    EXPECT_EQ(out[1023], 0.0f);
    EXPECT_EQ(s.position, 512u);
    EXPECT_EQ(s.ring.size(), 0u);
    EXPECT_EQ(s.ring.written(), 512u);

    // With these 2048 frames the ring has been written up to 512 + 2048 = 2560 frames.
    s.ring.append(block.data(), 2048);
    PluginPlayback second = stream._instantiate_playback();
    // The new playback reads the same session ring, so it starts at the block's first value.
    EXPECT_EQ(second._mix(out.data(), 1.0f, 512), 512);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(s.ring.size(), 1536u);
    EXPECT_EQ(s.ring.written(), 2560u);
    EXPECT_EQ(playback._mix(out.data(), 1.0f, 512), 512);  // the other playback takes the next frames
    // Both playbacks share the ring and position. This call takes frames 512..1023 of the block,
    // whose first sample is 2 × 512 + 1 = 1025, and the position reaches 3 × 512.
    EXPECT_EQ(out[0], 1025.0f);
    EXPECT_EQ(s.position, 1536u);
}

TEST(PluginJob, CompactSortedWithNullsAndFullRowsOnly) {
    const std::vector<double> notes = {0.5, 1, 1.5, 60, 0.25, 9, 9};
    const std::vector<double> pedals = {std::nan(""), 2, 3};
    // Keys are sorted, and numbers are written with a decimal point. The seven note values make
    // one full row of five, and the last two are dropped. Three pedal values make one row of two,
    // with NaN written as null. An infinite length is null, and the state bytes 1, 2, 3 are base64
    // "AQID".
    EXPECT_EQ(job_text("AB", {1, 2, 3}, notes, pedals, 30, std::numeric_limits<double>::infinity(), 44100),
              R"({"cid":"AB","from":30.0,"length":null,"notes":[[0.5,1.0,1.5,60.0,0.25]],"pedals":[[null,2.0]],)"
              R"("rate":44100.0,"state":"AQID"})");
    EXPECT_EQ(job_text("", {}, {}, {}, 0, 0, 48000),
              R"({"cid":"","from":0.0,"length":0.0,"notes":[],"pedals":[],"rate":48000.0,"state":""})");
}

TEST(PluginHostLines, ProgressAndScanLines) {
    const std::pair<std::string, std::optional<std::uint64_t>> progress[] = {
        {"frames 44100", 44100}, {"frames +12 ", 12}, {"frames x", 0}, {"frames ", 0},
        {"frames 99999999999999999999", 0}, {"frames", std::nullopt}, {"rendered 1", std::nullopt}};
    // The text after "frames " is parsed. A leading plus and trailing space are accepted, while
    // text that is not a number, an empty number, or a number that overflows all give 0. A line
    // without the "frames " prefix gives nothing.
    for (const auto& [line, want] : progress) EXPECT_EQ(progress_frames(line), want) << line;

    const std::string out =
        R"({"bundle":"a","cid":"AA","name":"Synth","sub":"Instrument|Synth","vendor":"V"})" "\r\n"
        R"({"bundle":"a","error":"x","sub":"Instrument"})" "\n"
        R"({"bundle":"a","cid":"BB","sub":"Fx"})" "\n"
        R"({"bundle":"a","sub":3})" "\n"
        "[1,2]\n"
        R"(  {"cid":7,"sub":"Instrument"}  )";
    // Lines are split on \n with \r and outer spaces trimmed. The error line, the Fx line, the
    // line with a numeric sub and the array are all skipped.
    const std::vector<ScanEntry> found = parse_scan_output(out);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (ScanEntry{"a", "AA", "Synth", "V", "Instrument|Synth"}));
    // The last line's cid is a number, so every string field but sub comes out empty.
    EXPECT_EQ(found[1], (ScanEntry{"", "", "", "", "Instrument"}));
}

TEST(PluginLive, OnlyTheCurrentGenerationMarksTheSessionDead) {
    SessionHandle h = new_session();
    PluginSession& s = *h->core;
    s.generation = 5;
    // An older generation's call leaves the session alive. Only a call carrying the current
    // generation sets dead.
    mark_dead(s, 4);  // a feeder of an earlier start
    EXPECT_FALSE(s.dead);
    mark_dead(s, 5);
    EXPECT_TRUE(s.dead);
}

TEST(PluginLive, ABlockDroppedAfterAnUnderrunTakesItsEventsWithIt) {
    SessionHandle h = new_session();
    PluginSession& s = *h->core;
    auto sent = std::make_shared<Sent>();
    auto writer = std::make_shared<Writer>(std::make_unique<StringOut>(sent));
    auto [tx, rx] = Channel<std::string>::make();
    s.generation = 1;
    const std::int64_t first = queue_note_on(s, 60, 1, 0);  // frame 0
    // 600 / 48000 s is frame 600, which falls in the second 512-frame block.
    queue_note_off(s, first, 60, 600 / 48000.0);            // in the second block
    // The feeder runs with generation 1, owning the receiving end of the channel through which
    // block replies arrive.
    std::thread feeder([&, rx = std::move(rx)]() mutable { feed_blocks(std::move(rx), h->core, writer, 1); });
    // The whole look-ahead is asked for at once: four blocks in flight.
    const auto blocks_sent = [&](std::size_t n) {
        return tarsel::plugins::testing::eventually([&] { return block_events(sent->get()).size() >= n; });
    };
    ASSERT_TRUE(blocks_sent(4));
    EXPECT_EQ(block_events(sent->get()).size(), 4u);

    // _mix ran 700 frames past an empty ring meanwhile: the four blocks come too late.
    {
        std::lock_guard guard(s.ring_lock);
        // Resetting the ring to 700 acts as though _mix had already consumed 700 frames during an
        // underrun, so the four outstanding blocks now arrive too late.
        s.ring.reset(700);
    }
    s.position = 700;
    // With the position at 700, this press is due at frame 700.
    const std::int64_t second = queue_note_on(s, 62, 1, 0);  // frame 700
    // Each reply is 4096 bytes: 512 stereo frames of 4-byte floats. These answer the stale
    // requests, so their audio and the events they carried are dropped, not sent again.
    for (int i = 0; i < 4; ++i) tx.send(std::string(4096, '\0'));
    // The requests start again at the ring's end; every event went out exactly once.
    ASSERT_TRUE(blocks_sent(8));
    for (int i = 0; i < 4; ++i) tx.send(std::string(4096, '\0'));
    // The four fresh replies fill 4 × 512 = 2048 ready frames.
    EXPECT_TRUE(tarsel::plugins::testing::eventually([&] { return ready_frames(s) == 2048; }));
    std::vector<std::pair<int, std::uint32_t>> all;
    for (const auto& block : block_events(sent->get())) all.insert(all.end(), block.begin(), block.end());
    const std::vector<std::pair<int, std::uint32_t>> once = {
        {note_on, std::uint32_t(first)}, {note_off, std::uint32_t(first)}, {note_on, std::uint32_t(second)}};
    EXPECT_EQ(all, once);
    {
        std::lock_guard guard(s.ring_lock);
        EXPECT_EQ(s.ring.written(), 700u + 2048u);
    }
    // Moving the generation on before closing means the feeder's exit, made under generation 1,
    // does not mark the session dead.
    s.generation = 2;
    tx.close();
    feeder.join();
    EXPECT_FALSE(s.dead);
}
