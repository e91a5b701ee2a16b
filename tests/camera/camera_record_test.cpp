// Camera recordings end to end with the real FFmpeg, checked with ffprobe: the constant
// rate, close while recording, a replaced recording, and recordings that fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "camera/camera.h"
#include "camera_fixture.h"
#include "core/clock.h"

using namespace tarsel;
using namespace tarsel::test;

namespace {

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


}  // namespace
