// Camera captures end to end with the real FFmpeg: file captures, device captures through a
// fake FFmpeg that stands a clip or a test source in for the device, captures that fail,
// and device listings from canned text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "camera/camera.h"
#include "camera_fixture.h"
#include "core/clock.h"
#include "os/threads.h"
#include "temp_folder.h"

using namespace tarsel;
using namespace tarsel::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {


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
    // Beyond the largest side: `error` tells why.
    EXPECT_FALSE(camera.open(real_ffmpeg, folder->clip(), "file", 0, 0, 25, 16385, 120, 0, 0, 0));
    EXPECT_EQ(camera.error(), "camera: preview size 16385x120 is larger than 16384 pixels on a side");
    EXPECT_FALSE(camera.alive());
    EXPECT_FALSE(camera.open(real_ffmpeg, folder->clip(), "file", 0, 0, 25, 2147483647, 2147483647, 0, 0, 0));
    EXPECT_EQ(camera.error(), "camera: preview size 2147483647x2147483647 is larger than 16384 pixels on a side");
    // A program that does not exist: no error text, and the older one is gone.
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
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, *folder);

    // Polled until 20 frames came, however slowly FFmpeg delivers them.
    std::vector<double> ats;
    const double start = clock_now();
    while (ats.size() < 20 && clock_now() - start < 30) {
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
    // No frame twice, in the order they came.
    EXPECT_EQ(ats.size(), 20u);
    EXPECT_TRUE(std::is_sorted(ats.begin(), ats.end()));
    EXPECT_EQ(std::set<double>(ats.begin(), ats.end()).size(), ats.size());
    // The rate's arithmetic is checked exactly on given arrivals (CameraShared.RateAndLag);
    // here only that it is measured: 25 pictures a second, bursts and stalls of a busy
    // machine aside.
    EXPECT_GT(camera.rate(), 2);
    EXPECT_LT(camera.rate(), 500);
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

// A looped file plays on, loop after loop: no loop repeats the time of a picture before it.
// The MJPEG stream is encoded on one thread here, which refuses such a picture at once and
// ends the capture (FFmpeg's default of several threads refuses it only by chance).
TEST_F(CameraTest, ALoopedFilePlaysOnLoopAfterLoop) {
    const std::string clip = folder->path("short.mkv");  // 10 pictures: a loop every 0.4 s
    const os::RunResult made = os::run_collect(real_ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                                             "-i", "testsrc=size=320x240:rate=25", "-frames:v", "10",
                                                             "-c:v", "mjpeg", "-f", "matroska", clip});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string ffmpeg = folder->logging_ffmpeg(
        "one-encoder.sh",
        "with=(); for a in \"$@\"; do [ \"$a\" = -c:v ] && with+=(-threads 1); with+=(\"$a\"); done; set -- \"${with[@]}\"");
    Camera camera;
    ASSERT_TRUE(open_file(camera, 160, 120, 0, ffmpeg, clip));
    // Six loops.
    EXPECT_TRUE(wait_until([&] { return camera.shared_state()->frame_count() >= 60 || !camera.alive(); }, 60));
    EXPECT_TRUE(camera.alive()) << camera_report(camera, *folder, "one-encoder.sh");
    EXPECT_EQ(camera.error(), "");
}

TEST(CameraShared, RateAndLag) {
    CameraShared shared(4, 2);
    for (int i = 0; i < 9; ++i) shared.add_frame(std::make_unique<std::uint8_t[]>(32), 10 + i * 0.04);
    EXPECT_EQ(shared.rate(), 0);  // fewer than 10 arrivals
    EXPECT_EQ(shared.frame_count(), 9u);
    EXPECT_EQ(shared.newest_frame()->seq, 8u);
    // 100 arrivals 40 ms apart: the last 90 span 89 gaps.
    for (int i = 9; i < 100; ++i) shared.add_frame(std::make_unique<std::uint8_t[]>(32), 10 + i * 0.04);
    EXPECT_NEAR(shared.rate(), 25, 1e-9);
    EXPECT_EQ(shared.newest_frame()->bytes().size(), 32u);

    EXPECT_EQ(shared.lag_ms(), -1);
    for (double s : {0.0, 2.0, -1.0, 0.010, 0.030, 0.020, 0.050}) shared.add_lag_sample(s);
    EXPECT_EQ(shared.lag_ms(), -1);  // 4 kept: 0, 2 and -1 are outside (0, 2)
    shared.add_lag_sample(0.040);
    EXPECT_NEAR(shared.lag_ms(), 30, 1e-9);
}

