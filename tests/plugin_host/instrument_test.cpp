// Opening, restarting and tearing down instruments: the test instrument's call log shows
// what the plug-in saw, in order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "instrument_fixture.h"

namespace tarsel::host::testing {
namespace {

using test_instrument::Kind;

// True when `wanted` appear in `lines` in this order (other lines may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    // `at` is how many entries of `wanted` have been matched so far, and a line can only match the
    // next one, so this is a subsequence check. For example, lines {a, x, b} with wanted {a, b}
    // moves `at` from 0 to 1 on a, keeps it at 1 on x, and moves it to 2 on b.
    std::size_t at = 0;
    for (const auto& line : lines)
        if (at < wanted.size() && line == wanted[at]) ++at;
    // An empty `wanted` succeeds at once.
    if (at == wanted.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (const auto& l : lines) all += "  " + l + "\n";
    // Here `at` is below `wanted.size()`, so `wanted[at]` is the first entry not found in order.
    // The whole log is printed, indented, to show what was there instead.
    return ::testing::AssertionFailure() << "missing \"" << wanted[at] << "\" (in order) in:\n" << all;
}

// Counts exact whole-line matches, so a call can be pinned to happen a given number of times, such
// as one terminate.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return std::size_t(std::count(lines.begin(), lines.end(), line));
}

// Opens the separate-controller kind online at 48000 and 512. It checks the calls from module
// entry to setProcessing, and after the inner scope closes, the teardown calls.
TEST(Instrument, SeparateControllerIsInitializedConnectedAndTornDownInOrder) {
    CallLog log;
    {
        auto o = open_kind(test_instrument::kInstrument);
        ASSERT_TRUE(o.instrument) << o.error;
        EXPECT_TRUE(o.instrument->separate_controller);
        EXPECT_EQ(o.instrument->name, "Tarsel Test Instrument");
        EXPECT_EQ(o.instrument->pedal_param, std::optional<vst3::ParamID>(test_instrument::kPedalParam));
        // An online open writes exactly one information line; the offline test below expects none.
        ASSERT_EQ(o.said->size(), 1u);
        EXPECT_EQ((*o.said)[0],
                  "Tarsel Test Instrument: rate 48000, block 512, audio in [], out [2] (was [3], arranged 0), "
                  "events in 1, processing 0\n");
        // Other log lines may fall between these, so only their relative order is pinned.
        EXPECT_TRUE(in_order(log.lines(), {
                                              "module entry",
                                              "component initialize host",
                                              "controller initialize host",
                                              "controller setComponentHandler set",
                                              "component connect",
                                              // the component's greeting went through a host message
                                              "controller notify hello program=0",
                                              "controller connect",
                                              "component getState",
                                              "controller setComponentState ok program=0",
                                              "component setBusArrangements in=0 out=1 out0=3",
                                              "component activateBus type=0 dir=1 index=0 state=1",
                                              "component activateBus type=1 dir=0 index=0 state=1",
                                              "component setupProcessing mode=0 size=0 max=512 rate=48000",
                                              "component setActive 1",
                                              "component setProcessing 1",
                                          }));
        // Both got the same host application.
        const auto component_context = log.starting("component context ");
        // Each side logs its context once. substr(18) drops "component context " (18 characters)
        // and substr(19) drops "controller context " (19 characters), so the rest can be compared.
        const auto controller_context = log.starting("controller context ");
        ASSERT_EQ(component_context.size(), 1u);
        ASSERT_EQ(controller_context.size(), 1u);
        EXPECT_EQ(component_context[0].substr(18), controller_context[0].substr(19));
        // Clearing here leaves only the lines written while `o` is destroyed at the closing brace.
        log.clear();
    }
    const auto lines = log.lines();
    EXPECT_TRUE(in_order(lines, {"component setProcessing 0", "component setActive 0", "component disconnect",
                                 "controller disconnect", "controller setComponentHandler null",
                                 "controller terminate", "component terminate", "module exit",
                                 "factory release last"}));
    // The component is terminated exactly once even though the controller is a separate object.
    EXPECT_EQ(count(lines, "component terminate"), 1u);
}

// The kSingle kind acts as both component and controller, and the counts below pin how often each
// call reaches it.
TEST(Instrument, ComponentThatIsItsOwnControllerIsNotConnectedAndTerminatedOnce) {
    CallLog log;
    {
        auto o = open_kind(test_instrument::kSingle);
        ASSERT_TRUE(o.instrument) << o.error;
        EXPECT_FALSE(o.instrument->separate_controller);
        EXPECT_EQ(o.instrument->name, "");  // not listed by the factory
        EXPECT_EQ(o.instrument->pedal_param, std::optional<vst3::ParamID>(test_instrument::kPedalParam));
    }
    const auto lines = log.lines();
    EXPECT_EQ(count(lines, "single initialize host"), 1u);
    // No connect call: a part that is its own controller is not connected to itself.
    EXPECT_EQ(count(lines, "single connect"), 0u);
    EXPECT_EQ(count(lines, "single disconnect"), 2u);
    // Terminated once although it stands as both parts.
    EXPECT_EQ(count(lines, "single terminate"), 1u);
    EXPECT_TRUE(in_order(lines, {"single setComponentHandler set", "single setComponentState ok",
                                 "single setComponentHandler null", "single terminate"}));
}

// Table-driven: each case gives a class id, the error text expected and how many terminate lines
// each part should log.
TEST(Instrument, FailuresGiveTheirTextAndTerminateOnlyWhatStarted) {
    struct Case {
        std::string cid_hex;
        std::string error;
        std::size_t component_terminates;
        std::size_t controller_terminates;
    };
    const Case cases[] = {
        {std::string(32, '0'), "cannot make the instrument", 0, 0},
        {test_instrument::kind_hex(test_instrument::kFailInit), "the instrument would not start", 0, 0},
        // initialize succeeded: terminated before release
        {test_instrument::kind_hex(test_instrument::kNoProcessor), "no audio processor", 1, 0},
        {test_instrument::kind_hex(test_instrument::kNoOutput), "the instrument has no sound out", 1, 1},
        {test_instrument::kind_hex(test_instrument::kFailSetup), "the instrument does not take this rate or block", 1, 1},
    };
    // Each case gets its own CallLog, so the counts are per case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        CallLog log;
        std::string error;
        std::vector<std::string> said;
        auto inst = open_instrument(instrument_bundle(), parse_class_id(c.cid_hex), 48000, 512, false, error,
                                    [&](std::string_view l) { said.emplace_back(l); });
        EXPECT_FALSE(inst);
        EXPECT_EQ(error, c.error);
        // A failed open writes no information line.
        EXPECT_TRUE(said.empty());
        const auto lines = log.lines();
        EXPECT_EQ(count(lines, "component terminate"), c.component_terminates);
        EXPECT_EQ(count(lines, "controller terminate"), c.controller_terminates);
        // Even on failure the module is exited and then the factory released.
        EXPECT_TRUE(in_order(lines, {"module exit", "factory release last"}));
    }
}

