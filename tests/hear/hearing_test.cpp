// The listening job end to end through the real FFmpeg and the real ONNX Runtime, with
// stand-in networks that hear 440 Hz as key 69 (and the soft pedal) and 880 Hz as key 81
// (and the sustain pedal), with the track number as velocity. The runtime loads once per
// process, so the first test is the one that gives a wrong path before the right one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"

#include "hear/hearing.h"
#include "hear/onnx_runtime.h"
#include "os/threads.h"
#include "sound/sound_set.h"
#include "hear_fixtures.h"
#include "two_tones.h"

using namespace tarsel;
using namespace tarsel::hear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

class Job : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        make_models(test_support::fs_path(dir_->path("model")));
        make_models(test_support::fs_path(dir_->path("short-s")), true);
        ffmpeg_make({"-f", "lavfi", "-i", two_tones, "-c:a", "pcm_s16le", dir_->path("tones.wav")});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (ort_library().empty()) {
            GTEST_SKIP() << "TARSEL_ORT_LIB names no ONNX Runtime library";
        }
    }
    static std::string file(const std::string& name) { return dir_->path(name); }
    static HearResult run(const std::string& path, const std::string& model = file("model"),
                          const std::string& runtime = ort_library(), const std::string& ffmpeg = "ffmpeg") {
        ProgressSlot progress;
        HearResult r = run_hearing_job({ffmpeg, path, model, runtime}, progress);
        last_progress_ = progress.load();
        return r;
    }
    static TempDir* dir_;
    static double last_progress_;
};
TempDir* Job::dir_ = nullptr;
double Job::last_progress_ = 0.0;

TEST_F(Job, WrongRuntimeThenRightOne) {
    const HearResult wrong = run(file("tones.wav"), file("model"), file("no-such-libonnxruntime.so"));
    EXPECT_THAT(wrong.why, StartsWith("onnxruntime: "));
    EXPECT_THAT(wrong.why, HasSubstr("no-such-libonnxruntime.so"));
    EXPECT_NEAR(wrong.length, 5.0, 0.03);
    EXPECT_THAT(wrong.notes, IsEmpty());
    const HearResult not_runtime = run(file("tones.wav"), file("model"), "libm.so.6");
    EXPECT_THAT(not_runtime.why, StartsWith("onnxruntime: "));

    expect_two_tones(run(file("tones.wav")));
    EXPECT_EQ(last_progress_, 1.0);
}

// Runtimes before 1.23 refuse optimisation level 3 (their "all" is 99); sessions are made
// either way.
TEST_F(Job, OptimisationLevelThreeOrAll) {
    std::string error;
    const ort::OrtApi* api = load_onnx_runtime(ort_library(), error);
    ASSERT_NE(api, nullptr) << error;
    ort::OrtSessionOptions* options = nullptr;
    ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
    ort::OrtStatus* refused = api->SetSessionGraphOptimizationLevel(options, 3);
    const bool old_runtime = ort_library().find("1.17.") != std::string::npos;
    EXPECT_EQ(refused != nullptr, old_runtime);
    if (refused) {
        EXPECT_THAT(api->GetErrorMessage(refused), HasSubstr("not valid"));
        api->ReleaseStatus(refused);
    }
    api->ReleaseSessionOptions(options);
    OnnxRuntime rt{api, onnx_environment(*api, error)};
    ASSERT_NE(rt.env, nullptr) << error;
    EXPECT_NE(load_model_session(rt, file("model"), "transkun-heads.onnx", error), nullptr) << error;
}

TEST_F(Job, CompressedAndVideoFiles) {
    ffmpeg_make({"-f", "lavfi", "-i", two_tones, "-c:a", "libvorbis", file("tones.ogg")});
    ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=5", "-f", "lavfi", "-i", two_tones,
                 "-c:v", "mpeg4", "-c:a", "aac", "-shortest", file("tones video.mp4")});
    for (const char* name : {"tones.ogg", "tones video.mp4"}) {
        SCOPED_TRACE(name);
        // AAC adds a priming delay of its own; the edges stay within their tolerance.
        expect_two_tones(run(file(name)), 5.0);
    }
}

// A piano rendered by our own SoundSet from a General MIDI SoundFont: the stand-in networks
// hear each note's fundamental at its onset (a note's end depends on its decay and its
// second harmonic sounds the track an octave up, so only the fundamentals' onsets are
// checked).
TEST_F(Job, RenderedPiano) {
    SoundSet set;
    ASSERT_EQ(set.open("/usr/share/sounds/sf2/TimGM6mb.sf2", 0), "");
    ASSERT_TRUE(set.mix({1.0, 2.0, 69, 0.8, 3.0, 4.5, 81, 0.8}, {}, 0.0, 5.0, 44100, file("piano.wav")));
    const HearResult r = run(file("piano.wav"));
    EXPECT_EQ(r.why, "");
    EXPECT_NEAR(r.length, 5.0, 0.01);
    bool low = false;
    bool high = false;
    std::ostringstream rows;
    for (std::size_t i = 0; i + 3 < r.notes.size(); i += 4) {
        rows << r.notes[i] << " " << r.notes[i + 1] << " " << r.notes[i + 2] << "; ";
        EXPECT_GT(r.notes[i], 0.9);
        low = low || (r.notes[i + 2] == 69 && std::abs(r.notes[i] - 1.0) < 3 * frame);
        high = high || (r.notes[i + 2] == 81 && std::abs(r.notes[i] - 3.0) < 3 * frame);
    }
    EXPECT_TRUE(low) << rows.str();
    EXPECT_TRUE(high) << rows.str();
}

