// Camera end to end with the real FFmpeg: file captures, device captures through a fake
// FFmpeg that stands a clip or a test source in for the device, recordings checked with
// ffprobe, captures and recordings that fail, and device listings from canned text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "camera/camera.h"
#include "camera_fixture.h"
#include "lib/clock.h"
#include "os/threads.h"

using namespace tarsel;
using namespace tarsel::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class CameraTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder = new CameraFolder(); }
    static void TearDownTestSuite() {
        // Reader threads end once their FFmpeg is gone.
        EXPECT_TRUE(os::wait_detached(std::chrono::seconds(20)));
        delete folder;
    }
    static CameraFolder* folder;

    // A file capture of the clip with the preview at `out_w` x `out_h`.
    static bool open_file(Camera& camera, std::int32_t out_w = 160, std::int32_t out_h = 120, std::int32_t turn = 0,
                          const std::string& ffmpeg = real_ffmpeg, const std::string& clip = "") {
        return camera.open(ffmpeg, clip.empty() ? folder->clip() : clip, "file", 0, 0, 25, out_w, out_h, turn, 0, 0);
    }
};
CameraFolder* CameraTest::folder = nullptr;

TEST_F(CameraTest, NothingOpenGivesNeutralAnswers) {
    Camera camera;
    EXPECT_EQ(camera.width(), 0);
    EXPECT_EQ(camera.height(), 0);
    EXPECT_EQ(camera.frame().size, 0u);
    EXPECT_EQ(camera.at(), 0);
    EXPECT_EQ(camera.rate(), 0);
    EXPECT_EQ(camera.lag_ms(), -1);
    EXPECT_FALSE(camera.alive());
    EXPECT_FALSE(camera.started());
    EXPECT_FALSE(camera.busy());
    EXPECT_EQ(camera.error(), "");
    EXPECT_FALSE(camera.record(folder->path("never.mkv")));
    EXPECT_FALSE(camera.recording());
    EXPECT_TRUE(camera.stop_record().empty());
    EXPECT_EQ(camera.shared_state(), nullptr);
    camera.close();
    EXPECT_THAT(Camera::controls("x"), IsEmpty());
    EXPECT_FALSE(Camera::set_control("x", 1, 2));
}

TEST_F(CameraTest, FailedOpenLeavesItClosed) {
    Camera camera;
    // Beyond the largest side, and a program that does not exist.
    EXPECT_FALSE(camera.open(real_ffmpeg, folder->clip(), "file", 0, 0, 25, 16385, 120, 0, 0, 0));
    EXPECT_FALSE(camera.open(real_ffmpeg, folder->clip(), "file", 0, 0, 25, 2147483647, 2147483647, 0, 0, 0));
    EXPECT_FALSE(camera.open(folder->path("no-such-ffmpeg"), folder->clip(), "file", 0, 0, 25, 160, 120, 0, 0, 0));
    EXPECT_FALSE(camera.alive());
    EXPECT_EQ(camera.error(), "");
    EXPECT_EQ(camera.width(), 0);
}

TEST_F(CameraTest, FileCaptureGivesEachFrameOnce) {
    Camera camera;
    ASSERT_TRUE(open_file(camera, 161, 121));
    EXPECT_EQ(camera.width(), 160);
    EXPECT_EQ(camera.height(), 120);
    EXPECT_TRUE(camera.alive());
    EXPECT_EQ(camera.at(), 0);
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 10)) << camera.error();

    std::vector<double> ats;
    const double start = clock_now();
    while (clock_now() - start < 1.0) {
        const double before = camera.at();
        const SharedBytes frame = camera.frame();
        if (frame.size == 0) {
            EXPECT_EQ(camera.at(), before);
        } else {
            ASSERT_EQ(frame.size, 160u * 120 * 4);
            ats.push_back(camera.at());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // 25 pictures per second (FFmpeg may send the first ones in a burst): no frame twice.
    EXPECT_GE(ats.size(), 10u);
    EXPECT_LE(ats.size(), 60u);
    EXPECT_TRUE(std::is_sorted(ats.begin(), ats.end()));
    EXPECT_EQ(std::set<double>(ats.begin(), ats.end()).size(), ats.size());
    // FFmpeg may send the first pictures of a real-time input in a burst.
    EXPECT_GT(camera.rate(), 15);
    EXPECT_LT(camera.rate(), 50);
    EXPECT_EQ(camera.lag_ms(), -1);
    EXPECT_EQ(camera.error(), "");

    // The newest frame, as a live keyboard job reads it, outlives close.
    std::shared_ptr<CameraShared> shared = camera.shared_state();
    ASSERT_NE(shared, nullptr);
    const double last = camera.at();
    camera.close();
    EXPECT_TRUE(shared->ended());
    ASSERT_NE(shared->newest_frame(), nullptr);
    EXPECT_EQ(shared->newest_frame()->bytes().size(), 160u * 120 * 4);
    EXPECT_FALSE(camera.alive());
    EXPECT_EQ(camera.width(), 0);
    EXPECT_EQ(camera.frame().size, 0u);
    EXPECT_EQ(camera.at(), last);
    camera.close();
}

TEST_F(CameraTest, TurnedPreviewIsUpright) {
    Camera camera;
    ASSERT_TRUE(open_file(camera, 120, 160, 1));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 10)) << camera.error();
    const SharedBytes frame = camera.frame();
    ASSERT_EQ(frame.size, 120u * 160 * 4);
    // RGBA with an opaque alpha channel.
    for (std::size_t i = 3; i < frame.size; i += 4 * 97) EXPECT_EQ(frame.data[i], 255);
}