// Opens a path that does not exist, offline; only the "load: " prefix is checked, since the rest
// comes from the loader.
TEST(Instrument, MissingBundleGivesTheLoadText) {
    std::string error;
    auto inst = open_instrument("/nonexistent/Nothing.vst3", {}, 48000, 512, true, error);
    EXPECT_FALSE(inst);
    // rfind with position 0 returning 0 is a starts-with test, as in CallLog::starting.
    EXPECT_EQ(error.rfind("load: ", 0), 0u) << error;
}

TEST(Instrument, UnusableRatesBecomeTheDefaultAndOfflineWritesNoLine) {
    // NaN, zero, negative and infinite rates are each replaced by 48000.
    for (double rate : {std::nan(""), 0.0, -44100.0, std::numeric_limits<double>::infinity()}) {
        CallLog log;
        auto o = open_kind(test_instrument::kInstrument, true, rate);
        ASSERT_TRUE(o.instrument) << o.error;
        EXPECT_EQ(o.instrument->rate, 48000.0);
        // The second argument of open_kind is offline, and offline opening writes no information
        // line.
        EXPECT_TRUE(o.said->empty());
        // Offline shows as mode=2 in setupProcessing, where the online open in the first test
        // shows mode=0.
        EXPECT_TRUE(in_order(log.lines(), {"component setupProcessing mode=2 size=0 max=512 rate=48000"}));
    }
    // Plain decimal, never exponent form, read by people and by the bridge's echo.
    const std::pair<double, const char*> rates[] = {
        {44100.5, "rate 44100.5, block 256,"}, {100000, "rate 100000, block 256,"},
        {1e7, "rate 10000000, block 256,"}, {0.25, "rate 0.25, block 256,"}};
    // Each rate must appear in plain decimal: 1e7 as 10000000, and 0.25 with its fraction kept.
    for (const auto& [rate, want] : rates) {
        auto o = open_kind(test_instrument::kInstrument, false, rate, 256);
        ASSERT_TRUE(o.instrument);
        // Only the rate and block part of the line is looked for, not the whole line.
        EXPECT_NE(o.said->at(0).find(want), std::string::npos) << o.said->at(0);
    }
}

