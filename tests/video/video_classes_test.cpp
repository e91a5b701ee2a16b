// VideoFrames and VideoSync as scripts and the engine meet them: through the real library in
// the stand-in engine, with a video made by FFmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "job_unload.h"
#include "stand_in.h"
#include "video/video_fixtures.h"

namespace fx = tarsel::video_fixture;

using namespace tarsel;
using namespace tarsel::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class VideoClasses : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.load()); }
    void TearDown() override {
        EXPECT_THAT(engine.unknown_functions(), IsEmpty());
        EXPECT_THAT(engine.errors(), IsEmpty());
    }
    StandInEngine engine;
};

struct Shape {
    const char* method;
    std::vector<std::string> params;
    std::vector<std::int32_t> types, metas;
    std::int32_t result, result_meta;  // -1: no result
    std::uint32_t flags;
};

void expect_shapes(const RegisteredClass* cls, const std::vector<Shape>& shapes) {
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->parent, "RefCounted");
    std::vector<std::string> order;
    for (const Shape& s : shapes) order.push_back(s.method);
    EXPECT_EQ(cls->method_order, order);
    for (const Shape& s : shapes) {
        const RegisteredMethod& m = cls->methods.at(s.method);
        EXPECT_EQ(m.params, s.params) << s.method;
        EXPECT_EQ(m.param_types, s.types) << s.method;
        EXPECT_EQ(m.param_metas, s.metas) << s.method;
        EXPECT_EQ(m.flags, s.flags) << s.method;
        EXPECT_EQ(m.has_result, s.result >= 0) << s.method;
        if (s.result >= 0) {
            EXPECT_EQ(m.result_type, s.result) << s.method;
            EXPECT_EQ(m.result_meta, s.result_meta) << s.method;
        }
    }
}

TEST_F(VideoClasses, RegisteredAsTheScriptsSeeThem) {
    expect_shapes(engine.find_class("VideoFrames"),
                  {{"open", {"ffmpeg", "path", "w", "h", "fps", "turn", "start"}, {4, 4, 2, 2, 3, 2, 3}, {0, 0, 3, 3, 10, 3, 10}, -1, 0, 1},
                   {"width", {}, {}, {}, 2, 3, 5},
                   {"height", {}, {}, {}, 2, 3, 5},
                   {"frame", {"t", "wait_ms"}, {3, 2}, {10, 3}, 29, 0, 1},
                   {"shown", {}, {}, {}, 3, 10, 5},
                   {"close", {}, {}, {}, -1, 0, 1}});
    expect_shapes(engine.find_class("VideoSync"),
                  {{"start", {"ffmpeg", "path", "onsets", "vel"}, {4, 4, 33, 32}, {0, 0, 0, 0}, -1, 0, 1},
                   {"poll", {}, {}, {}, 27, 0, 5}});
}

// How long a call may wait for a fresh decoder's first picture: the call returns once it
// comes, and starting FFmpeg (some 200 libraries to map) takes seconds while dozens of
// processes start it at once.
constexpr int first_picture_wait = 30000;

