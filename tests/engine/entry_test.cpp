// The library's life with the engine, against the real libtarsel_core.so (and the probe
// extension where class names are needed).
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Collects the class names of registration-log entries that start with '+', dropping that sign;
// entries that start with '-' are removals and are skipped.
std::vector<std::string> added(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& e : log)
        if (e[0] == '+') out.push_back(e.substr(1));
    return out;
}

}  // namespace

// Loading the core library must ask for level 2 as its minimum, register the main loop callbacks,
// and ask the engine for no function it does not know.
TEST(Entry, AsksForSceneAndHandsOverTheMainLoopCallbacks) {
    StandInEngine engine;
    ASSERT_TRUE(engine.load());
    EXPECT_EQ(engine.minimum_level(), 2);
    EXPECT_TRUE(engine.main_loop_callbacks_registered());
    EXPECT_THAT(engine.unknown_functions(), IsEmpty());
    EXPECT_THAT(engine.errors(), IsEmpty());
}

// With 4.4.1 and 3.6.0 refused and 4.5.0 and 4.6.2 accepted, 4.5 is the floor. Each refusal must
// produce exactly one error that names both 4.5 and the engine's full major.minor.patch.
TEST(Entry, RefusesAnOlderEngineNamingBothVersions) {
    struct Case {
        Version version;
        bool accepted;
    } cases[] = {{{4, 4, 1}, false}, {{3, 6, 0}, false}, {{4, 5, 0}, true}, {{4, 6, 2}, true}};
    for (const Case& c : cases) {
        StandInEngine engine;
        engine.version = c.version;
        // The streamed major.minor identifies the failing row in the test output.
        EXPECT_EQ(engine.open(), c.accepted) << c.version.major << "." << c.version.minor;
        if (!c.accepted) {
            ASSERT_EQ(engine.errors().size(), 1u);
            EXPECT_THAT(engine.errors()[0], HasSubstr("4.5"));
            EXPECT_THAT(engine.errors()[0], HasSubstr(std::to_string(c.version.major) + "." +
                                                      std::to_string(c.version.minor) + "." +
                                                      std::to_string(c.version.patch)));
        }
        // Even a refused engine must not have been asked for an unknown function.
        EXPECT_THAT(engine.unknown_functions(), IsEmpty());
    }
}

// A title appears only for a non-empty String name on an engine with a display server. The name is
// kept byte for byte, including its doubled and trailing spaces, and " @0" follows it. The other
// cases give no title and no error.
TEST(Entry, WindowTitleAtMainLoopStart) {
    struct Case {
        const char* what;
        Value name;
        bool display;
        std::vector<std::string> titles;
    } cases[] = {
        {"the name exactly", Value("Étude  Piano "), true, {"Étude  Piano @0"}},
        {"empty name", Value(""), true, {}},
        {"a name that is not a String", Value(std::int64_t{42}), true, {}},
        {"no setting", Value(), true, {}},
        {"no display server", Value("Piano"), false, {}},
    };
    for (const Case& c : cases) {
        StandInEngine engine;
        engine.project_name = c.name;
        engine.display_server = c.display;
        ASSERT_TRUE(engine.load());
        // The title is set when the main loop starts, not at load, so the test calls it after
        // loading.
        engine.main_loop_start();
        EXPECT_EQ(engine.window_titles(), c.titles) << c.what;
        EXPECT_THAT(engine.errors(), IsEmpty()) << c.what;
        EXPECT_THAT(engine.unknown_functions(), IsEmpty()) << c.what;
    }
}

TEST(Entry, FrameAndShutdownCallbacksDoNothing) {
    StandInEngine engine;
    ASSERT_TRUE(engine.load());
    // The log is snapshotted so that any registration made by the frame or shutdown callback shows
    // up as a difference below.
    const auto log = engine.registration_log();
    engine.start_capture();
    engine.main_loop_frame();
    engine.main_loop_shutdown();
    EXPECT_EQ(engine.stop_capture(), "");
    EXPECT_EQ(engine.registration_log(), log);
    EXPECT_THAT(engine.window_titles(), IsEmpty());
    EXPECT_THAT(engine.errors(), IsEmpty());
}

