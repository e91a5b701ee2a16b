// Videos made by the tests with the real FFmpeg: a frame-index video whose every picture
// shows its own number in blocks that survive compression, and sound muxed onto a still
// picture; and a stand-in FFmpeg that never ends. Each test keeps its files in a temporary
// folder removed at its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/value.h"
#include "os/process.h"
#include "env_variable.h"
#include "linux_only.h"
#include "pid_file.h"
#include "temp_folder.h"

namespace tarsel::video_fixture {

inline const std::string ffmpeg = "ffmpeg";

using TempDir = test_support::TempDir;

// Runs FFmpeg quietly; fails the test with its messages when it does not succeed.
inline void run_ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
    const os::RunResult run = os::run_collect(ffmpeg, args);
    ASSERT_TRUE(run.started) << run.start_error;
    ASSERT_EQ(run.status, 0) << run.err;
}

// The index pattern: bit b of the picture number (10 bits) is a white or black column
// block 16 pixels wide across the whole height.
inline constexpr int index_bits = 10;
inline constexpr int index_w = 16 * index_bits;
inline constexpr int index_h = 96;

// A `count`-picture MJPEG Matroska video at `fps` whose picture k shows k.
inline void make_index_video(const std::string& path, int count, int fps, const TempDir& dir) {
    const std::string raw = dir.path("index.rgba");
    {
        std::ofstream out(raw, std::ios::binary);
        std::vector<std::uint8_t> picture(static_cast<std::size_t>(index_w) * index_h * 4);
        for (int k = 0; k < count; ++k) {
            for (int y = 0; y < index_h; ++y) {
                for (int x = 0; x < index_w; ++x) {
                    const bool on = (k >> (x / 16)) & 1;
                    std::uint8_t* p = &picture[(static_cast<std::size_t>(y) * index_w + x) * 4];
                    p[0] = p[1] = p[2] = on ? 255 : 0;
                    p[3] = 255;
                }
            }
            out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
        }
    }
    run_ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgba", "-s", std::to_string(index_w) + "x" + std::to_string(index_h),
                "-r", std::to_string(fps), "-i", raw, "-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p", path});
}

// The number a picture of w x h shows; `quarter_turns` clockwise turns (0 or 1) were applied.
// -1 when the picture has the wrong size.
inline int picture_index(const PackedBytes& picture, int w, int h, int quarter_turns = 0) {
    if (picture.size() != static_cast<std::size_t>(w) * h * 4) return -1;
    int index = 0;
    for (int b = 0; b < index_bits; ++b) {
        // After one clockwise turn the source's x runs down the picture.
        const int x = quarter_turns == 0 ? 16 * b + 8 : w / 2;
        const int y = quarter_turns == 0 ? h / 2 : 16 * b + 8;
        if (picture[(static_cast<std::size_t>(y) * w + x) * 4] > 127) index |= 1 << b;
    }
    return index;
}

// A stand-in FFmpeg (a shell script, Linux only) that never ends: it starts a sleeper that
// holds its standard output for 60 s, so the pipe stays open after it is killed, writes both
// process ids and waits. Both are killed when the object goes, also when a test fails.
class HangingFfmpeg {
public:
    HangingFfmpeg()
        : program_(dir_.program("ffmpeg", "#!/bin/sh\nsleep 60 &\necho $! > '" + dir_.path("sleeper") + "'\necho $$ > '" +
                                              dir_.path("pid") + "'\nwait\n")) {}
    ~HangingFfmpeg() {
        for (long pid : {pid_, sleeper_}) test_support::kill_process(pid);
    }
    HangingFfmpeg(const HangingFfmpeg&) = delete;
    HangingFfmpeg& operator=(const HangingFfmpeg&) = delete;

    const std::string& program() const { return program_; }
    // Waits until it runs and has started its sleeper (20 s at most).
    bool started() {
        pid_ = test::wait_for_pid_file(dir_.path("pid"), std::chrono::seconds(20)).value_or(0);
        sleeper_ = test::wait_for_pid_file(dir_.path("sleeper"), std::chrono::seconds(1)).value_or(0);
        return pid_ > 0 && sleeper_ > 0;
    }
    // The script's own process id (0 before `started`).
    long pid() const { return pid_; }

private:
    TempDir dir_;
    std::string program_;
    long pid_ = 0, sleeper_ = 0;
};

}  // namespace tarsel::video_fixture
