// Microphone as scripts meet it: through the real library in the stand-in engine, with an
// ALSA configuration of the test's own so that the endpoint list is known (on Windows the
// build gives Wine's ALSA driver one and names its endpoint in TARSEL_CAPTURE_SOURCE).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "temp_folder.h"
#include "class_tables.h"
#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;
using test_support::TempDir;
using ::testing::Contains;

namespace {

class MicrophoneClass : public EngineTest {
protected:
    void SetUp() override {
#ifndef _WIN32
        std::ofstream(dir.path("asound.conf")) << "</usr/share/alsa/alsa.conf>\n"
                                                  "pcm.tarsel_glue { type null hint { show on description \"glue\" } }\n";
        setenv("ALSA_CONFIG_PATH", dir.path("asound.conf").c_str(), 1);
#endif
        EngineTest::SetUp();
    }
    // The name of an endpoint the list must hold; none when the system's endpoints are not known.
    static std::optional<std::string> known_endpoint() {
#ifdef _WIN32
        const char* source = std::getenv("TARSEL_CAPTURE_SOURCE");
        if (!source) return std::nullopt;
        return std::string(source);
#else
        return std::string("tarsel_glue");
#endif
    }
    TempDir dir{"tarsel-mic-glue-"};
};

TEST_F(MicrophoneClass, MethodTable) {
    expect_method_table(engine, "Microphone", "RefCounted",
                        {{"list", 33, {}, 34}, {"open", 1, {4}, 1}, {"level", 5, {}, 3}, {"alive", 5, {}, 1},
                         {"error", 5, {}, 4}, {"record", 1, {4}, 1}, {"stop_record", 1, {}, 27}, {"close", 1, {}, 0}});
    const RegisteredClass* cls = engine.find_class("Microphone");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->methods.at("level").result_meta, 9);  // a 32-bit float
    EXPECT_EQ(cls->methods.at("open").params, std::vector<std::string>{"name"});
    EXPECT_EQ(cls->methods.at("record").params, std::vector<std::string>{"path"});
}

TEST_F(MicrophoneClass, ListOpenAndAClosedObject) {
    for (bool pointer : {false, true}) {
        CallOutcome listed = pointer ? engine.ptrcall_static("Microphone", "list", {})
                                     : engine.call_static("Microphone", "list", {});
        ASSERT_TRUE(listed.ok());
        if (auto known = known_endpoint()) {
            EXPECT_THAT(listed.value.as<PackedStrings>(), Contains(*known));
        }
    }
    Obj mic = engine.create("Microphone");
    ASSERT_TRUE(mic);
    for (bool pointer : {false, true}) {
        auto call = [&](const char* method, std::vector<Arg> args) {
            return pointer ? engine.ptrcall(mic, method, std::move(args)) : engine.call(mic, method, std::move(args));
        };
        EXPECT_EQ(call("level", {}).value.as<double>(), 0.0);
        EXPECT_FALSE(call("alive", {}).value.as<bool>());
        EXPECT_FALSE(call("open", {"no such microphone"}).value.as<bool>());
        EXPECT_EQ(call("error", {}).value.as<std::string>(), "no microphone 'no such microphone'");
        EXPECT_FALSE(call("record", {Value(dir.path("x.wav"))}).value.as<bool>());
        EXPECT_TRUE(call("stop_record", {}).value.as<ValueDict>().empty());
        EXPECT_TRUE(call("close", {}).ok());
    }
    EXPECT_FALSE(engine.call(mic, "open", {}).ok());
    engine.clear_errors();
    mic.reset();
    EXPECT_EQ(engine.frees("Microphone"), 1);
}

}  // namespace
