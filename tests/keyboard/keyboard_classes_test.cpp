// KeyboardFinder and KeyboardDrift as scripts meet them: through the real library in the
// stand-in engine, with a live Camera playing a keyboard video through the real FFmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "class_tables.h"
#include "linux_only.h"
#include "stand_in.h"
#include "synth_keyboard.h"

using namespace tarsel;
using namespace tarsel::test;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

namespace {

// Adds a polling helper to EngineTest, whose `engine` member every test here drives.
class KeyboardClasses : public EngineTest {
protected:
    // Polls until the finder's job has stored its result.
    ValueDict wait_poll(const Obj& finder) {
        // Up to 3000 polls 10 ms apart give the job about 30 s. An empty dictionary from poll
        // means no result yet, and it is also what comes back if time runs out.
        for (int i = 0; i < 3000; ++i) {
            CallOutcome r = engine.call(finder, "poll", {});
            // EXPECT rather than ASSERT, so a failed poll is recorded while polling goes on.
            EXPECT_TRUE(r.ok());
            if (!r.value.as<ValueDict>().empty()) return r.value.as<ValueDict>();
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }
};

TEST_F(KeyboardClasses, MethodTables) {
    // Both classes must be registered under RefCounted with exactly the listed methods; the
    // numeric entries are compared as given.
    expect_method_table(engine, "KeyboardFinder", "RefCounted",
                        {{"start", 1, {4, 4, 3, 2}, 0}, {"start_live", 1, {24, 3}, 0},
                         {"start_pictures", 1, {2, 2, 28}, 0}, {"poll", 5, {}, 27}});
    expect_method_table(engine, "KeyboardDrift", "RefCounted",
                        {{"start", 1, {4, 4, 3, 2, 33, 33}, 0}, {"done", 5, {}, 1}, {"lines", 5, {}, 33}});
    const RegisteredClass* finder = engine.find_class("KeyboardFinder");
    // start_live's single object parameter is typed to Camera, which is why a null object is
    // refused further down.
    EXPECT_EQ(finder->methods.at("start_live").param_classes[0], "Camera");
    // An Array typed to PackedByteArray: hint 31 (array type) naming the element type.
    const RegisteredMethod& pictures = finder->methods.at("start_pictures");
    // Only the third parameter carries a hint; the first two stay at 0 with empty hint strings.
    EXPECT_EQ(pictures.param_hints, (std::vector<std::uint32_t>{0, 0, 31}));
    EXPECT_EQ(pictures.param_hint_strings, (std::vector<std::string>{"", "", "PackedByteArray"}));
    EXPECT_EQ(pictures.param_usages[2], 6u);
    // Parameter names as scripts see them; KeyboardDrift's start takes the same four and adds back
    // and front.
    EXPECT_EQ(finder->methods.at("start").params, (std::vector<std::string>{"ffmpeg", "path", "dur", "turn"}));
    EXPECT_EQ(finder->methods.at("start").param_metas[3], 3);  // int32
    EXPECT_EQ(engine.find_class("KeyboardDrift")->methods.at("start").params,
              (std::vector<std::string>{"ffmpeg", "path", "dur", "turn", "back", "front"}));
}

TEST_F(KeyboardClasses, PicturesInDictionaryOut) {
    Obj finder = engine.create("KeyboardFinder");
    ASSERT_TRUE(finder);
    // Before any start, poll returns an empty dictionary through ptrcall as well as through call.
    EXPECT_TRUE(engine.ptrcall(finder, "poll", {}).value.as<ValueDict>().empty());
    KeyboardScene scene;
    // Rendered at the scene's default 1280 x 720, matching the width and height passed to
    // start_pictures.
    const PackedBytes rgba = to_rgba(render_keyboard(scene));
    // The array mixes an integer and a 3-byte array with the one full-size RGBA picture; the call
    // still succeeds and a result with ok true comes back.
    ASSERT_TRUE(engine.call(finder, "start_pictures", {1280, 720, Value(ValueArray{Value(std::int64_t{7}), Value(rgba), Value(PackedBytes(3))})}).ok());
    const ValueDict d = wait_poll(finder);
    // The order of keys is checked as well as their count: ok first and still last.
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d.entries[0].first, "ok");
    EXPECT_EQ(d.entries[17].first, "still");
    EXPECT_TRUE(d.find("ok")->as<bool>());
    // The count must equal the scene's whole black keys inside the picture.
    EXPECT_EQ(d.find("blacks")->as<std::int64_t>(), static_cast<std::int64_t>(scene.black_centres().size()));
    EXPECT_NEAR(d.find("white")->as<double>(), scene.white, 0.1);
    EXPECT_NEAR((*d.find("back"))[std::size_t{1}].as<double>(), scene.back, 1.5);
    // The still is RGB at 3 bytes per pixel and the input size.
    EXPECT_EQ(d.find("still")->as<PackedBytes>().size(), 1280u * 720 * 3);
    // A result is handed out once: the next poll is empty again.
    EXPECT_TRUE(engine.call(finder, "poll", {}).value.as<ValueDict>().empty());
}

TEST_F(KeyboardClasses, DriftRefusesShortLinesWithAnEngineError) {
    Obj drift = engine.create("KeyboardDrift");
    ASSERT_TRUE(drift);
    EXPECT_FALSE(engine.call(drift, "done", {}).value.as<bool>());
    EXPECT_THAT(engine.ptrcall(drift, "lines", {}).value.as<PackedFloat64>(), IsEmpty());
    // With a back list of a single value, start is refused with exactly one engine error naming
    // KeyboardDrift.start, and done stays false afterwards.
    CallOutcome refused = engine.call(
        drift, "start", {"ffmpeg", "none.mkv", 10.0, 0, Value(PackedFloat64{0.0}), Value(PackedFloat64{0.0, 300.0})});
    EXPECT_FALSE(refused.ok());
    ASSERT_EQ(engine.errors().size(), 1u);
    EXPECT_THAT(engine.errors()[0], HasSubstr("KeyboardDrift.start"));
    // Cleared so the expected error does not count in later checks.
    engine.clear_errors();
    EXPECT_FALSE(engine.call(drift, "done", {}).value.as<bool>());

    TempDir dir;
    // With three back values the call is accepted even though the ffmpeg path does not exist; that
    // failure shows only as done with no lines.
    ASSERT_TRUE(engine.call(drift, "start", {Value(dir.path() + "/no-ffmpeg"), "none.mkv", 10.0, 0,
                                             Value(PackedFloat64{0.0, 100.0, 7.0}), Value(PackedFloat64{0.0, 300.0})})
                    .ok());
    for (int i = 0; i < 3000 && !engine.call(drift, "done", {}).value.as<bool>(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(engine.call(drift, "done", {}).value.as<bool>());
    EXPECT_THAT(engine.call(drift, "lines", {}).value.as<PackedFloat64>(), IsEmpty());
}

TEST_F(KeyboardClasses, LiveFromACamera) {
    // Skipped off Linux, since the video is made and captured by FFmpeg.
    TARSEL_LINUX_ONLY("makes its video and captures it with FFmpeg");
    Obj finder = engine.create("KeyboardFinder");
    Obj camera = engine.create("Camera");
    ASSERT_TRUE(camera);
    // A null camera is refused; a closed one gives "video" at once.
    EXPECT_FALSE(engine.call(finder, "start_live", {Arg::null_object(), 1.0}).ok());
    // The refusal leaves exactly one engine error.
    EXPECT_EQ(engine.errors().size(), 1u);
    engine.clear_errors();
    ASSERT_TRUE(engine.call(finder, "start_live", {camera, 10.0}).ok());
    EXPECT_EQ(wait_poll(finder).find("why")->as<std::string>(), "video");

    TempDir dir;
    const std::string video = dir.path() + "/keys.mkv";
    KeyboardScene scene;
    // A smaller scene than the default, so the finder must work from a 640 x 360 picture.
    scene.width = 640;
    scene.height = 360;
    scene.white = 12.15;
    scene.c_edge = 18.8;
    scene.back = 140;
    scene.depth = 75;
    scene.lip = 3;
    // 25 identical frames at 25 fps, one second of video.
    ASSERT_TRUE(encode_video(video, 640, 360, 25, 25, [&](int) { return render_keyboard(scene); }));
    CallOutcome opened = engine.call(camera, "open", {"ffmpeg", Value(video), "file", 0, 0, 25, 640, 360, 0, 0, 0});
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened.value.as<bool>());
    // Polled every 0.1 s, up to 7.5 s; the camera's first frame is awaited so that a slow
    // FFmpeg start does not use the polls up.
    for (int i = 0; i < 2000 && !engine.call(camera, "started", {}).value.as<bool>(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(engine.call(finder, "start_live", {camera, 2.5}).ok());
    const ValueDict d = wait_poll(finder);
    // An empty why marks a successful find, unlike the "video" reason for the closed camera above.
    EXPECT_EQ(d.find("why")->as<std::string>(), "");
    EXPECT_EQ(d.find("width")->as<std::int64_t>(), 640);
    EXPECT_EQ(d.find("blacks")->as<std::int64_t>(), static_cast<std::int64_t>(scene.black_centres().size()));
    EXPECT_NEAR(d.find("white")->as<double>(), scene.white, 0.15);
    // Closing the camera ends its capture before the test returns.
    EXPECT_TRUE(engine.call(camera, "close", {}).ok());
}

}  // namespace