TEST(Entry, EveryRegisteredClassIsUnregisteredAtShutDown) {
    std::vector<std::string> log;
    {
        // The engine lives only inside this block, so its log is copied out before it is
        // destroyed.
        StandInEngine engine;
        ASSERT_TRUE(engine.load());
        // Deinitializing level 2 after a load must undo every registration the load made.
        engine.deinitialize(2);
        log = engine.registration_log();
    }
    std::vector<std::string> removed;
    for (const auto& e : log)
        if (e[0] == '-') removed.push_back(e.substr(1));
    auto registered = added(log);
    // Both lists are sorted because only the set of names is compared here; the next test checks
    // the order.
    std::sort(registered.begin(), registered.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(registered, removed);
}

TEST(Entry, FirstInitializeAtSceneRegistersCoreThenSceneOnceAndUnregistersBoth) {
    // The probe library is loaded through its own probe_init entry instead of the core library, so
    // the test has known class names to check.
    StandInEngine engine(TARSEL_PROBE_PATH, "probe_init");
    ASSERT_TRUE(engine.load());
    // Load registers the core-stage classes (Probe, ProbeBroken) before the scene-stage ones, each
    // group in definition order.
    EXPECT_THAT(added(engine.registration_log()), ElementsAre("Probe", "ProbeBroken", "ProbeStream", "ProbePlayback"));
    engine.deinitialize(2);
    // Unregistration runs in exact reverse order of registration.
    EXPECT_THAT(engine.registration_log(),
                ElementsAre("+Probe", "+ProbeBroken", "+ProbeStream", "+ProbePlayback", "-ProbePlayback",
                            "-ProbeStream", "-ProbeBroken", "-Probe"));
    EXPECT_THAT(engine.unknown_functions(), IsEmpty());
}

TEST(Entry, LevelsInRisingOrderRegisterEachStageAtItsLevel) {
    StandInEngine engine(TARSEL_PROBE_PATH, "probe_init");
    // open() without load leaves the levels to the test, which steps through them one at a time.
    ASSERT_TRUE(engine.open());
    engine.initialize(0);
    // Level 0 alone registers only the core-stage classes.
    EXPECT_THAT(added(engine.registration_log()), ElementsAre("Probe", "ProbeBroken"));
    engine.initialize(1);
    engine.initialize(2);
    engine.initialize(3);
    EXPECT_THAT(added(engine.registration_log()), ElementsAre("Probe", "ProbeBroken", "ProbeStream", "ProbePlayback"));
    engine.deinitialize(3);
    engine.deinitialize(2);
    // Deinitializing level 2 drops the scene-stage classes and keeps the core ones.
    EXPECT_EQ(engine.find_class("ProbeStream"), nullptr);
    EXPECT_NE(engine.find_class("Probe"), nullptr);
    engine.deinitialize(1);
    engine.deinitialize(0);
    // The core classes leave only with level 0.
    EXPECT_EQ(engine.find_class("Probe"), nullptr);
    // Core deinitialized: a later Scene start registers the Core classes again.
    engine.initialize(2);
    EXPECT_NE(engine.find_class("Probe"), nullptr);
}

// An unknown level prints one warning line in each direction and otherwise acts like level 2:
// initializing registers all four classes, and deinitializing removes even Probe.
TEST(Entry, UnknownLevelWarnsAndActsAsScene) {
    StandInEngine engine(TARSEL_PROBE_PATH, "probe_init");
    ASSERT_TRUE(engine.open());
    engine.start_capture();
    engine.initialize(7);
    const std::string said = engine.stop_capture();
    EXPECT_EQ(said, "WARNING: unknown initialization level 7\n");
    EXPECT_THAT(added(engine.registration_log()), ElementsAre("Probe", "ProbeBroken", "ProbeStream", "ProbePlayback"));
    engine.start_capture();
    engine.deinitialize(7);
    EXPECT_EQ(engine.stop_capture(), "WARNING: unknown initialization level 7\n");
    EXPECT_EQ(engine.find_class("Probe"), nullptr);
}

TEST(Entry, ShutDownWaitsForDetachedJobs) {
    StandInEngine engine(TARSEL_PROBE_PATH, "probe_init");
    ASSERT_TRUE(engine.load());
    // The job sleeps 0.3 s on a detached thread after the call has already returned true.
    ASSERT_EQ(engine.call_static("Probe", "start_job", {Value(0.3)}).value, Value(true));
    const auto begin = std::chrono::steady_clock::now();
    engine.deinitialize(2);
    // Shut-down must block until the job ends. The 200 ms bound sits below the 0.3 s sleep to
    // leave room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
}
