// The call glue through the probe extension: registration records, both call entries for
// every value type and hold, argument failures, holds across threads, objects in and out,
// and the audio virtuals.
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Each test gets a fresh engine loaded with the probe library. Teardown fails the test if the
// engine was asked for any unknown function along the way.
class Glue : public ::testing::Test {
protected:
    Glue() : engine(TARSEL_PROBE_PATH, "probe_init") {}
    void SetUp() override { ASSERT_TRUE(engine.load()); }
    void TearDown() override { EXPECT_THAT(engine.unknown_functions(), IsEmpty()); }

    // Gives "" when no error has been recorded yet.
    std::string last_error() const { return engine.errors().empty() ? "" : engine.errors().back(); }
    // Reads Probe.counter, which only the probe's non-const methods advance. It shows how many
    // such bodies actually ran.
    std::int64_t count(const Obj& o) { return engine.call(o, "count", {}).value.as<std::int64_t>(); }
    // Polls every 1 ms, for at most 2000 tries (about 2 s), until n hold_for calls are inside at
    // once. On timeout it returns silently and leaves the failure to later expectations.
    void wait_inside(const Obj& o, std::int64_t n) {
        for (int i = 0; i < 2000 && engine.call(o, "inside_now", {}).value.as<std::int64_t>() != n; ++i)
            std::this_thread::sleep_for(1ms);
    }

    StandInEngine engine;
};

// Each label names three probe methods, normal_, shared_ and static_ followed by the label,
// generated by PROBE_TYPE in probe.cpp.
struct Sample {
    const char* label;
    Value value;
};

