// Hearing as scripts meet it: through the real library in the stand-in engine. The job's
// transcription is tested directly; here, the method table, the Dictionary of poll, a job
// that fails at its first step, and an object freed while its job still runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "job_unload.h"
#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

class HearingClass : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.load()); }
    void TearDown() override {
        EXPECT_THAT(engine.unknown_functions(), IsEmpty());
        EXPECT_THAT(engine.errors(), IsEmpty());
    }
    // Calls "poll" through the ordinary call path, or through the pointer-call path when `pointer`
    // is true, so tests can check that both bindings give the same Dictionary. A failed call is
    // only recorded, and its value is still converted.
    ValueDict poll(const Obj& h, bool pointer = false) {
        CallOutcome out = pointer ? engine.ptrcall(h, "poll", {}) : engine.call(h, "poll", {});
        EXPECT_TRUE(out.ok());
        return out.value.as<ValueDict>();
    }
    StandInEngine engine;
};

TEST_F(HearingClass, MethodTable) {
    const RegisteredClass* cls = engine.find_class("Hearing");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->parent, "RefCounted");
    ASSERT_EQ(cls->method_order, (std::vector<std::string>{"start", "poll"}));
    const RegisteredMethod& start = cls->methods.at("start");
    EXPECT_EQ(start.flags, 1u);
    EXPECT_EQ(start.params, (std::vector<std::string>{"ffmpeg", "path", "model_dir", "runtime"}));
    EXPECT_EQ(start.param_types, (std::vector<std::int32_t>{4, 4, 4, 4}));
    EXPECT_FALSE(start.has_result);
    const RegisteredMethod& poll = cls->methods.at("poll");
    EXPECT_EQ(poll.flags, 5u);
    EXPECT_TRUE(poll.params.empty());
    EXPECT_TRUE(poll.has_result);
    EXPECT_EQ(poll.result_type, 27);
}

TEST_F(HearingClass, PollBeforeAndAfterAFailedJob) {
    Obj h = engine.create("Hearing");
    ASSERT_TRUE(h);
    // Before any start, both call paths must give exactly two entries in this order: progress 0
    // and done false.
    for (bool pointer : {false, true}) {
        const ValueDict fresh = poll(h, pointer);
        ASSERT_EQ(fresh.size(), 2u);
        EXPECT_EQ(fresh.entries[0].first, "progress");
        EXPECT_EQ(fresh.entries[0].second.as<double>(), 0.0);
        EXPECT_EQ(fresh.entries[1].first, "done");
        EXPECT_FALSE(fresh.entries[1].second.as<bool>());
    }
    // The start call itself succeeds even with an FFmpeg path that does not exist; the failure
    // shows up only in the finished result.
    ASSERT_TRUE(engine.call(h, "start", {"/no/such/ffmpeg", "a.wav", "model", "libonnxruntime.so"}).ok());
    ValueDict done;
    // Polls at most 1000 times, 5 ms apart (about 5 s in all), alternating the two call paths,
    // until done turns true.
    for (int i = 0; i < 1000 && done.empty(); ++i) {
        ValueDict d = poll(h, i % 2 == 1);
        if (d.find("done")->as<bool>()) {
            done = d;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // A finished result has seven entries. Because FFmpeg failed at the first step, no audio was
    // read, so both lists are empty and both times are zero.
    ASSERT_EQ(done.size(), 7u);
    EXPECT_THAT(done.find("why")->as<std::string>(), StartsWith("ffmpeg: "));
    EXPECT_THAT(done.find("notes")->as<PackedFloat64>(), IsEmpty());
    EXPECT_THAT(done.find("pedals")->as<PackedFloat64>(), IsEmpty());
    EXPECT_EQ(done.find("length")->as<double>(), 0.0);
    EXPECT_EQ(done.find("heard")->as<double>(), 0.0);
    // The finished result is handed out only once; the next poll reports not done again.
    EXPECT_FALSE(poll(h).find("done")->as<bool>());
    // Wrong argument count: refused by the binding, not an engine error of ours.
    EXPECT_FALSE(engine.call(h, "start", {"only one"}).ok());
    // Clears the binding's refusal so that the tear-down check for no engine errors still holds.
    engine.clear_errors();
}

TEST_F(HearingClass, FreedWhileTheJobRuns) {
    Obj h = engine.create("Hearing");
    ASSERT_TRUE(engine.call(h, "start", {"ffmpeg", "/no/such/file.wav", "model", "libonnxruntime.so"}).ok());
    // Drops the last reference while the job is still running; the object must still be freed
    // exactly once.
    h.reset();
    EXPECT_EQ(engine.frees("Hearing"), 1);
}

#ifndef _WIN32
// Inside an FFmpeg that never ends.
TEST_F(HearingClass, UnloadEndsARunningJobAndItsFfmpeg) {
    // The helper supplies the path of an FFmpeg that never ends; the lambda starts a job on it.
    expect_unload_ends_job(engine, [this](const std::string& ffmpeg) {
        Obj h = engine.create("Hearing");
        ASSERT_TRUE(engine.call(h, "start", {Value(ffmpeg), "a.wav", "model", "libonnxruntime.so"}).ok());
    });
}
#endif  // _WIN32

}  // namespace
