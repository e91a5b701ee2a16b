// Rendering blocks and saving and restoring state, read back from the test instrument's
// marks and call log, and from real third-party plug-ins.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>

#include "instrument_fixture.h"

namespace tarsel::host::testing {
namespace {

using test_instrument::note_mark;

// `frame` is relative to the block start. The pitch is narrowed to int16, so values such as -1 and
// 128 reach process_block as they are, to be dropped there.
TimedEvent note_on(std::int64_t frame, int pitch, float velocity = 0.5f, int id = 0) {
    return {.frame = frame, .kind = TimedEvent::kNoteOn, .pitch = std::int16_t(pitch), .velocity = velocity, .note_id = id};
}
TimedEvent note_off(std::int64_t frame, int pitch, int id = 0) {
    return {.frame = frame, .kind = TimedEvent::kNoteOff, .pitch = std::int16_t(pitch), .note_id = id};
}
// A pedal event carries only its frame and whether it is down.
TimedEvent pedal(std::int64_t frame, bool down) {
    return {.frame = frame, .kind = TimedEvent::kPedal, .down = down};
}

// Interleaved stereo: frame i is at 2i (left) and 2i+1 (right).
struct Rendered {
    std::vector<float> out;
    float left(std::size_t i) const { return out[2 * i]; }
    float right(std::size_t i) const { return out[2 * i + 1]; }
};

Rendered render(Instrument& inst, std::uint64_t frames, std::vector<TimedEvent> events) {
    // Holds at least one frame even when `frames` is 0, prefilled with -7 so unwritten samples
    // show.
    Rendered r{std::vector<float>(2 * std::max<std::uint64_t>(frames, 1), -7.0f)};
    process_block(inst, r.out.data(), frames, events);
    return r;
}

TEST(ProcessBlock, NotesLandAtTheirOffsetsAndLateOnesOnTheLastFrame) {
    auto o = open_kind(test_instrument::kInstrument, true);
    ASSERT_TRUE(o.instrument) << o.error;
    struct Case {
        std::int64_t frame;
        std::size_t at;
    };
    // Frames 700 (past the block) and -1 both land on the last frame, 511.
    for (const Case c : {Case{0, 0}, Case{100, 100}, Case{511, 511}, Case{700, 511}, Case{-1, 511}}) {
        SCOPED_TRACE(c.frame);
        auto r = render(*o.instrument, 512, {note_on(c.frame, 60, 0.75f)});
        for (std::size_t i = 0; i < 512; ++i) {
            // The test instrument writes note_mark(pitch) on the left and the velocity on the
            // right at the note's frame; every other frame is zero.
            EXPECT_EQ(r.left(i), i == c.at ? note_mark(60) : 0.0f) << i;
            EXPECT_EQ(r.right(i), i == c.at ? 0.75f : 0.0f) << i;
        }
    }
    // Several events keep their order and kinds; pitches outside 0..127 never reach the plug-in.
    auto r = render(*o.instrument, 512, {note_off(3, 40), note_on(3, 41), note_on(9, -1), note_on(9, 128), note_on(9, 127)});
    // The off and the on at frame 3 add up on the left, giving mark(41) minus mark(40).
    EXPECT_FLOAT_EQ(r.left(3), note_mark(41) - note_mark(40));
    EXPECT_FLOAT_EQ(r.left(9), note_mark(127));
    // Of the five events, pitches -1 and 128 are dropped, so three reach the event list.
    EXPECT_EQ(o.instrument->event_list->getEventCount(), 3);
}

TEST(ProcessBlock, ShortCallsWriteOnlyTheirFramesAndZeroFramesCallsTheProcessorAlone) {
    CallLog log;
    auto o = open_kind(test_instrument::kInstrument, true, 48000, 256);
    ASSERT_TRUE(o.instrument) << o.error;
    Instrument& inst = *o.instrument;
    // Asking for more than the block renders the block.
    std::vector<float> out(2 * 300, -7.0f);
    // 300 frames are asked for with a block of 256, so only 256 are rendered. The note at 299
    // lands on frame 255, and frame 256 keeps its -7.
    process_block(inst, out.data(), 300, std::vector{note_on(299, 50)});
    EXPECT_FLOAT_EQ(out[2 * 255], note_mark(50));
    EXPECT_EQ(out[2 * 256], -7.0f);
    // position moves by the frames rendered, 256, not by the 300 asked for.
    EXPECT_EQ(inst.position, 256u);

    log.clear();
    float untouched[2] = {-7.0f, -7.0f};
    // With zero frames nothing is written and position stays put. Process is still called once
    // with n=0, and the event at frame 40 is sent at offset 0.
    process_block(inst, untouched, 0, std::vector{note_on(40, 50)});
    EXPECT_EQ(untouched[0], -7.0f);
    EXPECT_EQ(inst.position, 256u);
    EXPECT_EQ(log.starting("component process n=0 ").size(), 1u);
    EXPECT_EQ(log.starting("component event on offset=0 pitch=50").size(), 1u);
}

TEST(ProcessBlock, EditsThenPedalBecomeParameterPointsAtOffsetZero) {
    CallLog log;
    auto o = open_kind(test_instrument::kInstrument, true);
    ASSERT_TRUE(o.instrument) << o.error;
    Instrument& inst = *o.instrument;

    log.clear();
    render(inst, 512, {note_on(5, 60)});
    // No changes: no parameter list at all, but an event list even when empty.
    EXPECT_EQ(log.starting("component process").at(0).find("events=1 params=-1") != std::string::npos, true);
    render(inst, 512, {});
    // An empty block still passes an event list, with zero events.
    EXPECT_EQ(log.starting("component process").at(1).find("events=0 params=-1") != std::string::npos, true);

    log.clear();
    // Two edits to the same id are both kept, in order, ahead of the pedal points.
    inst.handler->performEdit(5, 0.2);
    inst.handler->performEdit(5, 0.3);
    auto r = render(inst, 512, {pedal(300, true), pedal(400, false)});
    // Every point sits at offset 0 although the pedal events are at frames 300 and 400. The pedal
    // going down and then up shows as id 17 with values 1 and then 0.
    EXPECT_EQ(log.starting("component param"),
              (std::vector<std::string>{"component param id=5 offset=0 value=0.2",
                                        "component param id=5 offset=0 value=0.3",
                                        "component param id=17 offset=0 value=1",
                                        "component param id=17 offset=0 value=0"}));
    EXPECT_FLOAT_EQ(r.right(0), 2.0f + 1.0f + 2.0f + 0.0f);
    EXPECT_EQ(r.right(300), 0.0f);

    // The edits were taken out; without a pedal mapping the pedal is dropped.
    log.clear();
    // The edits were consumed by the previous block. With the pedal mapping cleared, the pedal
    // event yields no parameter point.
    inst.pedal_param.reset();
    render(inst, 512, {pedal(0, true)});
    EXPECT_TRUE(log.starting("component param").empty());
}

TEST(ProcessBlock, ContextFollowsThePosition) {
    CallLog log;
    auto o = open_kind(test_instrument::kInstrument, true);
    ASSERT_TRUE(o.instrument) << o.error;
    // Position is set by hand; the context reports it, and one 512-frame block then moves it to
    // 96512.
    o.instrument->position = 96000;
    log.clear();
    render(*o.instrument, 512, {});
    const auto line = log.starting("component process").at(0);
    EXPECT_NE(line.find("mode=2 size=0 ins=0 outs=1"), std::string::npos) << line;
    EXPECT_NE(line.find("state=9218 pos=96000 music=4 tempo=120"), std::string::npos) << line;
    EXPECT_EQ(o.instrument->position, 96512u);
}

TEST(ProcessBlock, StatisticsLineComesFirstThenEveryTenSeconds) {
    auto o = open_kind(test_instrument::kTwoOutputs);
    ASSERT_TRUE(o.instrument) << o.error;
    Instrument& inst = *o.instrument;
    auto t = Instrument::Clock::now();
    // The lambda reads `t` by reference, so moving `t` moves the instrument's clock.
    inst.now = [&t] { return t; };
    o.said->clear();
    // The first block always writes a statistics line.
    render(inst, 512, {note_on(0, 64), pedal(2, true), note_on(600, 0)});
    ASSERT_EQ(o.said->size(), 1u);
    EXPECT_EQ(o.said->at(0), "blocks 1, notes 3, failed 0, loudest 3.5000, other outputs 0.2500\n");
    render(inst, 512, {note_on(1, 2)});
    // The next line is due 10 s after the last report. At 9999 ms none is written; one more
    // millisecond writes it.
    t += std::chrono::milliseconds(9999);
    render(inst, 512, {});
    EXPECT_EQ(o.said->size(), 1u);
    t += std::chrono::milliseconds(1);
    render(inst, 512, {});
    ASSERT_EQ(o.said->size(), 2u);
    // The counts cover only the blocks since the last report: three blocks (the renders after the
    // first report) and the one note among them.
    EXPECT_EQ(o.said->at(1), "blocks 3, notes 1, failed 0, loudest 1.0078, other outputs 0.2500\n");
}

// --- saved state

std::uint64_t u64_at(const StateBlob& b, std::size_t at) {
    // Reads 8 bytes from `at` as a little-endian value.
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
    return v;
}

// Builds a blob from an 8-byte little-endian length, the component bytes, an optional second
// length and the controller bytes. The lengths are written as given, not taken from the strings,
// so damaged blobs can be made.
StateBlob blob_of(std::uint64_t a, const std::string& comp, std::uint64_t b, const std::string& ctrl, bool with_b = true) {
    StateBlob blob;
    for (int i = 0; i < 8; ++i) blob.push_back(std::uint8_t(a >> (8 * i)));
    blob.insert(blob.end(), comp.begin(), comp.end());
    if (with_b)
        for (int i = 0; i < 8; ++i) blob.push_back(std::uint8_t(b >> (8 * i)));
    blob.insert(blob.end(), ctrl.begin(), ctrl.end());
    return blob;
}

TEST(SavedState, SaveAndRestoreCarryTheProgramThroughBothParts) {
    CallLog log;
    StateBlob saved;
    {
        auto o = open_kind(test_instrument::kInstrument, true);
        ASSERT_TRUE(o.instrument) << o.error;
        o.instrument->handler->performEdit(test_instrument::kProgramParam, 0.042);
        render(*o.instrument, 64, {});
        saved = save_state(*o.instrument);
    }
    // An 8-byte length, 12 component bytes, an 8-byte length and 8 controller bytes: 36 in all.
    ASSERT_EQ(saved.size(), 8u + 12 + 8 + 8);
    EXPECT_EQ(u64_at(saved, 0), 12u);
    EXPECT_EQ(std::memcmp(saved.data() + 8, "TTIS", 4), 0);
    // The controller length sits at offset 8 + 12 = 20.
    EXPECT_EQ(u64_at(saved, 20), 8u);

    auto o = open_kind(test_instrument::kInstrument, true);
    ASSERT_TRUE(o.instrument);
    log.clear();
    // Restoring calls component setState, then controller setComponentState, then controller
    // setState.
    restore_state(o.instrument->component.get(), o.instrument->controller.get(), saved);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"component setState ok program=42",
                                                     "controller setComponentState ok program=42",
                                                     "controller setState ok bytes=8 program=0"}));
    // Saving right after restoring gives back the same bytes.
    EXPECT_EQ(save_state(*o.instrument), saved);
}