TEST_F(Job, AudioLengthLimits) {
    ffmpeg_make({"-f", "lavfi", "-i", "aevalsrc=0:s=44100:d=0.49", "-c:a", "pcm_s16le", file("short.wav")});
    ffmpeg_make({"-f", "lavfi", "-i", "aevalsrc=0:s=44100:d=0.5", "-c:a", "pcm_s16le", file("half.wav")});
    const HearResult too_short = run(file("short.wav"));
    EXPECT_EQ(too_short.why, "HEAR_TOO_SHORT");
    EXPECT_EQ(too_short.length, 0.0);
    const HearResult half = run(file("half.wav"));
    EXPECT_EQ(half.why, "");
    EXPECT_EQ(half.length, 0.5);
    EXPECT_THAT(half.notes, IsEmpty());
    EXPECT_THAT(half.pedals, IsEmpty());
    EXPECT_EQ(last_progress_, 1.0);
}

TEST_F(Job, FfmpegFailures) {
    const HearResult unopenable = run(file("missing.wav"));
    EXPECT_THAT(unopenable.why, HasSubstr("missing.wav"));
    EXPECT_EQ(unopenable.why, std::string(trim_white(unopenable.why)));
    EXPECT_EQ(unopenable.length, 0.0);
    const HearResult no_program = run(file("tones.wav"), file("model"), ort_library(), file("no-ffmpeg"));
    EXPECT_THAT(no_program.why, StartsWith("ffmpeg: "));
    EXPECT_GT(no_program.why.size(), 8u);
    // A program that writes nothing at all.
    const HearResult silent = run(file("tones.wav"), file("model"), ort_library(), "/bin/true");
    EXPECT_EQ(silent.why, "ffmpeg: no audio");
    EXPECT_EQ(silent.length, 0.0);
}

