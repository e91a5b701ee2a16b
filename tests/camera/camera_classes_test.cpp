// Camera as scripts meet it: through the real library in the stand-in engine. The method
// table, a file capture with a recording, freeing a recording camera, and the listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "camera_fixture.h"
#include "class_tables.h"
#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;

namespace {

// One CameraFolder serves the whole suite: made once before the first test and deleted after the
// last.
class CameraClass : public EngineTest {
protected:
    static void SetUpTestSuite() { shared_folder = new CameraFolder(); }
    static void TearDownTestSuite() { delete shared_folder; }
    static CameraFolder* shared_folder;
    // Bound when each test's fixture is built, after SetUpTestSuite has made the folder.
    CameraFolder& folder = *shared_folder;
};
CameraFolder* CameraClass::shared_folder = nullptr;

TEST_F(CameraClass, MethodTable) {
    // Every method of the class with the numbers expect_method_table compares against the
    // registration; a method added, dropped or changed shows up here.
    expect_method_table(engine, "Camera", "RefCounted", {
        {"now", 33, {}, 3},        {"list", 33, {4}, 28},
        {"open", 1, {4, 4, 4, 2, 2, 3, 2, 2, 2, 2, 3}, 1},
        {"controls", 33, {4}, 28}, {"set_control", 33, {4, 2, 2}, 1},
        {"width", 5, {}, 2},       {"height", 5, {}, 2},
        {"frame", 1, {}, 29},      {"at", 5, {}, 3},
        {"rate", 5, {}, 3},        {"lag_ms", 5, {}, 3},
        {"alive", 5, {}, 1},       {"started", 5, {}, 1},
        {"error", 5, {}, 4},       {"busy", 5, {}, 1},
        {"record", 1, {4}, 1},     {"recording", 5, {}, 1},
        {"stop_record", 1, {}, 27}, {"close", 1, {}, 0},
    });
    const RegisteredClass* cls = engine.find_class("Camera");
    ASSERT_NE(cls, nullptr);
    // 32-bit sizes, turn and lowres; 64-bit control id and value.
    EXPECT_EQ(cls->methods.at("open").param_metas, (std::vector<std::int32_t>{0, 0, 0, 3, 3, 10, 3, 3, 3, 3, 10}));
    // The entries follow the parameters in order, as the names checked next.
    EXPECT_EQ(cls->methods.at("set_control").param_metas, (std::vector<std::int32_t>{0, 4, 4}));
    EXPECT_EQ(cls->methods.at("open").params,
              (std::vector<std::string>{"ffmpeg", "dev", "codec", "w", "h", "fps", "out_w", "out_h", "turn",
                                        "lowres", "show_fps"}));
}

TEST_F(CameraClass, CaptureRecordAndFree) {
    TARSEL_LINUX_ONLY("captures and records with FFmpeg");
    Obj camera = engine.create("Camera");
    ASSERT_TRUE(camera);
    // Before open: lag -1, an empty frame and an empty stop_record dictionary.
    EXPECT_EQ(engine.call(camera, "lag_ms", {}).value, Value(-1.0));
    EXPECT_EQ(engine.ptrcall(camera, "frame", {}).value, Value(PackedBytes{}));
    EXPECT_EQ(engine.call(camera, "stop_record", {}).value, Value(ValueDict{}));
    // A size beyond 32 bits is refused by the binding.
    CallOutcome refused = engine.call(camera, "open", {real_ffmpeg.c_str(), folder.clip().c_str(), "file", 0, 0, 25.0,
                                                       Value(std::int64_t{1} << 40), 120, 0, 0, 0.0});
    EXPECT_FALSE(refused.ok());
    // The refused call leaves an engine error, dropped before the real open.
    engine.clear_errors();

    // Opens the clip as a file source, scaled to 160 x 120 at 25 pictures a second.
    const std::vector<Arg> open_args = {real_ffmpeg.c_str(), folder.clip().c_str(), "file", 0, 0, 25.0, 160, 120,
                                        0, 0, 0.0};
    ASSERT_EQ(engine.call(camera, "open", open_args).value, Value(true));
    EXPECT_EQ(engine.ptrcall(camera, "width", {}).value, Value(std::int64_t{160}));
    ASSERT_TRUE(wait_until([&] { return engine.call(camera, "started", {}).value == Value(true); }, 30));
    // Through both call entries: the whole frame, opaque RGBA.
    for (bool pointer : {true, false}) {
        Value frame;
        ASSERT_TRUE(wait_until(
            [&] {
                frame = (pointer ? engine.ptrcall(camera, "frame", {}) : engine.call(camera, "frame", {})).value;
                return !frame.as<PackedBytes>().empty();
            },
            30));
        const PackedBytes& bytes = frame.as<PackedBytes>();
        // A whole picture: 160 * 120 * 4 = 76800 bytes.
        ASSERT_EQ(bytes.size(), 160u * 120 * 4);
        std::size_t opaque = 0;
        // Every fourth byte from index 3 is alpha; all 19200 must be 255.
        for (std::size_t i = 3; i < bytes.size(); i += 4) opaque += bytes[i] == 255;
        EXPECT_EQ(opaque, 160u * 120);
    }
    EXPECT_GT(engine.call(camera, "at", {}).value.as<double>(), 0);

    // 600 ms and two fresh preview frames: FFmpeg has been sending pictures to the recording
    // since it began, however slow the machine.
    auto wait_for_pictures = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        for (int fresh = 0; fresh < 2; ++fresh) {
            ASSERT_TRUE(wait_until(
                [&] { return !engine.call(camera, "frame", {}).value.as<PackedBytes>().empty(); }, 30));
        }
    };
    const std::string path = folder.path("glue.mkv");
    ASSERT_EQ(engine.call(camera, "record", {path.c_str()}).value, Value(true));
    EXPECT_EQ(engine.call(camera, "recording", {}).value, Value(true));
    wait_for_pictures();
    const Value result = engine.call(camera, "stop_record", {}).value;
    EXPECT_EQ(result["ok"], Value(true));
    EXPECT_EQ(result["path"], Value(path));
    // The recording reports the requested 25 pictures a second.
    EXPECT_EQ(result["fps"], Value(25.0));