// The values sit near edges: an int beyond 32 bits, the int32 minimum, multibyte UTF-8, nested
// containers, 1e300 and -0.0. float32 uses 1.5 because it survives narrowing to float exactly,
// unlike 0.1.
const Sample samples[] = {
    {"bool", Value(true)},
    {"int", Value(std::int64_t{-9'000'000'000})},
    {"int32", Value(std::int64_t{-2'147'483'648})},
    {"float", Value(0.1)},
    {"float32", Value(1.5)},
    {"string", Value("grüße, ノート")},
    {"variant", Value(ValueArray{Value(1), Value("two"), Value()})},
    {"dictionary", Value([] {
         // The keys go in out of alphabetical order, together with an empty nested dictionary.
         ValueDict d;
         d.set("z", Value(1));
         d.set("a", Value(ValueArray{Value(2.5)}));
         d.set("nested", Value(ValueDict{}));
         return d;
     }())},
    {"array", Value(ValueArray{Value(true), Value(PackedInt32{1, 2}), Value("x")})},
    {"bytes", Value(PackedBytes{0, 255, 7})},
    {"int32s", Value(PackedInt32{-1, 2147483647})},
    {"int64s", Value(PackedInt64{1ll << 40, -3})},
    {"float32s", Value(PackedFloat32{0.25f, -8.0f})},
    {"float64s", Value(PackedFloat64{1e300, -0.0})},
    {"strings", Value(PackedStrings{"a", "", "ü"})},
};

}  // namespace

// The table gives the expected flags, type and meta for one method per row. Every row must also
// have one parameter named "v" with usage 6, and a result whose type and meta equal the
// parameter's.
TEST_F(Glue, RegistersFlagsTypesMetadataAndUsage) {
    const RegisteredClass* probe = engine.find_class("Probe");
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->parent, "RefCounted");
    EXPECT_FALSE(probe->info.is_abstract);
    EXPECT_NE(probe->info.create_instance_func, nullptr);
    struct Expect {
        const char* method;
        std::uint32_t flags;
        std::int32_t type, meta;
    } table[] = {
        {"normal_int", 1, 2, 4},        {"shared_int32", 5, 2, 3},     {"static_float", 33, 3, 10},
        {"normal_float32", 1, 3, 9},    {"shared_string", 5, 4, 0},    {"static_dictionary", 33, 27, 0},
        {"normal_array", 1, 28, 0},     {"static_bytes", 33, 29, 0},   {"static_strings", 33, 34, 0},
        {"shared_variant", 5, 0, 0},
    };
    for (const Expect& e : table) {
        const RegisteredMethod& m = probe->methods.at(e.method);
        EXPECT_EQ(m.flags, e.flags) << e.method;
        EXPECT_THAT(m.params, ElementsAre("v")) << e.method;
        EXPECT_EQ(m.param_types[0], e.type) << e.method;
        EXPECT_EQ(m.param_metas[0], e.meta) << e.method;
        EXPECT_EQ(m.param_usages[0], 6u) << e.method;
        EXPECT_EQ(m.result_type, e.type) << e.method;
        EXPECT_EQ(m.result_meta, e.meta) << e.method;
    }
    // A Variant result is "any value", not "nothing".
    EXPECT_EQ(probe->methods.at("shared_variant").result_usage, 6u | 131072u);
    // fail returns void, so no result is recorded for it.
    EXPECT_FALSE(probe->methods.at("fail").has_result);
    // An object parameter is recorded with its class name as well as its type.
    EXPECT_EQ(probe->methods.at("peer_shared").param_types[0], 24);
    EXPECT_EQ(probe->methods.at("peer_shared").param_classes[0], "Probe");
    EXPECT_EQ(probe->methods.at("stream").result_class, "ProbeStream");

    // The scene-stage audio classes define only virtuals and no create function, so they register
    // as abstract and engine.create refuses them.
    for (const char* audio : {"ProbeStream", "ProbePlayback"}) {
        const RegisteredClass* c = engine.find_class(audio);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->info.is_abstract) << audio;
        EXPECT_EQ(c->info.create_instance_func, nullptr) << audio;
        EXPECT_FALSE(engine.create(audio)) << audio;
    }
}

// For each sample and hold, both the variant entry and the pointer entry must return the value
// unchanged. Only the variant entry reports an error code.
TEST_F(Glue, EveryTypeRoundTripsThroughBothEntriesInEveryHold) {
    Obj probe = engine.create("Probe");
    ASSERT_TRUE(probe);
    EXPECT_THAT(engine.notifications(probe), ElementsAre(0));
    for (const Sample& s : samples) {
        for (const char* hold : {"normal_", "shared_", "static_"}) {
            const std::string method = std::string(hold) + s.label;
            // Only "static_" has 't' as its second character; "normal_" has 'o' and "shared_" has
            // 'h'.
            const bool is_static = hold[1] == 't';
            CallOutcome v = is_static ? engine.call_static("Probe", method, {s.value}) : engine.call(probe, method, {s.value});
            EXPECT_TRUE(v.ok()) << method << " " << v.error.error << " " << last_error();
            EXPECT_EQ(v.value, s.value) << method << " (variant call)";
            CallOutcome p = is_static ? engine.ptrcall_static("Probe", method, {s.value}) : engine.ptrcall(probe, method, {s.value});
            EXPECT_EQ(p.value, s.value) << method << " (pointer call)";
        }
    }
    // Only the normal_ bodies advance the counter, once per entry: 15 samples × 2 entries = 30.
    EXPECT_EQ(count(probe), 2 * static_cast<std::int64_t>(std::size(samples)));
    EXPECT_THAT(engine.errors(), IsEmpty());
}

TEST_F(Glue, NumbersConvertLikeTheEngineDoes) {
    Obj probe = engine.create("Probe");
    struct Case {
        const char* method;
        Value in, out;
    } cases[] = {
        {"normal_int", Value(3.9), Value(std::int64_t{3})},
        {"normal_float", Value(std::int64_t{2}), Value(2.0)},
        {"normal_bool", Value(std::int64_t{5}), Value(true)},
        {"normal_float32", Value(0.1), Value(static_cast<double>(0.1f))},
        {"normal_string", Value(std::int64_t{1}), Value()},
    };
    for (const Case& c : cases) {
        CallOutcome r = engine.call(probe, c.method, {c.in});
        if (c.out.is_nil()) {
            EXPECT_FALSE(r.ok()) << c.method;
        } else {
            EXPECT_EQ(r.value, c.out) << c.method;
        }
    }
}

// Each case checks the error kind, the 0-based argument index and the expected value, where
// "expected" is the parameter count of 1 for count errors. The message counts from 1, so index 0
// reads "argument 1 (v)".
TEST_F(Glue, WrongArgumentCountOrTypeFailsNamingClassMethodAndPosition) {
    Obj probe = engine.create("Probe");
    ValueDict dict;
    dict.set("k", Value(1));
    struct Case {
        const char* method;
        std::vector<Value> args;
        std::int32_t kind, argument, expected;
        const char* says;
    } cases[] = {
        {"normal_int", {Value(1), Value(2)}, 3, 0, 1, "too many arguments"},
        {"normal_int", {}, 4, 0, 1, "too few arguments"},
        {"normal_int", {Value(dict)}, 2, 0, 2, "argument 1 (v)"},
        {"normal_bytes", {Value("text")}, 2, 0, 29, "argument 1 (v)"},
        {"normal_dictionary", {Value(ValueArray{})}, 2, 0, 27, "argument 1 (v)"},
        {"peer_shared", {Value(3)}, 2, 0, 24, "argument 1 (other)"},
    };
    for (const Case& c : cases) {
        // Cleared per case so the size check sees only this case's error.
        engine.clear_errors();
        std::vector<Arg> args(c.args.begin(), c.args.end());
        CallOutcome r = engine.call(probe, c.method, args);
        EXPECT_EQ(r.error.error, c.kind) << c.method;
        EXPECT_EQ(r.error.argument, c.argument) << c.method;
        EXPECT_EQ(r.error.expected, c.expected) << c.method;
        EXPECT_TRUE(r.value.is_nil()) << c.method;
        ASSERT_EQ(engine.errors().size(), 1u) << c.method;
        EXPECT_THAT(engine.errors()[0], HasSubstr(std::string("Probe.") + c.method)) << c.method;
        EXPECT_THAT(engine.errors()[0], HasSubstr(c.says)) << c.method;
    }
    // Every failure is caught before the body, so normal_int never advanced the counter.
    EXPECT_EQ(count(probe), 0) << "no body ran";
}

TEST_F(Glue, Int32OutOfRangeFailsOnBothEntries) {
    Obj probe = engine.create("Probe");
    // 2^31 and -2^31-1 are one past each end of int32, and 2^40 is far outside it.
    for (std::int64_t bad : {std::int64_t{2147483648}, std::int64_t{-2147483649}, std::int64_t{1} << 40}) {
        engine.clear_errors();
        CallOutcome v = engine.call(probe, "normal_int32", {Value(bad)});
        EXPECT_EQ(v.error.error, 2) << bad;
        // The pointer entry has no error return. Failure shows as no written result, read back as
        // 0, plus an engine error, so each bad value leaves two errors.
        CallOutcome p = engine.ptrcall(probe, "normal_int32", {Value(bad)});
        EXPECT_TRUE(p.value == Value(std::int64_t{0})) << "no result written for " << bad;
        ASSERT_EQ(engine.errors().size(), 2u);
        for (const auto& e : engine.errors()) EXPECT_THAT(e, HasSubstr("Probe.normal_int32"));
    }
    EXPECT_EQ(count(probe), 0);
}

TEST_F(Glue, AFailingBodyIsAnEngineErrorAndAFailedCall) {
    Obj probe = engine.create("Probe");
    CallOutcome v = engine.call(probe, "fail", {});
    EXPECT_FALSE(v.ok());
    EXPECT_NE(v.error.error, 40);
    EXPECT_THAT(last_error(), HasSubstr("Probe.fail"));
    EXPECT_THAT(last_error(), HasSubstr("the probe was asked to fail"));
    engine.ptrcall(probe, "fail", {});
    EXPECT_EQ(engine.errors().size(), 2u);
}

TEST_F(Glue, ConstCallsRunSideBySideAndANormalCallWaits) {
    Obj probe = engine.create("Probe");
    // Two const hold_for calls, one per entry, each stay inside for 0.3 s under a shared hold.
    auto a = std::async(std::launch::async, [&] { return engine.call(probe, "hold_for", {Value(0.3)}); });
    auto b = std::async(std::launch::async, [&] { return engine.ptrcall(probe, "hold_for", {Value(0.3)}); });
    // Once both are inside, the non-const exclusive_peek is started. It must wait for both to
    // leave, so it sees 0 inside, while most reports 2, proving the const calls overlapped.
    wait_inside(probe, 2);
    CallOutcome peek = engine.call(probe, "exclusive_peek", {});
    EXPECT_TRUE(a.get().ok());
    b.get();
    EXPECT_EQ(engine.call(probe, "most", {}).value, Value(std::int64_t{2}));
    EXPECT_EQ(peek.value, Value(std::int64_t{0})) << "the normal call ran while const calls were inside";
    EXPECT_THAT(engine.errors(), IsEmpty());
}

TEST_F(Glue, ObjectArgumentsAndConflictingHoldsOnOneThread) {
    Obj probe = engine.create("Probe");
    Obj other = engine.create("Probe");
    // This gives other a counter of 1, while probe's counter stays 0 until the peer_exclusive
    // rows.
    engine.call(other, "normal_int", {Value(1)});
    Obj stream = engine.call(probe, "stream", {Value(1)}).object;
    struct Case {
        const char* method;
        Arg arg;
        bool ok;
        Value result;
    } cases[] = {
        {"peer_shared", Arg(other), true, Value(std::int64_t{1})},
        {"peer_shared", Arg::null_object(), true, Value(std::int64_t{-1})},
        {"peer_shared", Arg(probe), true, Value(std::int64_t{0})},      // shared twice: no conflict
        {"peer_exclusive", Arg(other), true, Value(std::int64_t{1})},
        {"peer_exclusive", Arg(probe), false, Value()},                 // shared, then exclusive
        {"peer_shared", Arg(stream), false, Value()},                   // not a Probe
    };
    for (Case& c : cases) {
        engine.clear_errors();
        // Each case runs through both entries. Only the variant entry reports ok, so a failing
        // case is seen as two engine errors.
        for (bool pointer : {false, true}) {
            CallOutcome r = pointer ? engine.ptrcall(probe, c.method, {c.arg}) : engine.call(probe, c.method, {c.arg});
            if (!pointer) {
                EXPECT_EQ(r.ok(), c.ok) << c.method;
            }
            if (c.ok) {
                EXPECT_EQ(r.value, c.result) << c.method << (pointer ? " (pointer)" : "");
            }
        }
        EXPECT_EQ(engine.errors().size(), c.ok ? 0u : 2u) << c.method;
    }
    // The failed conflicting call left the object usable.
    EXPECT_TRUE(engine.call(probe, "exclusive_peek", {}).ok());
}

// Another thread calls hold_for through a borrowed Obj while the main thread drops the only
// reference mid-call. The engine must report the free, the call still returns ok, and the object
// is freed exactly once.
TEST_F(Glue, FreedDuringACallIsReportedAndReleasedWhenTheCallReturns) {
    Obj probe = engine.create("Probe");
    StandInObject* raw = probe.get();
    // The calling thread holds no reference, as the audio thread calling a virtual does not.
    auto held = std::async(std::launch::async, [&] {
        Obj borrowed(raw, true);
        CallOutcome r = engine.call(borrowed, "hold_for", {Value(0.3)});
        borrowed.release();
        return r;
    });
    wait_inside(probe, 1);
    probe.reset();  // the last reference: the engine frees the object mid-call
    EXPECT_THAT(last_error(), HasSubstr("freed while a call still holds it"));
    EXPECT_TRUE(held.get().ok());
    EXPECT_EQ(engine.frees("Probe"), 1);
    EXPECT_EQ(engine.live_objects(), 0);
}

TEST_F(Glue, ReturnedAudioObjectsHoldOneReferenceAndAreFreedOnce) {
    Obj probe = engine.create("Probe");
    for (bool pointer : {false, true}) {
        const int before = engine.frees("ProbeStream");
        // Through either entry, the returned stream must be a ProbeStream with one reference and
        // one notification 0. It must be freed exactly once when the test lets it go.
        Obj stream = pointer ? engine.ptrcall(probe, "stream", {Value(7)}).object : engine.call(probe, "stream", {Value(7)}).object;
        ASSERT_TRUE(stream);
        EXPECT_EQ(engine.class_of(stream), "ProbeStream");
        EXPECT_EQ(engine.reference_count(stream), 1);
        EXPECT_THAT(engine.notifications(stream), ElementsAre(0));
        stream.reset();
        EXPECT_EQ(engine.frees("ProbeStream"), before + 1);
    }
    // Made, then the body failed: the object is destroyed once and nothing reaches the caller.
    const int before = engine.frees("ProbeStream");
    // stream_then_fail makes a stream and then throws. The object dies during unwinding, so one
    // free is counted and the caller gets no object.
    CallOutcome failed = engine.call(probe, "stream_then_fail", {});
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(failed.object);
    EXPECT_EQ(engine.frees("ProbeStream"), before + 1);
    probe.reset();
    EXPECT_EQ(engine.live_objects(), 0);
}

// A virtual is found only when both the name and the hash match what that class registered. A
// changed hash, another virtual's hash, a name on the wrong class, or an unregistered name all
// miss.
TEST_F(Glue, FindVirtualNeedsTheRightNameAndHash) {
    struct Case {
        const char* cls;
        const char* name;
        std::uint32_t hash;
        bool found;
    } cases[] = {
        {"ProbeStream", "_get_length", 0x67C0E66E, true},
        {"ProbeStream", "_get_length", 0x67C0E66F, false},
        {"ProbeStream", "_get_length", 0x0232A5E1, false},
        {"ProbeStream", "_start", 0x1647D661, false},
        {"ProbePlayback", "_mix", 0x3730AA1B, true},
        {"ProbePlayback", "_is_playing", 0x0232A5E1, true},
        {"ProbePlayback", "_get_length", 0x67C0E66E, false},
        {"ProbePlayback", "_process", 0x3730AA1B, false},
    };
    for (const Case& c : cases) EXPECT_EQ(engine.has_virtual(c.cls, c.name, c.hash), c.found) << c.cls << "." << c.name;
}

TEST_F(Glue, AudioVirtualsCarryTheirValues) {
    Obj probe = engine.create("Probe");
    Obj stream = engine.call(probe, "stream", {Value(7)}).object;
    // A stream made with id 7 names itself "probe 7"; its length 2.5 and monophonic true are fixed
    // in the probe.
    EXPECT_EQ(engine.virtual_call(stream, "_get_stream_name", {}).value, Value("probe 7"));
    EXPECT_EQ(engine.virtual_call(stream, "_get_length", {}).value, Value(2.5));
    EXPECT_EQ(engine.virtual_call(stream, "_is_monophonic", {}).value, Value(true));

    // As with stream, the playback returned by a virtual holds one reference and got notification
    // 0 once.
    Obj playback = engine.virtual_call(stream, "_instantiate_playback", {}).object;
    ASSERT_TRUE(playback);
    EXPECT_EQ(engine.class_of(playback), "ProbePlayback");
    EXPECT_EQ(engine.reference_count(playback), 1);
    EXPECT_THAT(engine.notifications(playback), ElementsAre(0));

    engine.virtual_call(playback, "_start", {Value(1.25)});
    EXPECT_EQ(engine.virtual_call(playback, "_is_playing", {}).value, Value(true));
    EXPECT_EQ(engine.virtual_call(playback, "_get_playback_position", {}).value, Value(1.25));
    engine.virtual_call(playback, "_seek", {Value(4.0)});
    EXPECT_EQ(engine.virtual_call(playback, "_get_playback_position", {}).value, Value(4.0));
    EXPECT_EQ(engine.virtual_call(playback, "_get_loop_count", {}).value, Value(std::int64_t{3}));

    StereoFrame frames[4] = {};
    // With scale 0.5 over 4 frames, _mix fills every frame with (0.5, -0.5) and returns 4.
    CallOutcome mixed = engine.virtual_call(playback, "_mix", {Arg(frames), Value(0.5), Value(4)});
    EXPECT_EQ(mixed.value, Value(std::int64_t{4}));
    for (const StereoFrame& f : frames) {
        EXPECT_EQ(f.left, 0.5f);
        EXPECT_EQ(f.right, -0.5f);
    }
    engine.virtual_call(playback, "_stop", {});
    EXPECT_EQ(engine.virtual_call(playback, "_is_playing", {}).value, Value(false));
    EXPECT_THAT(engine.errors(), IsEmpty());
    playback.reset();
    EXPECT_EQ(engine.frees("ProbePlayback"), 1);
}

TEST_F(Glue, AFailedDefaultInstanceGivesNoObject) {
    const int before = engine.live_objects();
    // ProbeBroken's create function throws, so no object comes back. The error names the class and
    // carries the exception text, and the live count stays unchanged.
    EXPECT_FALSE(engine.create("ProbeBroken"));
    EXPECT_THAT(last_error(), HasSubstr("ProbeBroken"));
    EXPECT_THAT(last_error(), HasSubstr("no default instance today"));
    EXPECT_EQ(engine.live_objects(), before);
}

TEST_F(Glue, AudioServerMixRateReachesTheLibrary) {
    // The rate is read on each call, so changing it between calls must show up in the next result.
    for (double rate : {44100.0, 96000.0}) {
        engine.mix_rate = rate;
        EXPECT_EQ(engine.call_static("Probe", "mix_rate", {}).value, Value(rate));
    }
}