TEST_F(CameraTest, CaptureThatEndsKeepsItsLastFrame) {
    // The fake plays the clip once instead of looping it: FFmpeg ends after 2 s.
    const std::string ffmpeg = folder->fake_ffmpeg("once.sh", R"(set -- "${@/#-1/0}")");
    Camera camera;
    ASSERT_TRUE(open_file(camera, 160, 120, 0, ffmpeg));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 10)) << camera.error();
    ASSERT_TRUE(wait_until([&] { return !camera.alive(); }, 10));
    EXPECT_EQ(camera.error(), "");
    EXPECT_EQ(camera.width(), 160);
    EXPECT_EQ(camera.frame().size, 160u * 120 * 4);
    EXPECT_EQ(camera.frame().size, 0u);
    EXPECT_TRUE(camera.started());
}

TEST_F(CameraTest, CaptureThatDiesReportsItsError) {
    struct Case {
        std::string body;
        std::string error;
        bool busy;
    };
    const std::vector<Case> cases = {
        {"echo '[in#0] showinfo: n: 0 error-free' >&2\n"
         "echo '[video4linux2,v4l2 @ 0x1] Cannot open video device' >&2\n"
         "echo 'Error opening input: Device or resource BUSY' >&2\n"
         "echo 'Exiting normally' >&2\nexit 1",
         "Error opening input: Device or resource BUSY", true},
        {"echo '[dshow @ 01] Could not set video options' >&2\nexit 1", "camera: no frames", false},
        {"exit 0", "camera: no frames", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].error);
        const std::string ffmpeg = folder->fake_ffmpeg("dies" + std::to_string(i) + ".sh", cases[i].body);
        Camera camera;
        ASSERT_TRUE(camera.open(ffmpeg, "/dev/video9", "mjpeg", 640, 480, 30, 160, 120, 0, 0, 0));
        ASSERT_TRUE(wait_until([&] { return !camera.alive() && !camera.error().empty(); }, 10));
        EXPECT_EQ(camera.error(), cases[i].error);
        EXPECT_EQ(camera.busy(), cases[i].busy);
        EXPECT_FALSE(camera.started());
        EXPECT_EQ(camera.frame().size, 0u);
    }
}

TEST_F(CameraTest, DeviceCapturesThroughTheV4l2Input) {
    const std::string ffmpeg = folder->fake_ffmpeg("device.sh");
    struct Case {
        std::string codec;
        std::int32_t lowres;
    };
    for (const Case& c : {Case{"mjpeg", 1}, Case{"h264", 0}, Case{"yuyv422", 0}}) {
        SCOPED_TRACE(c.codec);
        std::filesystem::remove(ffmpeg + ".log");
        Camera camera;
        ASSERT_TRUE(camera.open(ffmpeg, "/dev/video7", c.codec, 320, 240, 25, 64, 48, 0, c.lowres, 0));
        ASSERT_TRUE(wait_until([&] { return camera.started(); }, 10)) << camera.error();
        EXPECT_EQ(camera.frame().size, 64u * 48 * 4);
        const auto runs = folder->runs("device.sh");
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_THAT(runs[0], ElementsAre("-version"));
        const std::vector<std::string> input = {"-f", "v4l2", "-video_size", "320x240", "-framerate", "25",
                                                "-input_format", c.codec, "-i", "/dev/video7"};
        EXPECT_NE(std::search(runs[1].begin(), runs[1].end(), input.begin(), input.end()), runs[1].end());
        EXPECT_EQ(std::count(runs[1].begin(), runs[1].end(), "-lowres"), c.lowres);
        EXPECT_EQ(std::count(runs[1].begin(), runs[1].end(), "-fps_mode"), 2);
    }
}