TEST_F(VideoClasses, VideoFramesThroughTheEngine) {
    TARSEL_LINUX_ONLY("makes and decodes its video with FFmpeg");
    fx::TempDir dir;
    const std::string video = dir.path("index.mkv");
    fx::make_index_video(video, 45, 30, dir);

    Obj frames = engine.create("VideoFrames");
    ASSERT_TRUE(frames);
    EXPECT_EQ(engine.call(frames, "frame", {0.5, 100}).value, Value(PackedBytes{}));
    EXPECT_EQ(engine.call(frames, "shown", {}).value, Value(-1.0));
    ASSERT_TRUE(engine.call(frames, "open", {Value(fx::ffmpeg), Value(video), fx::index_w, fx::index_h,
                                             30.0, 0, 0.0}).ok());
    EXPECT_EQ(engine.ptrcall(frames, "width", {}).value, Value(std::int64_t{fx::index_w}));
    EXPECT_EQ(engine.call(frames, "height", {}).value, Value(std::int64_t{fx::index_h}));

    const CallOutcome first = engine.call(frames, "frame", {(12 + 0.5) / 30, first_picture_wait});
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(fx::picture_index(first.value.as<PackedBytes>(), fx::index_w, fx::index_h), 12);
    EXPECT_EQ(engine.ptrcall(frames, "frame", {(12 + 0.5) / 30, 0}).value, Value(PackedBytes{}));
    EXPECT_DOUBLE_EQ(engine.call(frames, "shown", {}).value.as<double>(), 12.0 / 30);
    EXPECT_THAT(engine.printed(), ElementsAre("video: read from 0.40 (160x96 at 30)"));

    // An int beyond 32 bits is refused by the binding; nothing runs.
    const CallOutcome refused = engine.call(frames, "frame", {0.5, Value(std::int64_t{1} << 40)});
    EXPECT_FALSE(refused.ok());
    engine.clear_errors();

    ASSERT_TRUE(engine.call(frames, "close", {}).ok());
    EXPECT_EQ(engine.call(frames, "shown", {}).value, Value(-1.0));
    const int freed = engine.frees("VideoFrames");
    frames.reset();
    EXPECT_EQ(engine.frees("VideoFrames"), freed + 1);

    // Freed while decoding: the decoder is stopped with the object.
    Obj running = engine.create("VideoFrames");
    engine.call(running, "open", {Value(fx::ffmpeg), Value(video), 64, 64, 30.0, 0, 0.0});
    EXPECT_EQ(engine.call(running, "frame", {0.0, first_picture_wait}).value.as<PackedBytes>().size(), 64u * 64 * 4);
    running.reset();
    EXPECT_EQ(engine.frees("VideoFrames"), freed + 2);
}

TEST_F(VideoClasses, VideoSyncThroughTheEngine) {
    Obj sync = engine.create("VideoSync");
    ASSERT_TRUE(sync);
    EXPECT_EQ(engine.call(sync, "poll", {}).value, Value(ValueDict{}));
    const PackedFloat64 onsets = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(engine.call(sync, "start", {Value(fx::ffmpeg), Value("/nonexistent/video.mkv"), Value(onsets),
                                            Value(PackedFloat32{64, 64})}).ok());
    Value result;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
        result = engine.ptrcall(sync, "poll", {}).value;
        if (!result.as<ValueDict>().empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ValueDict want;
    want.set("ok", Value(false));
    want.set("why", Value("sound"));
    want.set("shift", Value(0.0));
    want.set("strikes", Value(std::int64_t{0}));
    want.set("length", Value(0.0));
    want.set("p90", Value(0.0));
    want.set("parts", Value(ValueArray{}));
    EXPECT_EQ(result, Value(want));
    EXPECT_EQ(engine.call(sync, "poll", {}).value, Value(ValueDict{}));
    // The wrong argument type is refused.
    EXPECT_FALSE(engine.call(sync, "start", {Value(fx::ffmpeg), Value("x"), Value(3.0), Value(PackedFloat32{})}).ok());
    engine.clear_errors();
}

#ifndef _WIN32
// Freeing the object while its job reads an FFmpeg that never ends, whose sleeper holds the
// pipe: the job's thread is gone soon after, and its child has been killed and reaped by
// then. (The job outlives no object, so the library's unload never finds one running; its
// stop is shown on the body.)
TEST_F(VideoClasses, FreeingASyncEndsItsJobAndItsFfmpeg) {
    fx::HangingFfmpeg ffmpeg;
    const std::set<long> before = thread_ids();
    Obj sync = engine.create("VideoSync");
    const PackedFloat64 onsets = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(engine.call(sync, "start", {Value(ffmpeg.program()), Value("video.mkv"), Value(onsets), Value(PackedFloat32{})}).ok());
    ASSERT_TRUE(ffmpeg.started());
    const std::set<long> job = threads_since(before);
    ASSERT_FALSE(job.empty());
    const auto freed = std::chrono::steady_clock::now();
    sync.reset();
    EXPECT_THAT(wait_for_threads_to_end(job, std::chrono::seconds(30)), IsEmpty());
    EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::seconds(5));  // about 50 ms
    EXPECT_FALSE(process_exists(ffmpeg.pid()));
}
#endif  // _WIN32

}  // namespace
