// Fixtures of the listening tests: the ONNX Runtime library under test (from the
// environment), stand-in model folders, and audio files made by the real FFmpeg.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hear/test_files.h"
#include "os/process.h"

namespace tarsel::hear {

// The library fetched by the test set-up; empty when the environment names none.
inline std::string ort_library() {
    const char* lib = std::getenv("TARSEL_ORT_LIB");
    return lib != nullptr ? lib : "";
}

// Writes the four stand-in model files into `folder` (see make_models.py).
inline void make_models(const std::filesystem::path& folder, bool short_s = false) {
    std::filesystem::create_directories(folder);
    std::vector<std::string> args{std::string(TARSEL_HEAR_TESTS) + "/make_models.py", folder.string()};
    if (short_s) {
        args.push_back("--short-s");
    }
    const os::RunResult run = os::run_collect("/usr/bin/python3", args);
    ASSERT_EQ(run.status, 0) << run.err;
}

// Runs the real FFmpeg to make a test file; `args` go after "-y -hide_banner -loglevel error".
inline void ffmpeg_make(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-y", "-hide_banner", "-loglevel", "error"};
    all.insert(all.end(), args.begin(), args.end());
    const os::RunResult run = os::run_collect("ffmpeg", all);
    ASSERT_EQ(run.status, 0) << run.err;
}

// Two tones: 440 Hz from 1.0 s to 2.0 s and 880 Hz from 3.0 s to 4.5 s, in 5 s of audio.
inline const char* two_tones =
    "aevalsrc=0.4*between(t\\,1\\,2)*sin(2*PI*440*t)+0.4*between(t\\,3\\,4.5)*sin(2*PI*880*t):s=44100:d=5";

}  // namespace tarsel::hear
