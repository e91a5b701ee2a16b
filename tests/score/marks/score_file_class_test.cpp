// ScoreFile as scripts meet it: through the real library in the stand-in engine.
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;
using ::testing::IsEmpty;

namespace {

// Reads a fixture from the score seeds folder as raw bytes; if the file cannot be opened the
// stream is at its end at once, so the result is an empty buffer and the tests then fail on its
// contents.
PackedBytes read_fixture(const char* name) {
    std::ifstream in(std::string(TARSEL_FIXTURES) + "/score/seeds/" + name, std::ios::binary);
    return PackedBytes(std::istreambuf_iterator<char>(in), {});
}

class ScoreFileClass : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.load()); }
    void TearDown() override {
        EXPECT_THAT(engine.unknown_functions(), IsEmpty());
        EXPECT_THAT(engine.errors(), IsEmpty());
    }
    // Calls a static ScoreFile method through both the variant path and the pointer path, expects
    // both to succeed with equal values, and returns the variant result so one check covers both
    // paths.
    CallOutcome both(const char* method, std::vector<Arg> args) {
        CallOutcome variant = engine.call_static("ScoreFile", method, args);
        CallOutcome pointer = engine.ptrcall_static("ScoreFile", method, args);
        EXPECT_TRUE(variant.ok() && pointer.ok()) << method;
        EXPECT_EQ(variant.value, pointer.value) << method;
        return variant;
    }
    StandInEngine engine;
};

TEST_F(ScoreFileClass, FourStaticMethodsInOrder) {
    const RegisteredClass* cls = engine.find_class("ScoreFile");
    ASSERT_NE(cls, nullptr);
    // The registration order is fixed, and every method's flags and result type must equal the
    // numbers the engine stores.
    EXPECT_EQ(cls->method_order, (std::vector<std::string>{"read", "from_notes", "from_midi", "midi"}));
    for (const auto& [name, method] : cls->methods) {
        EXPECT_EQ(method.flags, 33u) << name;
        EXPECT_EQ(method.result_type, 27) << name;
    }
    EXPECT_TRUE(engine.create("ScoreFile"));
}

TEST_F(ScoreFileClass, PlainAndCompressedScoresReadAlikeAndPlayAsMidi) {
    const Value plain = both("read", {Value(read_fixture("sonatina.xml"))}).value;
    const Value zipped = both("read", {Value(read_fixture("sonatina.mxl"))}).value;
    ASSERT_NE(plain.as<ValueDict>().find("measures"), nullptr);
    EXPECT_EQ(plain, zipped);
    EXPECT_FALSE(plain["notes"].as<PackedFloat64>().empty());

    const Value midi = both("midi", {Value(read_fixture("sonatina.mxl"))}).value;
    const PackedBytes& bytes = midi["midi"].as<PackedBytes>();
    // A Standard MIDI file begins with a 14-byte header chunk, so a longer buffer has room for at
    // least one track.
    ASSERT_GT(bytes.size(), 14u);
    const Value performance = engine.call_static("MidiFile", "parse", {Value(bytes)}).value;
    EXPECT_FALSE(performance["notes"].as<ValueArray>().empty());
}

TEST_F(ScoreFileClass, PlayedNotesBecomeAScoreAndErrorsAreValues) {
    // Two quarter notes in 4/4 at one beat per second, right and left hand.
    const PackedFloat64 notes{0, 1, 72, 0, 80, 1, 2, 48, 1, 60};
    // Note rows are start, end, key, hand and velocity; the time row {0, 4, 4} is a 4/4 signature
    // from beat 0, and the seconds map gives one beat per second.
    const Value score = both("from_notes", {Value(notes), Value(PackedFloat64{0, 4, 4}), Value(PackedFloat64{0, 0, 0}),
                                            Value(PackedFloat64{}), Value(PackedFloat64{0, 1, 2, 3, 4})})
                            .value;
    EXPECT_EQ(score["staves"].as<std::int64_t>(), 2);
    EXPECT_FALSE(score["measures"].as<ValueArray>().empty());

    // MidiFile.write takes rows of start and end in seconds, key, velocity and hand.
    const PackedBytes performance = engine.call_static("MidiFile", "write",
        {Value(PackedFloat64{0, 0.5, 60, 90, 0, 0.5, 1, 64, 90, 0}), Value(PackedFloat64{}), Value(PackedStrings{})})
                                        .value.as<PackedBytes>();
    EXPECT_NE(both("from_midi", {Value(performance)}).value.as<ValueDict>().find("measures"), nullptr);

    const PackedBytes junk{'n', 'o', 't'};
    // Bad input still succeeds as a call, and both paths agree on an error dictionary.
    EXPECT_EQ(both("read", {Value(junk)}).value["error"].as<std::string>(), "ERR_NOT_SCORE");
    EXPECT_EQ(both("midi", {Value(junk)}).value["error"].as<std::string>(), "ERR_NOT_SCORE");
    EXPECT_EQ(both("from_midi", {Value(junk)}).value["error"].as<std::string>(), "ERR_NOT_MIDI");
}

}  // namespace
