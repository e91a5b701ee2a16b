// The FFmpeg command lines and number texts of the video classes.
#include "video/ffmpeg_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "linux_only.h"
#include "temp_folder.h"

namespace tarsel {
namespace {

using ::testing::ElementsAre;

// shortest_fixed gives the shortest decimal text with no exponent (1e20 is written out in full);
// fixed_text gives exactly the asked number of decimals, rounded (2/3 to 2 places is 0.67).
TEST(FfmpegCommand, NumberTexts) {
    EXPECT_EQ(shortest_fixed(30.0), "30");
    EXPECT_EQ(shortest_fixed(29.97), "29.97");
    EXPECT_EQ(shortest_fixed(1e20), "100000000000000000000");
    EXPECT_EQ(shortest_fixed(0.1), "0.1");
    EXPECT_EQ(fixed_text(12.3333333333, 6), "12.333333");
    EXPECT_EQ(fixed_text(-3.0, 4), "-3.0000");
    EXPECT_EQ(fixed_text(2.0 / 3.0, 2), "0.67");
}

// A major version below 5 gives -vsync; 5 and above, git builds ("N-") and text with no readable
// number give -fps_mode. A leading "n" or "+" and any whitespace between words are accepted.
TEST(FfmpegCommand, FrameRateOptionFromVersionText) {
    struct Case {
        const char* text;
        const char* option;
    } cases[] = {
        {"ffmpeg version 4.4.1 Copyright", "-vsync"},
        {"ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026", "-fps_mode"},
        {"ffmpeg version n6.1 Copyright", "-fps_mode"},
        {"ffmpeg version n4.3 Copyright", "-vsync"},
        {"ffmpeg version N-987-gabc Copyright", "-fps_mode"},
        {"ffmpeg version +3.4 x", "-vsync"},
        {"ffmpeg version", "-fps_mode"},
        {"ffmpeg version abc", "-fps_mode"},
        {"", "-fps_mode"},
        {"ffmpeg version n4.2-static", "-vsync"},
        {"ffmpeg\tversion\n4", "-vsync"},
        {"ffmpeg version 99999999999.1", "-vsync"},  // not a 32-bit number; the next piece is
        {"ffmpeg version 99999999999.7", "-fps_mode"},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_rate_option_from_version(c.text), c.option) << c.text;
    // A program that cannot run falls back to -fps_mode.
    EXPECT_EQ(probe_frame_rate_option("/nonexistent/ffmpeg"), "-fps_mode");
}

// The probe runs on the engine's main thread: an FFmpeg that never answers costs at most
// the probe's bound, and its silence is not kept as its answer.
TEST(FfmpegCommand, VersionProbeIsBoundedInTime) {
    // The script answers 4.4.2 only once the file `answered` exists; until then it sleeps 600 s.
    TARSEL_LINUX_ONLY("the stand-in FFmpeg is a shell script");
    test_support::TempDir dir;
    const std::string answered = dir.path("answered");
    // Silent until the test lets it answer.
    const std::string ffmpeg = dir.program("ffmpeg", "#!/bin/sh\n"
                                                     "if [ -e '" + answered + "' ]; then echo 'ffmpeg version 4.4.2'; exit 0; fi\n"
                                                     "exec sleep 600\n");
    const auto before = std::chrono::steady_clock::now();
    // The 300 ms bound cuts off the silent program; under 30 s shows the probe did not wait for
    // the sleep.
    EXPECT_EQ(probe_frame_rate_option(ffmpeg, std::chrono::milliseconds(300)), "-fps_mode");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    dir.file("answered", "");
    // With the file present it answers 4.4.2, below 5, so -vsync.
    EXPECT_EQ(probe_frame_rate_option(ffmpeg, std::chrono::milliseconds(30000)), "-vsync");
    // Kept: asked again, the program would be silent.
    std::filesystem::remove(test_support::fs_path(answered));
    EXPECT_EQ(probe_frame_rate_option(ffmpeg, std::chrono::milliseconds(300)), "-vsync");
}

// t0 = floor(370.2) / 30 = 12.3333...; the input seek lands one second earlier (11.3333, 4
// decimals), and the fps filter's start_time carries t0 itself with 6 decimals. -copyts keeps the
// input timestamps, so start_time is measured on the same clock. rate_option is not set here, and
// -fps_mode appears.
TEST(FfmpegCommand, DecoderArgumentsInOrder) {
    DecoderCommand c;
    c.ffmpeg = "ffmpeg";
    c.path = "in put.mp4";
    c.w = 640;
    c.h = 360;
    c.fps = 30;
    c.turn = 0;
    c.start = 0;
    c.t0 = std::floor(12.34 * 30) / 30;
    EXPECT_THAT(decoder_arguments(c),
                ElementsAre("-hide_banner", "-loglevel", "error", "-nostdin", "-copyts", "-ss", "11.3333", "-i",
                            "in put.mp4", "-an", "-sn", "-dn", "-vf",
                            "fps=30:start_time=12.333333:round=up,scale=640:360:flags=bicubic", "-fps_mode",
                            "passthrough", "-pix_fmt", "rgba", "-f", "rawvideo", "pipe:1"));
}

// With no seek, "-i" moves up to index 5 and the filter chain to index 11. start_time is start +
// t0 = -3 + 1 = -2.
TEST(FfmpegCommand, SeekTurnsAndStart) {
    DecoderCommand c;
    c.path = "v.mkv";
    c.fps = 29.97;
    c.w = 2;
    c.h = 4;
    c.t0 = 1.0;
    c.start = -3.0;
    c.rate_option = "-vsync";
    const auto args = decoder_arguments(c);
    EXPECT_EQ(args[5], "-i");  // t0 of exactly 1 does not seek
    EXPECT_EQ(args[11], "fps=29.97:start_time=-2.000000:round=up,scale=2:4:flags=bicubic");
    EXPECT_EQ(args[12], "-vsync");
    EXPECT_EQ(args[13], "passthrough");

    struct Turn {
        int turn;
        const char* chain;
    } turns[] = {
        {1, "fps=29.97:start_time=-2.000000:round=up,transpose=clock,scale=2:4:flags=bicubic"},
        {5, "fps=29.97:start_time=-2.000000:round=up,transpose=clock,scale=2:4:flags=bicubic"},
        {-1, "fps=29.97:start_time=-2.000000:round=up,transpose=clock,transpose=clock,transpose=clock,scale=2:4:flags=bicubic"},
        {2, "fps=29.97:start_time=-2.000000:round=up,transpose=clock,transpose=clock,scale=2:4:flags=bicubic"},
    };
    // The turn is taken modulo 4 (5 acts as 1, -1 as 3), and that many clockwise transposes come
    // before the scale.
    for (const Turn& t : turns) {
        c.turn = t.turn;
        EXPECT_EQ(decoder_filter_chain(c), t.chain) << t.turn;
    }

    // The seek test is on t0, the seek point on start + t0.
    c.turn = 0;
    // The seek point is start + t0 - 1 = 10.5.
    c.t0 = 1.5;
    c.start = 10.0;
    const auto seeking = decoder_arguments(c);
    EXPECT_EQ(seeking[5], "-ss");
    EXPECT_EQ(seeking[6], "10.5000");
}

TEST(FfmpegCommand, SoundArguments) {
    // The sound is decoded as mono 16 kHz signed 16-bit WAV on standard output; video is dropped
    // with -vn.
    EXPECT_THAT(sound_arguments("a.mkv"),
                ElementsAre("-hide_banner", "-loglevel", "error", "-nostdin", "-i", "a.mkv", "-vn", "-ac", "1", "-ar",
                            "16000", "-c:a", "pcm_s16le", "-f", "wav", "pipe:1"));
}

}  // namespace
}  // namespace tarsel