TEST_F(CameraTest, RecordsThreeSecondsAtTheCaptureRate) {
    Camera camera;
    ASSERT_TRUE(open_file(camera));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 10));
    const std::string path = folder->path("three.mkv");
    const double before = clock_now();
    ASSERT_TRUE(camera.record(path));
    EXPECT_TRUE(camera.recording());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const ValueDict result = camera.stop_record();
    EXPECT_FALSE(camera.recording());
    ASSERT_EQ(result.size(), 7u);
    const std::vector<std::string> keys = {"ok", "path", "t0", "frames", "dups", "dropped", "fps"};
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(result.entries[i].first, keys[i]);
    EXPECT_EQ(result.find("ok")->as<bool>(), true);
    EXPECT_EQ(result.find("path")->as<std::string>(), path);
    EXPECT_GT(result.find("t0")->as<double>(), before);
    EXPECT_EQ(result.find("fps")->as<double>(), 25.0);
    const std::int64_t frames = result.find("frames")->as<std::int64_t>();
    EXPECT_NEAR(frames, 75, 8);
    EXPECT_TRUE(camera.stop_record().empty());

    // The file holds the unscaled pictures, copied.
    const auto probe = probe_video(path);
    EXPECT_EQ(probe.at("codec_name"), "mjpeg");
    EXPECT_EQ(probe.at("width"), "320");
    EXPECT_EQ(probe.at("height"), "240");
    EXPECT_EQ(std::stoll(probe.at("nb_read_packets")), frames);
}

TEST_F(CameraTest, CloseWhileRecordingFinishesTheFile) {
    Camera camera;
    ASSERT_TRUE(open_file(camera));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 10));
    const std::string path = folder->path("closed.mkv");
    ASSERT_TRUE(camera.record(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    camera.close();
    EXPECT_FALSE(camera.recording());
    const auto probe = probe_video(path);
    ASSERT_EQ(probe.count("nb_read_packets"), 1u);
    EXPECT_GE(std::stoll(probe.at("nb_read_packets")), 10);
    EXPECT_EQ(probe.at("codec_name"), "mjpeg");
}

TEST_F(CameraTest, ANewRecordingReplacesTheOld) {
    Camera camera;
    ASSERT_TRUE(open_file(camera));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 10));
    ASSERT_TRUE(camera.record(folder->path("first.mkv")));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(camera.record(folder->path("second.mkv")));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ValueDict result = camera.stop_record();
    EXPECT_EQ(result.find("path")->as<std::string>(), folder->path("second.mkv"));
    EXPECT_TRUE(result.find("ok")->as<bool>());
    EXPECT_LE(result.find("frames")->as<std::int64_t>(), 40);  // counted from its own start
    // The first FFmpeg finishes its file by itself.
    EXPECT_TRUE(wait_until([&] { return probe_video(folder->path("first.mkv")).count("nb_read_packets") == 1; }, 10));
}