TEST(Instrument, MonoBusThatRefusesStereoKeepsOneChannelFeedingBothSides) {
    auto o = open_kind(test_instrument::kMono);
    ASSERT_TRUE(o.instrument) << o.error;
    // A single bus with a single channel buffer.
    ASSERT_EQ(o.instrument->output_buffers.size(), 1u);
    EXPECT_EQ(o.instrument->output_buffers[0].size(), 1u);
    EXPECT_EQ(o.said->at(0), ": rate 48000, block 512, audio in [], out [1] (was [524288], arranged 1), events in 1, "
                             "processing 0\n");
    // Interleaved stereo, two floats per frame, prefilled with -9 so any sample left unwritten
    // shows.
    std::vector<float> out(2 * 512, -9.0f);
    TimedEvent on{.frame = 10, .kind = TimedEvent::kNoteOn, .pitch = 64, .velocity = 0.5f, .note_id = 1};
    process_block(*o.instrument, out.data(), 512, std::span(&on, 1));
    // out[20] and out[21] are frame 10's left and right, so the one channel is copied to both
    // sides.
    EXPECT_FLOAT_EQ(out[20], test_instrument::note_mark(64));
    EXPECT_FLOAT_EQ(out[21], test_instrument::note_mark(64));
    // Frame 0, before the note, is written as silence rather than left at -9.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
}

TEST(Instrument, TwoOutputBusesAreArrangedAndReported) {
    CallLog log;
    auto o = open_kind(test_instrument::kTwoOutputs);
    ASSERT_TRUE(o.instrument) << o.error;
    EXPECT_EQ(o.said->at(0), ": rate 48000, block 512, audio in [], out [2,2] (was [3, 3], arranged 0), events in 1, "
                             "processing 0\n");
    // Only bus 0 is activated.
    EXPECT_EQ(log.starting("component activateBus type=0 dir=1").size(), 1u);
}

// A clock the test moves by hand.
struct FakeClock {
    // Starts at the real now so time points are valid; after that only advance moves it.
    Instrument::Clock::time_point t = Instrument::Clock::now();
    void attach(Instrument& inst) {
        // The instrument's `now` reads `t` through this pointer, so every later advance is seen at
        // once.
        inst.now = [this] { return t; };
    }
    void advance(double seconds) {
        // Fractional seconds are converted to the clock's own tick, so advance(1.9) moves the
        // clock by 1.9 s in that unit.
        t += std::chrono::duration_cast<Instrument::Clock::duration>(std::chrono::duration<double>(seconds));
    }
};

