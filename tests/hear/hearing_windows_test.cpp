// The listening job on Windows end to end: a real child process through the Windows command
// line (a stand-in FFmpeg that replays the job's WAV stream, made beforehand by the real
// FFmpeg), the official Windows ONNX Runtime DLL loaded at run time, and the stand-in
// networks read through wide-character paths (the test files' names hold a space and a
// non-ASCII letter). The runtime loads once per process, so the first test is the one that
// gives wrong runtimes before the right one. Only that test and the FFmpeg failures run with
// runtimes whose environment Wine cannot create (see windows.cmake).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "hear/hearing.h"
#include "hear/onnx_runtime.h"
#include "two_tones.h"

using namespace tarsel;
using namespace tarsel::hear;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Made by make_windows_fixtures.sh before this test runs.
const std::string fixtures = TARSEL_HEAR_WINDOWS_FIXTURES;
const std::string tones = fixtures + "/two tones \u00e9.wav";
const std::string model = fixtures + "/model \u00e9";

std::string runtime() {
    const char* lib = std::getenv("TARSEL_ORT_LIB");
    return lib != nullptr ? lib : "";
}

double last_progress = 0.0;

HearResult run(const std::string& path, const std::string& model_dir = model, const std::string& rt = runtime(),
               const std::string& ffmpeg = TARSEL_FAKE_FFMPEG) {
    ProgressSlot progress;
    HearResult r = run_hearing_job({ffmpeg, path, model_dir, rt}, progress);
    last_progress = progress.load();
    return r;
}

class WindowsJob : public ::testing::Test {
protected:
    void SetUp() override {
        if (runtime().empty()) {
            GTEST_SKIP() << "TARSEL_ORT_LIB names no ONNX Runtime DLL";
        }
    }
};

TEST_F(WindowsJob, WrongRuntimesThenRightOne) {
    const HearResult missing = run(tones, model, fixtures + "/no-such-onnxruntime.dll");
    EXPECT_THAT(missing.why, StartsWith("onnxruntime: "));
    EXPECT_THAT(missing.why, HasSubstr("no-such-onnxruntime.dll"));
    EXPECT_NEAR(missing.length, 5.0, 0.03);
    EXPECT_THAT(missing.notes, IsEmpty());
    // A relative name not beside the program goes to the system's search, which finds a
    // library that is not the runtime.
    const HearResult not_runtime = run(tones, model, "kernel32.dll");
    EXPECT_THAT(not_runtime.why, StartsWith("onnxruntime: "));
    EXPECT_THAT(not_runtime.why, HasSubstr("OrtGetApiBase"));

    // The right one: its version accepted and its function table the one we declared.
    std::string error;
    EXPECT_NE(load_onnx_runtime(runtime(), error), nullptr) << error;
}

TEST_F(WindowsJob, TwoTones) {
    expect_two_tones(run(tones));
    EXPECT_EQ(last_progress, 1.0);
}

// Jobs of two objects on threads of their own at once, on the one runtime and environment.
TEST_F(WindowsJob, HearingObjects) {
    Hearing a;
    Hearing b;
    a.start(TARSEL_FAKE_FFMPEG, tones, model, runtime());
    b.start(TARSEL_FAKE_FFMPEG, tones, model, runtime());
    for (Hearing* h : {&a, &b}) {
        ValueDict d = h->poll();
        for (int i = 0; i < 3000 && !d.find("done")->as<bool>(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            d = h->poll();
        }
        ASSERT_TRUE(d.find("done")->as<bool>());
        EXPECT_EQ(d.find("why")->as<std::string>(), "");
        EXPECT_EQ(d.find("notes")->as<PackedFloat64>().size(), 8u);
    }
}

TEST_F(WindowsJob, MissingModelFolder) {
    const HearResult r = run(tones, fixtures + "/no model here");
    EXPECT_EQ(r.why, "HEAR_MODEL_MISSING");
    EXPECT_NEAR(r.length, 5.0, 0.03);
    EXPECT_THAT(r.notes, IsEmpty());
}

TEST_F(WindowsJob, FfmpegFailures) {
    const HearResult no_program = run(tones, model, runtime(), fixtures + "/no-ffmpeg.exe");
    EXPECT_THAT(no_program.why, StartsWith("ffmpeg: "));
    EXPECT_GT(no_program.why.size(), 8u);
    EXPECT_EQ(no_program.length, 0.0);
    // The child's error stream, read to its end beside the output, is the reason.
    const std::string absent = fixtures + "/missing \u00e9.wav";
    const HearResult unopenable = run(absent);
    EXPECT_THAT(unopenable.why, HasSubstr("missing \u00e9.wav: No such file or directory"));
    EXPECT_EQ(unopenable.length, 0.0);
}

}  // namespace
