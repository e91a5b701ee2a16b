// Shared by the glue tests of every class: the check of a registered method table, the
// fixture they start from, and one audio block mixed the way the engine's audio thread asks.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/binding.h"
#include "stand_in.h"

namespace tarsel::test {

// One method as its class table registers it: flags 1 normal, 5 const, 33 static; engine
// type codes of the parameters and of the result (0: none).
struct ExpectedMethod {
    const char* name;
    std::uint32_t flags;
    std::vector<std::int32_t> params;
    std::int32_t result;
};

// The class is registered with `parent` and exactly these methods, in this order.
inline void expect_method_table(const StandInEngine& engine, const std::string& class_name, const std::string& parent,
                                const std::vector<ExpectedMethod>& methods) {
    SCOPED_TRACE(class_name);
    const RegisteredClass* cls = engine.find_class(class_name);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->parent, parent);
    ASSERT_EQ(cls->method_order.size(), methods.size());
    for (std::size_t i = 0; i < methods.size(); ++i) {
        const ExpectedMethod& e = methods[i];
        SCOPED_TRACE(e.name);
        ASSERT_EQ(cls->method_order[i], e.name);
        const RegisteredMethod& m = cls->methods.at(e.name);
        EXPECT_EQ(m.flags, e.flags);
        EXPECT_EQ(m.param_types, e.params);
        EXPECT_EQ(m.has_result, e.result != 0);
        if (e.result) {
            EXPECT_EQ(m.result_type, e.result);
        }
    }
}

// A glue test's fixture: the built library loaded, and at the end no interface function it
// asked for that the engine does not know, and no engine error.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.load()); }
    void TearDown() override {
        EXPECT_THAT(engine.unknown_functions(), ::testing::IsEmpty());
        EXPECT_THAT(engine.errors(), ::testing::IsEmpty());
    }
    StandInEngine engine;
};

// `frames` frames of `playback`'s _mix into a buffer prefilled with 9.0, so anything left
// unwritten shows; the call must succeed and report all frames written.
inline std::vector<StereoFrame> mix_block(StandInEngine& engine, const Obj& playback, std::int64_t frames) {
    std::vector<StereoFrame> out(static_cast<std::size_t>(frames), StereoFrame{9.0f, 9.0f});
    CallOutcome r = engine.virtual_call(playback, "_mix", {Arg(out.data()), Value(1.0), Value(frames)});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, Value(frames));
    return out;
}

}  // namespace tarsel::test
