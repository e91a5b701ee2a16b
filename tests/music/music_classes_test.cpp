// MidiFile and Hands as scripts meet them: through the real library in the stand-in engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

class MusicClasses : public ::testing::Test {
protected:
    // Each test needs the library loaded in the engine. TearDown then fails a test that made the
    // library call any function the engine does not know.
    void SetUp() override { ASSERT_TRUE(engine.load()); }
    void TearDown() override { EXPECT_THAT(engine.unknown_functions(), IsEmpty()); }
    StandInEngine engine;
};

TEST_F(MusicClasses, RegisteredStaticAndCreatable) {
    for (const char* name : {"MidiFile", "Hands"}) {
        const RegisteredClass* cls = engine.find_class(name);
        ASSERT_NE(cls, nullptr) << name;
        EXPECT_EQ(cls->parent, "RefCounted");
        // Every method of both classes must carry the same flags value, 33.
        for (const auto& [method, info] : cls->methods) EXPECT_EQ(info.flags, 33u) << name << "." << method;
        EXPECT_TRUE(engine.create(name)) << name;
    }
    EXPECT_EQ(engine.find_class("MidiFile")->method_order, (std::vector<std::string>{"parse", "write"}));
    const RegisteredMethod& write = engine.find_class("MidiFile")->methods.at("write");
    // The exact parameter and result type codes of write are pinned here, so changing its
    // signature breaks this test.
    EXPECT_EQ(write.param_types, (std::vector<std::int32_t>{33, 33, 34}));
    EXPECT_EQ(write.result_type, 29);
}

TEST_F(MusicClasses, WrittenPerformanceParsesBackThroughBothEntries) {
    // Two notes, right then left hand, and one pedal press.
    const PackedFloat64 notes{0.0, 0.5, 60, 80, 0, 0.5, 1.0, 48, 64, 1};
    const PackedFloat64 pedals{0.1, 0.9};
    CallOutcome written = engine.call_static("MidiFile", "write",
                                             {Value(notes), Value(pedals), Value(PackedStrings{"Right", "Left"})});
    ASSERT_TRUE(written.ok());
    const PackedBytes& bytes = written.value.as<PackedBytes>();
    ASSERT_GT(bytes.size(), 14u);

    // Parse and split run through both the ordinary call path and the pointer-call path, and must
    // give the same answers. Only the first note's start and the keys are checked; start is
    // compared within 1e-3.
    for (bool pointer : {false, true}) {
        CallOutcome parsed = pointer ? engine.ptrcall_static("MidiFile", "parse", {Value(bytes)})
                                     : engine.call_static("MidiFile", "parse", {Value(bytes)});
        ASSERT_TRUE(parsed.ok());
        const Value& rows = parsed.value["notes"];
        ASSERT_EQ(rows.as<ValueArray>().size(), 2u);
        EXPECT_NEAR(rows[0][0].as<double>(), 0.0, 1e-3);
        EXPECT_EQ(rows[0][2].as<std::int64_t>(), 60);
        EXPECT_EQ(rows[1][2].as<std::int64_t>(), 48);
        EXPECT_EQ(parsed.value["pedals"].as<ValueArray>().size(), 1u);

        CallOutcome hands = pointer ? engine.ptrcall_static("Hands", "split", {rows})
                                    : engine.call_static("Hands", "split", {rows});
        ASSERT_TRUE(hands.ok());
        EXPECT_EQ(hands.value.as<PackedInt32>().size(), 2u);
    }
    EXPECT_THAT(engine.errors(), IsEmpty());
}

TEST_F(MusicClasses, BadInputIsAnErrorValueAndWrongTypesAreRefused) {
    // A file holding only the 4-byte header tag is bad input. Parse still succeeds and returns a
    // value whose "error" entry is ERR_NOT_MIDI, and the engine logs no error.
    CallOutcome parsed = engine.call_static("MidiFile", "parse", {Value(PackedBytes{'M', 'T', 'h', 'd'})});
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value["error"].as<std::string>(), "ERR_NOT_MIDI");
    EXPECT_THAT(engine.errors(), IsEmpty());

    // A dictionary where split expects note rows is refused by the engine itself: the call fails
    // and the last engine error names the class.
    CallOutcome refused = engine.call_static("Hands", "split", {Value(ValueDict{})});
    EXPECT_FALSE(refused.ok());
    ASSERT_FALSE(engine.errors().empty());
    EXPECT_THAT(engine.errors().back(), HasSubstr("Hands"));
}

}  // namespace
