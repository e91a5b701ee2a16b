// VideoFrames against the real FFmpeg on a frame-index video made by the test.
#include "video/video_frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "os/threads.h"
#include "video/video_fixtures.h"

namespace fx = tarsel::video_fixture;

namespace tarsel {
namespace {

using fx::index_h;
using fx::index_w;
using fx::picture_index;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int video_fps = 30;
constexpr int video_pictures = 120;  // 4 s
constexpr int wait = 5000;            // ms; generous for a loaded machine

// t in the middle of picture k, away from the grid's rounding edges.
double at(int k) { return (k + 0.5) / video_fps; }

class VideoFramesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fx::TempDir;
        video_ = dir_->path("index.mkv");
        fx::make_index_video(video_, video_pictures, video_fps, *dir_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // A VideoFrames that records its start lines.
    std::unique_ptr<VideoFrames> opened(double start = 0.0, int turn = 0) {
        auto frames = std::make_unique<VideoFrames>([this](const std::string& line) { lines.push_back(line); });
        if (turn & 1) frames->open(fx::ffmpeg, video_, index_h, index_w, video_fps, turn, start);
        else frames->open(fx::ffmpeg, video_, index_w, index_h, video_fps, turn, start);
        return frames;
    }
    int index_of(const PackedBytes& picture, int turn = 0) {
        return (turn & 1) ? picture_index(picture, index_h, index_w, 1) : picture_index(picture, index_w, index_h);
    }

    static fx::TempDir* dir_;
    static std::string video_;
    std::vector<std::string> lines;
};

fx::TempDir* VideoFramesTest::dir_ = nullptr;
std::string VideoFramesTest::video_;

TEST_F(VideoFramesTest, OpenStoresNormalisedSettingsAndStartsNothing) {
    struct Case {
        std::int32_t w, h;
        std::int32_t want_w, want_h;
    } cases[] = {{1, 0, 2, 2}, {-5, 2, 2, 2}, {641, 481, 640, 480}, {3, 4, 2, 4}, {100000, 16385, 16384, 16384}};
    for (const Case& c : cases) {
        VideoFrames frames;
        EXPECT_EQ(frames.width(), 0);
        frames.open(fx::ffmpeg, video_, c.w, c.h, 30, 0, 0);
        EXPECT_EQ(frames.width(), c.want_w) << c.w;
        EXPECT_EQ(frames.height(), c.want_h) << c.h;
        EXPECT_EQ(frames.start_count(), 0);
        EXPECT_EQ(frames.shown(), -1.0);
    }
    VideoFrames never_opened;
    EXPECT_THAT(never_opened.frame(1.0, 0), IsEmpty());
    EXPECT_EQ(never_opened.start_count(), 0);
}

TEST_F(VideoFramesTest, PicturesForTimesOnceEachWithinOneRun) {
    auto frames = opened();
    EXPECT_EQ(index_of(frames->frame(0.0, wait)), 0);
    EXPECT_EQ(frames->shown(), 0.0);
    EXPECT_EQ(index_of(frames->frame(at(15), wait)), 15);
    // The same t again: nothing new.
    EXPECT_THAT(frames->frame(at(15), wait), IsEmpty());
    EXPECT_DOUBLE_EQ(frames->shown(), 15.0 / video_fps);
    // Up to two seconds of pictures ahead are read on, not restarted.
    EXPECT_EQ(index_of(frames->frame(at(70), wait)), 70);
    EXPECT_EQ(frames->start_count(), 1);
    EXPECT_THAT(lines, ElementsAre("video: read from 0.00 (160x96 at 30)"));
}

TEST_F(VideoFramesTest, OnePictureBackRestartsTheDecoder) {
    auto frames = opened();
    EXPECT_EQ(index_of(frames->frame(at(40), wait)), 40);
    EXPECT_EQ(index_of(frames->frame(at(39), wait)), 39);
    EXPECT_EQ(frames->start_count(), 2);
    EXPECT_DOUBLE_EQ(frames->shown(), 39.0 / video_fps);
    // A run that starts past one second seeks the input first; the picture is the same.
    EXPECT_THAT(lines, ElementsAre("video: read from 1.33 (160x96 at 30)", "video: read from 1.30 (160x96 at 30)"));
}

TEST_F(VideoFramesTest, FarJumpRestartsAndSeeks) {
    auto frames = opened();
    EXPECT_EQ(index_of(frames->frame(at(2), wait)), 2);
    EXPECT_EQ(index_of(frames->frame(at(100), wait)), 100);
    EXPECT_EQ(frames->start_count(), 2);
}

TEST_F(VideoFramesTest, StartOffsetsMapTimesIntoTheFile) {
    // t = 0 stands for file time -1: the second before the file shows its first picture,
    // and picture k of the file is at t = 1 + k / fps.
    auto early = opened(-1.0);
    EXPECT_EQ(index_of(early->frame(at(2), wait)), 0);
    EXPECT_EQ(index_of(early->frame(at(35), wait)), 5);
    EXPECT_EQ(early->start_count(), 1);
    auto restarted = opened(-1.0);
    EXPECT_EQ(index_of(restarted->frame(at(37), wait)), 7);

    auto late = opened(2.0);
    EXPECT_EQ(index_of(late->frame(at(3), wait)), 63);
}

TEST_F(VideoFramesTest, QuarterTurnsRotateClockwise) {
    for (int turn : {1, 5}) {
        auto frames = opened(0.0, turn);
        EXPECT_EQ(frames->width(), index_h);
        EXPECT_EQ(frames->height(), index_w);
        EXPECT_EQ(index_of(frames->frame(at(9), wait), turn), 9) << turn;
    }
}

TEST_F(VideoFramesTest, EndOfFileGivesNothingWithoutRestarting) {
    auto frames = opened();
    EXPECT_EQ(index_of(frames->frame(at(100), wait)), 100);
    EXPECT_EQ(index_of(frames->frame(at(119), wait)), 119);
    // Read on to the end: the last picture was returned, nothing follows.
    EXPECT_THAT(frames->frame(at(140), wait), IsEmpty());
    EXPECT_THAT(frames->frame(50.0, wait), IsEmpty());
    EXPECT_EQ(frames->start_count(), 1);
    EXPECT_EQ(index_of(frames->frame(at(110), wait)), 110);
    EXPECT_EQ(frames->start_count(), 2);

    // A run that starts beyond the end delivers nothing and stays.
    auto beyond = opened();
    EXPECT_THAT(beyond->frame(20.0, wait), IsEmpty());
    EXPECT_THAT(beyond->frame(25.0, wait), IsEmpty());
    EXPECT_EQ(beyond->start_count(), 1);
    EXPECT_EQ(beyond->shown(), -1.0);
}

TEST_F(VideoFramesTest, ZeroWaitNeverBlocks) {
    auto frames = opened();
    // The first call starts the decoder; the later ones only look at the queue.
    int index = picture_index(frames->frame(at(3), 0), index_w, index_h);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (index < 0 && std::chrono::steady_clock::now() < give_up) {
        const auto before = std::chrono::steady_clock::now();
        PackedBytes picture = frames->frame(at(3), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
        if (!picture.empty()) index = index_of(picture);
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The newest picture up to the wanted one, never a later one.
    EXPECT_GE(index, 0);
    EXPECT_LE(index, 3);
    EXPECT_EQ(frames->start_count(), 1);
}

TEST_F(VideoFramesTest, CloseAndFreeStopTheDecoderAndItsReader) {
    // Earlier tests' readers end first, so the bound below is this test's readers' alone.
    ASSERT_TRUE(os::wait_detached(std::chrono::seconds(30)));
    auto frames = opened();
    EXPECT_EQ(index_of(frames->frame(at(1), wait)), 1);
    frames->close();
    EXPECT_EQ(frames->shown(), -1.0);
    EXPECT_THAT(frames->frame(at(2), wait), IsEmpty());
    EXPECT_EQ(frames->start_count(), 1);
    // A decoder with a full queue (reader blocked in its send) is stopped on free.
    frames->open(fx::ffmpeg, video_, index_w, index_h, video_fps, 0, 0.0);
    EXPECT_EQ(index_of(frames->frame(at(0), wait)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    frames.reset();
    EXPECT_TRUE(os::wait_detached(std::chrono::seconds(5)));
}

TEST_F(VideoFramesTest, MissingProgramOrFileGivesNothing) {
    VideoFrames no_program;
    no_program.open("/nonexistent/ffmpeg", video_, 64, 64, 30, 0, 0);
    EXPECT_THAT(no_program.frame(1.0, 100), IsEmpty());
    EXPECT_THAT(no_program.frame(1.0, 100), IsEmpty());
    EXPECT_EQ(no_program.start_count(), 0);
    EXPECT_EQ(no_program.shown(), -1.0);

    VideoFrames no_file;
    no_file.open(fx::ffmpeg, "/nonexistent/video.mkv", 64, 64, 30, 0, 0);
    EXPECT_THAT(no_file.frame(1.0, wait), IsEmpty());
    EXPECT_THAT(no_file.frame(1.5, wait), IsEmpty());
    EXPECT_EQ(no_file.start_count(), 1);
}

TEST_F(VideoFramesTest, OddTimesAndRatesAreTamed) {
    auto frames = opened();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(index_of(frames->frame(nan, wait)), 0);
    EXPECT_THAT(frames->frame(-3.0, wait), IsEmpty());
    EXPECT_EQ(frames->start_count(), 1);

    VideoFrames slow;
    slow.open(fx::ffmpeg, video_, index_w, index_h, nan, 0, 0);
    EXPECT_EQ(index_of(slow.frame(2.5, wait)), 60);
    EXPECT_EQ(slow.shown(), 2.0);
}

// A stand-in decoder that answers the version probe, then writes two 2x2 pictures (all 0,
// then all 1) and stalls without ending.
class StalledDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        ffmpeg = dir.program("ffmpeg", "#!/bin/sh\n"
                                       "if [ \"$1\" = -version ]; then echo 'ffmpeg version 6.1'; exit 0; fi\n"
                                       "head -c 16 /dev/zero\n"
                                       "head -c 16 /dev/zero | tr '\\000' '\\001'\n"
                                       "exec sleep 600\n");
        frames.open(ffmpeg, "video.mkv", 2, 2, 10.0, 0, 0.0);
    }
    test_support::TempDir dir;
    std::string ffmpeg;
    VideoFrames frames;
};

// Waiting runs out before the wanted picture comes: the newest one before it comes back,
// within the wait.
TEST_F(StalledDecoder, WaitRunningOutGivesTheOlderPicture) {
    EXPECT_EQ(frames.frame(0.0, 10000), PackedBytes(16, 0));
    const auto before = std::chrono::steady_clock::now();
    const PackedBytes picture = frames.frame(0.5, 1500);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(picture, PackedBytes(16, 1));
    EXPECT_DOUBLE_EQ(frames.shown(), 0.1);
    // Nothing newer arrives: no picture is given twice.
    EXPECT_THAT(frames.frame(0.5, 100), IsEmpty());
    EXPECT_EQ(frames.start_count(), 1);
}

// A decoder that has given no picture yet is waited for (not restarted) for 5 s after its
// start, however far ahead the wanted picture lies; after that, a far jump restarts it.
TEST_F(StalledDecoder, NoRestartForFiveSecondsWithoutAPicture) {
    VideoFrames silent;
    const std::string quiet = dir.program("quiet", "#!/bin/sh\n"
                                                   "if [ \"$1\" = -version ]; then echo 'ffmpeg version 6.1'; exit 0; fi\n"
                                                   "exec sleep 600\n");
    silent.open(quiet, "video.mkv", 2, 2, 10.0, 0, 0.0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(silent.frame(0.0, 0), IsEmpty());
    const auto running = std::chrono::steady_clock::now();  // the decoder started before this
    EXPECT_EQ(silent.start_count(), 1);
    EXPECT_THAT(silent.frame(100.0, 0), IsEmpty());
    const bool within_five = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(4500);
    if (within_five) {
        EXPECT_EQ(silent.start_count(), 1);
    }
    std::this_thread::sleep_until(running + std::chrono::milliseconds(5200));
    EXPECT_THAT(silent.frame(100.0, 0), IsEmpty());
    EXPECT_EQ(silent.start_count(), 2);
}

}  // namespace
}  // namespace tarsel