TEST_F(CameraTest, RecordingThatCannotWriteItsFileIsNotOk) {
    Camera camera;
    ASSERT_TRUE(open_file(camera));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 10));
    const std::string path = folder->path("no-such-folder/out.mkv");
    // FFmpeg opens its input (connects) before it fails on the output.
    ASSERT_TRUE(camera.record(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ValueDict result = camera.stop_record();
    EXPECT_FALSE(result.find("ok")->as<bool>());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(camera.recording());
    EXPECT_TRUE(camera.alive());
}

TEST_F(CameraTest, RecordingFfmpegThatFailsIsNotOk) {
    // The recording FFmpeg writes the whole file and then exits with a failure status.
    const std::string ffmpeg = folder->fake_ffmpeg(
        "record-fails.sh", "if [ \"${@: -2:1}\" = matroska ]; then " + real_ffmpeg + " \"$@\"; exit 3; fi");
    Camera camera;
    ASSERT_TRUE(open_file(camera, 160, 120, 0, ffmpeg));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 10));
    const std::string path = folder->path("status.mkv");
    ASSERT_TRUE(camera.record(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ValueDict result = camera.stop_record();
    EXPECT_GT(result.find("frames")->as<std::int64_t>(), 0);
    EXPECT_FALSE(result.find("ok")->as<bool>());
    EXPECT_EQ(probe_video(path).at("codec_name"), "mjpeg");
}

TEST_F(CameraTest, ListsDevicesFromFfmpegsListings) {
    // Canned DirectShow listings; a device whose listing hangs is skipped after the limit.
    write_text(folder->path("devices.txt"),
               "[dshow @ 000001c7] \"Integrated Camera\" (video)\n"
               "[dshow @ 000001c7]   Alternative name \"@device_pnp_\\\\?\\usb#vid_04f2\"\n"
               "[dshow @ 000001c7] \"Microphone Array (Realtek)\" (audio)\n"
               "[dshow @ 000001c7] \"OBS Virtual Camera\" (audio, video)\r\n"
               "[dshow @ 000001c7] \"Tiny Cam\" (video)\n"
               "[dshow @ 000001c7] \"Hung Cam\" (video)\n"
               "dummy: Immediate exit requested\n");
    write_text(folder->path("Integrated Camera.txt"),
               "[dshow @ 0000020d] DirectShow video device options (from video devices)\n"
               "[dshow @ 0000020d]  Pin \"Capture\" (alternative pin name \"0\")\n"
               "[dshow @ 0000020d]   vcodec=mjpeg  min s=1280x720 fps=30 max s=1280x720 fps=30\n"
               "[dshow @ 0000020d]   pixel_format=yuyv422  min s=640x480 fps=5 max s=640x480 fps=29.97\r\n"
               "[dshow @ 0000020d]   pixel_format=yuyv422  min s=160x120 fps=30 max s=160x120 fps=30\n"
               "video=Integrated Camera: Immediate exit requested\n");
    write_text(folder->path("OBS Virtual Camera.txt"),
               "[dshow @ 0000020d]   pixel_format=nv12  min s=1920x1080 fps=60 max s=1920x1080 fps=abc\n");
    write_text(folder->path("Tiny Cam.txt"), "[dshow @ 0000020d]   vcodec=mjpeg  min s=160x120 max s=176x144 fps=15\n");
    const std::string dir = folder->path("");
    const std::string ffmpeg = folder->fake_ffmpeg(
        "list.sh", "if [ \"$2\" = -list_devices ]; then cat '" + dir + "devices.txt' >&2; exit 1; fi\n"
                   "if [ \"$2\" = -list_options ]; then\n"
                   "  if [ \"$7\" = 'Hung Cam' ]; then exec sleep 30; fi\n"
                   "  cat \"" + dir + "$7.txt\" >&2; exit 1\nfi");
    const auto started = std::chrono::steady_clock::now();
    const ValueArray devices = list_camera_devices(ffmpeg, std::chrono::milliseconds(1500));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    auto format = [](const char* codec, std::int64_t w, std::int64_t h, double fps) {
        ValueDict d;
        d.set("codec", codec);
        d.set("w", w);
        d.set("h", h);
        d.set("fps", fps);
        return Value(d);
    };
    auto device = [](const char* name, ValueArray formats) {
        ValueDict d;
        d.set("dev", name);
        d.set("name", name);
        d.set("formats", std::move(formats));
        return Value(d);
    };
    EXPECT_EQ(devices, (ValueArray{device("Integrated Camera", {format("mjpeg", 1280, 720, 30),
                                                                 format("yuyv422", 640, 480, 29.97)}),
                                   device("OBS Virtual Camera", {format("nv12", 1920, 1080, 30)})}));
    const auto runs = folder->runs("list.sh");
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_THAT(runs[0], ElementsAre("-hide_banner", "-list_devices", "true", "-f", "v4l2", "-i", "dummy"));
    EXPECT_THAT(runs[1], ElementsAre("-hide_banner", "-list_options", "true", "-f", "v4l2", "-i", "Integrated Camera"));

    // No FFmpeg at all: nothing listed.
    EXPECT_THAT(Camera::list(folder->path("no-such-ffmpeg")), IsEmpty());
}

}  // namespace
