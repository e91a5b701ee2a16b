// MidiIn and MidiOut as scripts meet them: through the real library in the stand-in engine.
// Real ports are exercised by the JACK tests; here, the method tables and what a script
// sees with nothing open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "class_tables.h"
#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;
using ::testing::IsEmpty;

namespace {

using MidiClasses = EngineTest;

TEST_F(MidiClasses, MethodTables) {
    expect_method_table(engine, "MidiIn", "RefCounted",
                        {{"works", 33, {}, 1}, {"open", 1, {4, 4}, 34}, {"ports", 1, {4}, 34}, {"listen", 1, {34}, 34},
                         {"now", 5, {}, 3}, {"take", 5, {}, 33}, {"close", 1, {}, 0}});
    expect_method_table(engine, "MidiOut", "RefCounted",
                        {{"ports", 33, {}, 34}, {"open", 1, {4}, 1}, {"send", 5, {3, 2, 2, 2}, 0}, {"silence", 5, {}, 0},
                         {"close", 1, {}, 0}});
    const RegisteredMethod& send = engine.find_class("MidiOut")->methods.at("send");
    EXPECT_EQ(send.param_metas, (std::vector<std::int32_t>{10, 4, 4, 4}));
}

TEST_F(MidiClasses, NothingOpenGivesNeutralAnswers) {
    Obj in = engine.create("MidiIn");
    ASSERT_TRUE(in);
    for (bool pointer : {false, true}) {
        CallOutcome taken = pointer ? engine.ptrcall(in, "take", {}) : engine.call(in, "take", {});
        ASSERT_TRUE(taken.ok());
        EXPECT_THAT(taken.value.as<PackedFloat64>(), IsEmpty());
    }
    const double first = engine.call(in, "now", {}).value.as<double>();
    EXPECT_GE(first, 0.0);
    EXPECT_GE(engine.call(in, "now", {}).value.as<double>(), first);
    EXPECT_TRUE(engine.call(in, "close", {}).ok());
    EXPECT_TRUE(engine.call_static("MidiIn", "works", {}).ok());

    Obj out = engine.create("MidiOut");
    ASSERT_TRUE(out);
    EXPECT_TRUE(engine.call(out, "send", {0.0, 0x90, 60, 100}).ok());
    EXPECT_TRUE(engine.call(out, "silence", {}).ok());
    EXPECT_FALSE(engine.call(out, "open", {"no such port"}).value.as<bool>());
    EXPECT_TRUE(engine.call(out, "close", {}).ok());
    in.reset();
    out.reset();
    EXPECT_EQ(engine.frees("MidiIn"), 1);
    EXPECT_EQ(engine.frees("MidiOut"), 1);
}

}  // namespace
