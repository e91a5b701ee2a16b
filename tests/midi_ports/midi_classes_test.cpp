// MidiIn and MidiOut as scripts meet them: through the real library in the stand-in engine.
// Real ports are exercised by the JACK tests; here, the method tables and what a script
// sees with nothing open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;
using ::testing::IsEmpty;

namespace {

class MidiClasses : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.load()); }
    void TearDown() override {
        EXPECT_THAT(engine.unknown_functions(), IsEmpty());
        EXPECT_THAT(engine.errors(), IsEmpty());
    }
    StandInEngine engine;
};

struct Expected {
    const char* name;
    std::uint32_t flags;  // 1 normal, 5 const, 33 static
    std::vector<std::int32_t> params;
    std::int32_t result;  // 0: none
};

TEST_F(MidiClasses, MethodTables) {
    const std::vector<std::pair<const char*, std::vector<Expected>>> tables = {
        {"MidiIn",
         {{"works", 33, {}, 1}, {"open", 1, {4, 4}, 34}, {"ports", 1, {4}, 34}, {"listen", 1, {34}, 34},
          {"now", 5, {}, 3}, {"take", 5, {}, 33}, {"close", 1, {}, 0}}},
        {"MidiOut",
         {{"ports", 33, {}, 34}, {"open", 1, {4}, 1}, {"send", 5, {3, 2, 2, 2}, 0}, {"silence", 5, {}, 0},
          {"close", 1, {}, 0}}},
    };
    for (const auto& [class_name, methods] : tables) {
        const RegisteredClass* cls = engine.find_class(class_name);
        ASSERT_NE(cls, nullptr) << class_name;
        EXPECT_EQ(cls->parent, "RefCounted");
        ASSERT_EQ(cls->method_order.size(), methods.size()) << class_name;
        for (std::size_t i = 0; i < methods.size(); ++i) {
            const Expected& e = methods[i];
            SCOPED_TRACE(std::string(class_name) + "." + e.name);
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
