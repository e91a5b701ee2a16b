// PluginHost, PluginStream and PluginPlayback as scripts and the engine meet them: through
// the real library in the stand-in engine, with the real host program and test instrument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fake_fixture.h"
#include "class_tables.h"
#include "stand_in.h"
#include "test_instrument.h"

using namespace tarsel;
using namespace tarsel::test;
using tarsel::plugins::testing::eventually;
namespace ti = tarsel::test_instrument;
using ::testing::Contains;

namespace {

const std::string program = TARSEL_PLUGIN_HOST_PROGRAM;
const std::string bundle = TARSEL_TEST_INSTRUMENT_BUNDLE;

// Fixture built on EngineTest's `engine`; mix forwards to mix_block with that engine, so each test
// passes only the playback and a frame count.
class PluginClasses : public EngineTest {
protected:
    std::vector<StereoFrame> mix(const Obj& playback, std::int64_t frames) {
        return mix_block(engine, playback, frames);
    }
};

TEST_F(PluginClasses, RegisteredAsTheScriptsSeeThem) {
    const RegisteredClass* host = engine.find_class("PluginHost");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->parent, "RefCounted");
    EXPECT_EQ(host->method_order,
              (std::vector<std::string>{"scan", "start", "ready", "lead", "alive", "takes_pedal", "show_window",
                                        "window_closed", "stop", "stream", "note_on", "note_off", "pedal", "all_off",
                                        "state", "render", "rendered", "stop_render"}));
    // Every registered method is checked here, and scan alone has a different flags value, so any
    // method added to PluginHost needs its flags to match this rule.
    for (const auto& [name, m] : host->methods) EXPECT_EQ(m.flags, name == "scan" ? 33u : 5u) << name;
    const RegisteredMethod& render = host->methods.at("render");
    // Parameter names and the types on the next line pair up one to one, ten of each, in call
    // order.
    EXPECT_EQ(render.params, (std::vector<std::string>{"helper", "bundle", "cid", "state", "notes", "pedals", "from",
                                                       "length", "rate", "path"}));
    EXPECT_EQ(render.param_types, (std::vector<std::int32_t>{4, 4, 4, 29, 33, 33, 3, 3, 3, 4}));
    EXPECT_EQ(render.result_type, 1);
    EXPECT_EQ(host->methods.at("scan").param_types, (std::vector<std::int32_t>{4, 34, 3}));
    EXPECT_EQ(host->methods.at("scan").result_type, 28);
    EXPECT_EQ(host->methods.at("stream").result_class, "PluginStream");
    EXPECT_EQ(host->methods.at("note_on").param_types, (std::vector<std::int32_t>{2, 3, 3}));
    EXPECT_EQ(host->methods.at("state").result_type, 29);

    EXPECT_EQ(engine.find_class("PluginStream")->parent, "AudioStream");
    EXPECT_EQ(engine.find_class("PluginPlayback")->parent, "AudioStreamPlayback");
    // Only PluginHost.stream and _instantiate_playback make them.
    EXPECT_FALSE(engine.create("PluginStream"));
    EXPECT_FALSE(engine.create("PluginPlayback"));
    // PluginHost is the only one of the three classes the engine can create directly.
    EXPECT_TRUE(engine.create("PluginHost"));
    const std::vector<std::string>& log = engine.registration_log();
    // A successful registration leaves a "+" entry for the class in the engine's registration log.
    EXPECT_THAT(log, Contains("+PluginHost"));
}