TEST_F(CameraTest, TurnedPreviewIsUpright) {
    Camera camera;
    ASSERT_TRUE(open_file(camera, 120, 160, 1));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, *folder);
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
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, *folder);
    ASSERT_TRUE(wait_until([&] { return !camera.alive(); }, 30));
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
        // Bad text does not stop the reading: the error line after it is still found.
        {"printf 'bad \\xff\\xfe text\\n' >&2\n"
         "echo '[in#0] showinfo: n: 0 error-free' >&2\n"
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
        ASSERT_TRUE(wait_until([&] { return !camera.alive() && !camera.error().empty(); }, 30));
        EXPECT_EQ(camera.error(), cases[i].error);
        EXPECT_EQ(camera.busy(), cases[i].busy);
        EXPECT_FALSE(camera.started());
        EXPECT_EQ(camera.frame().size, 0u);
    }
}

// FFmpeg's "-version" runs on the engine's main thread: one that never finishes costs
// `open` the probe's bound and is refused with the reason; the next `open` asks again.
TEST_F(CameraTest, OpenBoundsAVersionProbeThatNeverEnds) {
    const std::string working = folder->fake_ffmpeg("probed.sh");
    const std::string answers = folder->path("probe-answers");
    test_support::TempDir dir;
    const std::string ffmpeg = dir.program("ffmpeg", "#!/bin/sh\n"
                                                     "if [ \"$1\" = -version ] && [ ! -e '" + answers + "' ]; then exec sleep 600; fi\n"
                                                     "exec '" + working + "' \"$@\"\n");
    Camera camera;
    camera.set_limits({.version_probe = std::chrono::milliseconds(300)});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(open_file(camera, 160, 120, 0, ffmpeg));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(camera.error(), "camera: " + ffmpeg + " -version did not finish within 0.3 s");
    EXPECT_FALSE(camera.alive());

    folder->file("probe-answers", "");
    camera.set_limits({});  // the real FFmpeg may take longer than 0.3 s to start
    ASSERT_TRUE(open_file(camera, 160, 120, 0, ffmpeg));
    EXPECT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, *folder);
    EXPECT_EQ(camera.error(), "");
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
        ASSERT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, *folder);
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

TEST_F(CameraTest, ListsDevicesFromFfmpegsListings) {
    // Canned DirectShow listings; a device whose listing hangs is skipped after the limit.
    folder->file("devices.txt",
               "[dshow @ 000001c7] \"Integrated Camera\" (video)\n"
               "[dshow @ 000001c7]   Alternative name \"@device_pnp_\\\\?\\usb#vid_04f2\"\n"
               "[dshow @ 000001c7] \"Microphone Array (Realtek)\" (audio)\n"
               "[dshow @ 000001c7] \"OBS Virtual Camera\" (audio, video)\r\n"
               "[dshow @ 000001c7] \"Tiny Cam\" (video)\n"
               "[dshow @ 000001c7] \"Hung Cam\" (video)\n"
               "dummy: Immediate exit requested\n");
    folder->file("Integrated Camera.txt",
               "[dshow @ 0000020d] DirectShow video device options (from video devices)\n"
               "[dshow @ 0000020d]  Pin \"Capture\" (alternative pin name \"0\")\n"
               "[dshow @ 0000020d]   vcodec=mjpeg  min s=1280x720 fps=30 max s=1280x720 fps=30\n"
               "[dshow @ 0000020d]   pixel_format=yuyv422  min s=640x480 fps=5 max s=640x480 fps=29.97\r\n"
               "[dshow @ 0000020d]   pixel_format=yuyv422  min s=160x120 fps=30 max s=160x120 fps=30\n"
               "video=Integrated Camera: Immediate exit requested\n");
    folder->file("OBS Virtual Camera.txt",
               "[dshow @ 0000020d]   pixel_format=nv12  min s=1920x1080 fps=60 max s=1920x1080 fps=abc\n");
    folder->file("Tiny Cam.txt", "[dshow @ 0000020d]   vcodec=mjpeg  min s=160x120 max s=176x144 fps=15\n");
    const std::string dir = folder->path("");
    const std::string ffmpeg = folder->fake_ffmpeg(
        "list.sh", "if [ \"$2\" = -list_devices ]; then cat '" + dir + "devices.txt' >&2; exit 1; fi\n"
                   "if [ \"$2\" = -list_options ]; then\n"
                   "  if [ \"$7\" = 'Hung Cam' ]; then exec sleep 30; fi\n"
                   "  cat \"" + dir + "$7.txt\" >&2; exit 1\nfi");
    const auto started = std::chrono::steady_clock::now();
    const ValueArray devices = list_camera_devices(ffmpeg, std::chrono::milliseconds(1500));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // not the hung run's 30 s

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