    // Freeing a recording camera finishes its file.
    const std::string freed = folder.path("freed.mkv");
    ASSERT_EQ(engine.call(camera, "record", {freed.c_str()}).value, Value(true));
    wait_for_pictures();
    // Dropping the last reference frees the camera while it records; exactly one Camera is freed.
    camera.reset();
    EXPECT_EQ(engine.frees("Camera"), 1);
    // The file left by the freed camera is complete enough to probe as mjpeg video.
    EXPECT_EQ(probe_video(freed).at("codec_name"), "mjpeg");
}

TEST_F(CameraClass, StaticMethods) {
    TARSEL_LINUX_ONLY("lists devices through a fake FFmpeg shell script");
    // The fake FFmpeg writes its device and option listings to standard error and exits 1; the
    // class reads them all the same.
    const std::string ffmpeg = folder.fake_ffmpeg(
        "list.sh", "if [ \"$2\" = -list_devices ]; then echo '[dshow @ 01] \"Desk Cam\" (video)' >&2; exit 1; fi\n"
                   "if [ \"$2\" = -list_options ]; then\n"
                   "  echo '[dshow @ 01]   vcodec=mjpeg  min s=640x480 fps=30 max s=1920x1080 fps=30' >&2; exit 1\nfi");
    const Value devices = engine.call_static("Camera", "list", {ffmpeg.c_str()}).value;
    ASSERT_EQ(devices.as<ValueArray>().size(), 1u);
    EXPECT_EQ(devices[0]["dev"], Value("Desk Cam"));
    // The first format takes the largest size of the option line, so its width is 1920.
    EXPECT_EQ(devices[0]["formats"][0]["w"], Value(std::int64_t{1920}));
    // Controls of the listed device come back empty, and setting one fails.
    EXPECT_EQ(engine.ptrcall_static("Camera", "controls", {"Desk Cam"}).value, Value(ValueArray{}));
    EXPECT_EQ(engine.call_static("Camera", "set_control", {"Desk Cam", 1, 2}).value, Value(false));
    // now never goes below 0.
    EXPECT_GE(engine.call_static("Camera", "now", {}).value.as<double>(), 0);
}

}  // namespace