TEST(SavedState, DamagedBlobsApplyAsFarAsTheyGo) {
    auto o = open_kind(test_instrument::kInstrument, true);
    ASSERT_TRUE(o.instrument) << o.error;
    Instrument& inst = *o.instrument;
    struct Case {
        const char* what;
        StateBlob blob;
        std::vector<std::string> calls;
    };
    // Seven bytes cannot hold the first length, so no call is made. A huge length with no second
    // length reaches only the two component calls. A length of 3 over "abc" is reported bad, and
    // the controller gets zero bytes. A second length of 100 with only 4 bytes following still
    // hands those 4 to the controller.
    const Case cases[] = {
        {"seven bytes", StateBlob(7, 0), {}},
        {"huge first length", blob_of(~0ull, "TTIS", 0, "", false),
         {"component setState bad program=0", "controller setComponentState bad program=0"}},
        {"A=3, B=0", blob_of(3, "abc", 0, ""),
         {"component setState bad program=0", "controller setComponentState bad program=0",
          "controller setState bad bytes=0 program=0"}},
        {"controller part cut short", blob_of(0, "", 100, "TTIC"),
         {"component setState bad program=0", "controller setComponentState bad program=0",
          "controller setState bad bytes=4 program=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CallLog log;
        // The same instrument serves every case, and each case has its own log.
        restore_state(inst.component.get(), inst.controller.get(), c.blob);
        EXPECT_EQ(log.lines(), c.calls);
    }
}

TEST(SavedState, InstrumentWithoutControllerEndsInAnEmptyControllerPart) {
    auto o = open_kind(test_instrument::kEffect, true);
    ASSERT_TRUE(o.instrument) << o.error;
    EXPECT_FALSE(o.instrument->controller);
    const StateBlob blob = save_state(*o.instrument);
    // 28 bytes: the first length, 12 component bytes and a final length of zero with nothing after
    // it.
    ASSERT_EQ(blob.size(), 28u);
    EXPECT_EQ(StateBlob(blob.end() - 8, blob.end()), StateBlob(8, 0));
}

// --- plug-ins we did not write: Debian's zam-plugins (Linux modules)
#if !defined(_WIN32)

std::string zam(const char* name) { return std::string("/usr/lib/vst3/") + name + ".vst3"; }

TEST(ThirdParty, ZamPluginsListOpenProcessAndKeepTheirState) {
    for (const char* name : {"ZamComp", "ZamEQ2", "ZamDelay", "ZamGEQ31", "ZamVerb"}) {
        SCOPED_TRACE(name);
        std::string error;
        auto bundle = load_bundle(zam(name), error);
        ASSERT_TRUE(bundle) << error;
        const auto classes = list_classes(bundle->factory.get());
        ASSERT_FALSE(classes.empty());
        EXPECT_FALSE(classes[0].name.empty());
        EXPECT_FALSE(classes[0].vendor.empty());
        // Each bundle is unloaded before the next one is loaded.
        unload_bundle(std::move(bundle));
    }

    std::string error;
    auto bundle = load_bundle(zam("ZamDelay"), error);
    ASSERT_TRUE(bundle) << error;
    // The first listed class is the one opened below.
    const vst3::Uid cid = list_classes(bundle->factory.get()).at(0).cid;
    unload_bundle(std::move(bundle));

    std::vector<std::string> said;
    auto inst = open_instrument(zam("ZamDelay"), cid, 44100, 512, false, error,
                                [&](std::string_view l) { said.emplace_back(l); });
    ASSERT_TRUE(inst) << error;
    EXPECT_TRUE(inst->controller);
    ASSERT_EQ(said.size(), 1u);
    // A mono plug-in: it refuses stereo and keeps its one channel.
    EXPECT_NE(said[0].find(": rate 44100, block 512, audio in [1], out [1] (was [524288], arranged "), std::string::npos)
        << said[0];
    // Only one channel buffer is kept for the output bus.
    EXPECT_EQ(inst->output_buffers.at(0).size(), 1u);
    std::vector<float> out(2 * 512);
    for (int i = 0; i < 20; ++i) process_block(*inst, out.data(), 512, {});
    // 20 blocks of 512 frames move the position to 10240.
    EXPECT_EQ(inst->position, 20u * 512);
    EXPECT_EQ(inst->stat_failed, 0u);
    const StateBlob saved = save_state(*inst);
    // The component length at 0 plus the controller length at 8 + A must be nonzero, so some state
    // was saved.
    EXPECT_GT(u64_at(saved, 0) + u64_at(saved, 8 + u64_at(saved, 0)), 0u);

    auto again = open_instrument(zam("ZamDelay"), cid, 44100, 512, true, error);
    ASSERT_TRUE(again) << error;
    restore_state(again->component.get(), again->controller.get(), saved);
    // A fresh offline instance gives back the same bytes after restoring, and it can still process
    // a block.
    EXPECT_EQ(save_state(*again), saved);
    process_block(*again, out.data(), 512, {});
}

#endif

}  // namespace
}  // namespace tarsel::host::testing