TEST_F(PluginClasses, ScanAndIdleCalls) {
    // The scan result holds only the test instrument's entry; the second bundle adds nothing to
    // the array.
    CallOutcome found = engine.call_static("PluginHost", "scan",
                                           {Value(program), Value(PackedStrings{bundle, "/usr/lib/vst3/ZamComp.vst3"}), 10.0});
    ASSERT_TRUE(found.ok());
    ValueDict want;
    want.set("bundle", bundle);
    want.set("cid", ti::kind_hex(ti::kInstrument));
    want.set("name", "Tarsel Test Instrument");
    want.set("vendor", "Quenvale Test");
    want.set("sub", "Instrument|Synth");
    EXPECT_EQ(found.value, Value(ValueArray{Value(want)}));

    // A host that was never started still answers: lead 0.32, not alive, empty state, show_window
    // "slow", and note_on hands out id 1.
    Obj host = engine.create("PluginHost");
    EXPECT_EQ(engine.call(host, "lead", {}).value, Value(0.32));
    EXPECT_EQ(engine.ptrcall(host, "alive", {}).value, Value(false));
    EXPECT_EQ(engine.call(host, "state", {}).value, Value(PackedBytes{}));
    EXPECT_EQ(engine.call(host, "show_window", {}).value, Value("slow"));
    EXPECT_EQ(engine.call(host, "note_on", {60, 0.5, 0.0}).value, Value(std::int64_t{1}));
    // A start whose program path does not exist reports "helper" instead of the empty text of a
    // success.
    EXPECT_EQ(engine.call(host, "start", {"/no/such/host", bundle.c_str(), "", Value(PackedBytes{})}).value,
              Value("helper"));
    EXPECT_FALSE(engine.call(host, "note_on", {60, 0.5}).ok());  // one argument short
    // Clears the error that the short call left in the engine's error list.
    engine.clear_errors();
}

TEST_F(PluginClasses, ThePlaybackHoldsTheSessionAfterTheHostIsFreed) {
    Obj host = engine.create("PluginHost");
    ASSERT_EQ(engine.call(host, "start", {Value(program), Value(bundle), Value(ti::kind_hex(ti::kInstrument)), Value(PackedBytes{})}).value,
              Value(""));
    // The lead is 2560 frames at the 48 kHz rate, so about 0.0533 s.
    EXPECT_EQ(engine.call(host, "lead", {}).value, Value(2560.0 / 48000.0));
    EXPECT_EQ(engine.call(host, "takes_pedal", {}).value, Value(true));
    Obj stream = engine.call(host, "stream", {}).object;
    ASSERT_EQ(engine.class_of(stream), "PluginStream");
    EXPECT_EQ(engine.virtual_call(stream, "_get_stream_name", {}).value, Value("plugin"));
    EXPECT_EQ(engine.virtual_call(stream, "_is_monophonic", {}).value, Value(true));
    Obj playback = engine.virtual_call(stream, "_instantiate_playback", {}).object;
    ASSERT_EQ(engine.class_of(playback), "PluginPlayback");
    EXPECT_EQ(engine.virtual_call(playback, "_is_playing", {}).value, Value(false));
    engine.virtual_call(playback, "_start", {0.0});
    EXPECT_EQ(engine.virtual_call(playback, "_is_playing", {}).value, Value(true));

    // Waits until the ring holds timeline frames 0..2047, as in the other tests. Then it queues
    // the note at 3000/48000 s, which is timeline frame 3000.
    ASSERT_TRUE(eventually([&] { return engine.call(host, "ready", {}).value == Value(std::int64_t{2048}); }));
    engine.call(host, "note_on", {72, 1.0, 3000.0 / 48000.0});
    // Dropping the host and the stream here means that any sound mixed after this point comes
    // through the playback alone.
    host.reset();
    stream.reset();
    std::vector<StereoFrame> sound;
    // Twelve blocks of 512 give 6144 frames, so frame 3000 is covered. Each block lasts about
    // 10.67 ms at 48 kHz, and the 11 ms sleep keeps mixing no faster than real time.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(11));
        const std::vector<StereoFrame> block = mix(playback, 512);
        sound.insert(sound.end(), block.begin(), block.end());
    }
    // The test instrument puts the key's mark on the left channel and the velocity, here 1.0, on
    // the right.
    EXPECT_EQ(sound[3000].left, ti::note_mark(72));
    EXPECT_EQ(sound[3000].right, 1.0f);
    // A zero-frame mix gives back no frames.
    EXPECT_EQ(mix(playback, 0).size(), 0u);
    // The host's statistics lines reach the engine's print.
    EXPECT_TRUE(eventually([&] {
        for (const std::string& line : engine.printed())
            if (line.starts_with("plugin: blocks ")) return true;
        return false;
    }));
    // Releasing the playback last must free the session, which leaves no live objects in the
    // engine.
    playback.reset();
    EXPECT_EQ(engine.live_objects(), 0);
}

}  // namespace