TEST(Instrument, RestartsAreSpacedTwoSecondsAndStopAfterThree) {
    CallLog log;
    auto o = open_kind(test_instrument::kRestarts);
    ASSERT_TRUE(o.instrument) << o.error;
    Instrument& inst = *o.instrument;
    FakeClock clock;
    clock.attach(inst);
    std::vector<float> out(2 * 512);
    auto block = [&] { process_block(inst, out.data(), 512, {}); };
    // Drops the opening information line so only lines written by restarts remain.
    o.said->clear();

    // The first restart is applied at once, since there has been no earlier one.
    block();  // asks for kReloadComponent
    apply_restart_requests(inst);
    EXPECT_EQ(inst.restart_count, 1u);
    block();
    // 1.9 s after the first restart is under the 2 s spacing.
    clock.advance(1.9);
    apply_restart_requests(inst);  // too soon: stays pending
    EXPECT_EQ(inst.restart_count, 1u);
    // The refused request's flags are kept for a later apply.
    EXPECT_NE(inst.handler->restart_flags(), 0u);
    // Each pass adds 0.2 s, making 2.1 s since the last restart, so the restart is applied. The
    // block then asks again and the clock moves another 1.9 s.
    for (std::uint32_t want : {2u, 3u}) {
        clock.advance(0.2);
        apply_restart_requests(inst);
        EXPECT_EQ(inst.restart_count, want);
        block();
        clock.advance(1.9);
    }
    // After three restarts the next due request is refused and the count stays at 3.
    clock.advance(0.2);
    apply_restart_requests(inst);
    EXPECT_EQ(inst.restart_count, 3u);
    // Statistics lines, which start with "blocks ", are left out.
    std::vector<std::string> lines;
    for (const auto& l : *o.said)
        if (l.rfind("blocks ", 0) != 0) lines.push_back(l);
    // Each full restart writes the restart line and a new information line.
    ASSERT_EQ(lines.size(), 3u * 2 + 2);
    EXPECT_EQ(lines[0], ": restart 1\n");
    EXPECT_EQ(lines[6], ": restart 1\n");
    EXPECT_EQ(lines[7], ": asks to be restarted again, left as it is\n");
    // One setupProcessing at opening plus one for each of the three restarts makes four.
    EXPECT_EQ(log.starting("single setupProcessing").size(), 4u);
}

TEST(Instrument, FailedRestartIsSilentUntilALaterRestartSucceeds) {
    CallLog log;
    auto o = open_kind(test_instrument::kFlakySetup);  // its second setupProcessing fails
    ASSERT_TRUE(o.instrument) << o.error;
    Instrument& inst = *o.instrument;
    FakeClock clock;
    clock.attach(inst);
    std::vector<float> out(2 * 512, -1.0f);
    TimedEvent on{.frame = 5, .kind = TimedEvent::kNoteOn, .pitch = 60, .velocity = 1.0f, .note_id = 0};

    // This first request needs no clock advance. The reload's setupProcessing fails, which leaves
    // the instrument silenced.
    inst.handler->restartComponent(vst3::kIoChanged);
    apply_restart_requests(inst);
    EXPECT_TRUE(inst.silenced);
    EXPECT_EQ(o.said->back(), ": the instrument does not take this rate or block\n");
    log.clear();
    // While silenced, process is never called and zeros are written, even at the note's frame
    // (out[10] is frame 5 left).
    process_block(inst, out.data(), 512, std::span(&on, 1));
    EXPECT_TRUE(log.starting("single process").empty());
    EXPECT_EQ(out[10], 0.0f);

    inst.handler->restartComponent(vst3::kReloadComponent);
    // 2.0 s is exactly the spacing, and that is enough for the next restart to be applied.
    clock.advance(2.0);
    apply_restart_requests(inst);
    EXPECT_FALSE(inst.silenced);
    process_block(inst, out.data(), 512, std::span(&on, 1));
    // The later reload succeeds, clearing `silenced`, and the note mark returns at frame 5.
    EXPECT_FLOAT_EQ(out[10], test_instrument::note_mark(60));
}

TEST(Instrument, RequestsWithoutReloadOnlyReportOrRereadThePedal) {
    CallLog log;
    auto o = open_kind(test_instrument::kInstrument);
    ASSERT_TRUE(o.instrument) << o.error;
    Instrument& inst = *o.instrument;
    log.clear();
    inst.handler->restartComponent(vst3::kParamValuesChanged);
    apply_restart_requests(inst);
    // A flag without a reload only writes the restart line, and the pending flags are cleared
    // afterwards.
    EXPECT_EQ(o.said->back(), "Tarsel Test Instrument: restart 4\n");
    EXPECT_EQ(inst.handler->restart_flags(), 0u);

    // With pedal_param cleared, the kMidiCCAssignmentChanged request must look the pedal up again.
    // No reload happens, so restart_count stays 0 and setActive is never called.
    inst.pedal_param.reset();
    inst.last_restart.reset();
    inst.handler->restartComponent(vst3::kMidiCCAssignmentChanged);
    apply_restart_requests(inst);
    EXPECT_EQ(inst.pedal_param, std::optional<vst3::ParamID>(test_instrument::kPedalParam));
    EXPECT_EQ(inst.restart_count, 0u);
    EXPECT_TRUE(log.starting("component setActive").empty());
}

}  // namespace
}  // namespace tarsel::host::testing