TEST_F(Job, ModelFolderFailures) {
    const std::filesystem::path base = test_support::fs_path(dir_->path("broken"));
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
        std::string why;  // "*" prefix: why starts with the rest
    };
    const std::vector<Case> cases = {
        {"no windows", [](const auto& d) { std::filesystem::remove(d / "windows.f32"); }, "HEAR_MODEL_MISSING"},
        {"no windows, no mel",
         [](const auto& d) {
             std::filesystem::remove(d / "windows.f32");
             std::filesystem::remove(d / "mel.f32");
         },
         "HEAR_MODEL_MISSING"},
        {"no mel", [](const auto& d) { std::filesystem::remove(d / "mel.f32"); }, "HEAR_MODEL_MISSING"},
        {"windows a value short", [](const auto& d) { std::filesystem::resize_file(d / "windows.f32", 24575 * 4); },
         "HEAR_MODEL_BROKEN"},
        {"mel a value long", [](const auto& d) { std::filesystem::resize_file(d / "mel.f32", 469222 * 4); },
         "HEAR_MODEL_BROKEN"},
        {"no first network", [](const auto& d) { std::filesystem::remove(d / "transkun-net.onnx"); },
         "transkun-net.onnx: File at `" + (base / "transkun-net.onnx").string() + "` does not exist"},
        {"no second network", [](const auto& d) { std::filesystem::remove(d / "transkun-heads.onnx"); },
         "transkun-heads.onnx: File at `" + (base / "transkun-heads.onnx").string() + "` does not exist"},
        {"first network not a model",
         [](const auto& d) { std::ofstream(d / "transkun-net.onnx") << "not a model"; }, "*transkun-net.onnx: "},
        {"S too short",
         [](const auto& d) {
             std::filesystem::copy_file(test_support::fs_path(dir_->path("short-s/transkun-net.onnx")), d / "transkun-net.onnx",
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "*transkun-net.onnx: output S"},
    };
    // One second of the 440 Hz tone: the failures are checked without a long transcription.
    ffmpeg_make({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:a", "pcm_s16le",
                 file("one.wav")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(base);
        std::filesystem::copy(test_support::fs_path(dir_->path("model")), base);
        c.spoil(base);
        const HearResult r = run(file("one.wav"), base.string());
        if (c.why.starts_with("*")) {
            EXPECT_THAT(r.why, StartsWith(c.why.substr(1)));
            EXPECT_GT(r.why.size(), c.why.size() + 1);
        } else {
            EXPECT_EQ(r.why, c.why);
        }
        EXPECT_EQ(r.length, 1.0);
        EXPECT_THAT(r.notes, IsEmpty());
    }
}

// 40 s, six windows of 16 s at steps of 8.01 s starting 8 s before the audio: the 880 Hz
// tone is held from 14 s to 19 s, across the end of the second window, and the 440 Hz tone
// lies wholly in the fourth and fifth windows. The stand-in heads call every offset present,
// so the second window's event that runs to its last frame is closed there, and the third
// window resumes decoding the track from that moment (its frame 345): the held tone comes out
// as two rows meeting exactly at the second window's end. Had the third window decoded from
// its start, its event would have replaced the first part (one row from 14 s); had it kept
// its own time offset wrong, the rows would not meet.
TEST_F(Job, NotesAcrossWindows) {
    ffmpeg_make({"-f", "lavfi", "-i",
                 "aevalsrc=0.4*between(t\\,14\\,19)*sin(2*PI*880*t)+0.4*between(t\\,27\\,28.5)*sin(2*PI*440*t)"
                 ":s=44100:d=40",
                 "-c:a", "pcm_s16le", file("long.wav")});
    const HearResult r = run(file("long.wav"));
    EXPECT_EQ(r.why, "");
    EXPECT_NEAR(r.length, 40.0, 0.01);
    EXPECT_EQ(last_progress_, 1.0);
    // Frame 690 of the window starting at 353280 samples, from the start of the audio.
    const double boundary = (353280.0 + 690 * 1024) / 44100.0 - 8.0;
    ASSERT_EQ(r.notes.size(), 12u) << ::testing::PrintToString(r.notes);
    const double want[3][4] = {{14.0, boundary, 81, 62}, {boundary, 19.0, 81, 62}, {27.0, 28.5, 69, 50}};
    for (int n = 0; n < 3; ++n) {
        EXPECT_NEAR(r.notes[4 * n + 0], want[n][0], n == 1 ? 1e-9 : 3 * frame) << "note " << n;
        EXPECT_NEAR(r.notes[4 * n + 1], want[n][1], n == 0 ? 1e-9 : 3 * frame) << "note " << n;
        EXPECT_EQ(r.notes[4 * n + 2], want[n][2]);
        EXPECT_EQ(r.notes[4 * n + 3], want[n][3]);
    }
    EXPECT_EQ(r.pedals, (std::vector<double>{r.notes[0], r.notes[1], r.notes[4], r.notes[5]}));
}

TEST_F(Job, AbandonedJobStopsBetweenWindows) {
    ProgressSlot progress;
    int asked = 0;
    const HearResult r = run_hearing_job({"ffmpeg", file("tones.wav"), file("model"), ort_library()}, progress,
                                         [&asked] { return ++asked == 2; });
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(r.why.empty());
    EXPECT_EQ(progress.load(), 1.0 / 3.0);
}

// A stopping library: the job's thread stores a failure without running a network.
TEST_F(Job, StoppingLibraryEndsTheJob) {
    const HearingState slots = new_hearing_state();
    os::request_stop();
    hearing_job({"ffmpeg", file("tones.wav"), file("model"), ort_library()}, slots);
    os::clear_stop();
    std::lock_guard lock(slots.result_slot->mutex);
    ASSERT_TRUE(slots.result_slot->result);
    EXPECT_EQ(slots.result_slot->result->why, "transcription abandoned");
    EXPECT_EQ(slots.progress_slot->load(), 0.0);
}

// Objects as the class's bodies: a result is handed out once; a second start supersedes the
// first; jobs of several objects run at once on one runtime and one environment.
TEST_F(Job, HearingObjects) {
    auto wait_done = [](const Hearing& h) {
        for (int i = 0; i < 3000; ++i) {
            ValueDict d = h.poll();
            if (d.find("done")->as<bool>()) {
                return d;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ValueDict{};
    };
    Hearing a;
    Hearing b;
    ValueDict fresh = a.poll();
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh.entries[0].first, "progress");
    EXPECT_EQ(fresh.entries[0].second.as<double>(), 0.0);
    EXPECT_EQ(fresh.entries[1].first, "done");
    a.start("ffmpeg", file("missing.wav"), file("model"), ort_library());
    a.start("ffmpeg", file("tones.wav"), file("model"), ort_library());
    EXPECT_EQ(a.poll().find("progress")->as<double>(), 0.0);
    // Later jobs reuse the loaded runtime and never look at the path.
    b.start("ffmpeg", file("tones.wav"), file("model"), "ignored");
    for (Hearing* h : {&a, &b}) {
        ValueDict d = wait_done(*h);
        ASSERT_EQ(d.size(), 7u);
        const char* keys[] = {"progress", "done", "why", "notes", "pedals", "length", "heard"};
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(d.entries[i].first, keys[i]);
        }
        EXPECT_EQ(d.find("why")->as<std::string>(), "");
        EXPECT_EQ(d.find("progress")->as<double>(), 1.0);
        EXPECT_EQ(d.find("notes")->as<PackedFloat64>().size(), 8u);
        ValueDict after = h->poll();
        EXPECT_EQ(after.size(), 2u);
        EXPECT_FALSE(after.find("done")->as<bool>());
        EXPECT_EQ(after.find("progress")->as<double>(), 1.0);
    }
}

}  // namespace
