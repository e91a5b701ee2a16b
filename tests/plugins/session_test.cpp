// The live session, scan and render against a small stand-in host program (fake_host.cpp)
// that speaks the serve framing and logs what it receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_fixture.h"
#include "os/threads.h"
#include "plugins/live.h"
#include "plugins/plugin_host.h"

using namespace tarsel::plugins;
using namespace tarsel::plugins::testing;
using tarsel::PackedBytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string fake = TARSEL_FAKE_HOST;

class FakeSession : public ::testing::Test {
protected:
    FakeSession() : log_path(dir.path("host.log")), log_env("TARSEL_FAKE_HOST_LOG", log_path) {}

    PluginHost make_host() { return PluginHost(printed.sink(), [] { return 48000.0; }); }
    PluginSession& core(const PluginHost& h) { return *h.session()->core; }
    std::vector<std::string> logged() { return read_lines(log_path); }

    TempDir dir;
    std::string log_path;
    EnvVariable log_env;
    Printed printed;
};

TEST_F(FakeSession, StartOpensPlaysAndStops) {
    EnvVariable mode("TARSEL_FAKE_HOST", "chatty");
    PluginHost host = make_host();
    EXPECT_FALSE(host.alive());
    EXPECT_EQ(host.start(fake, "the bundle", "ABC", {1, 2}), "");
    EXPECT_TRUE(host.alive());
    EXPECT_TRUE(host.takes_pedal());
    EXPECT_THAT(logged(), Contains(R"(O {"block":512,"bundle":"the bundle","cid":"ABC","rate":48000.0,"state":"AQI="})"));
    // No playback: the feeder fills the ring to the look-ahead and waits.
    EXPECT_TRUE(eventually([&] { return host.ready() == 2048; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(host.ready(), 2048);

    // Events reach the blocks: one due 3000 frames on lands at offset 3000 - 2560.
    PluginPlayback playback = host.stream()._instantiate_playback();
    std::vector<float> out(1024);
    host.note_on(60, 0.5, 3000.0 / 48000.0);
    for (int i = 0; i < 8; ++i) {
        playback._mix(out.data(), 1.0f, 512);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_TRUE(eventually([&] { return !logged().empty() && logged().back().starts_with("B "); }));
    EXPECT_EQ(logged().back(), "B 512 1 440:0:60:0.5:1");

    const long pid = child_pid(core(host));
    host.stop();
    EXPECT_FALSE(host.alive());
    EXPECT_FALSE(process_exists(pid));
    EXPECT_GT(host.ready(), 0);  // the ring survives a stop
    // The host's standard error, lossily decoded, to the user, to its end.
    EXPECT_TRUE(eventually([&] { return printed.get().size() == 3; }));
    EXPECT_THAT(printed.get(), ElementsAre("plugin: hello from the host", "plugin: bad \xEF\xBF\xBD byte", "plugin: last"));
}

TEST_F(FakeSession, FailedStarts) {
    PluginHost host = make_host();
    EXPECT_EQ(host.start(dir.path("no-such-host"), "b", "c", {}), "helper");
    EXPECT_FALSE(host.alive());
    EXPECT_EQ(child_pid(core(host)), -1);

    EnvVariable mode("TARSEL_FAKE_HOST", "refuse");
    EXPECT_EQ(host.start(fake, "b", "c", {}), "no such instrument");
    EXPECT_FALSE(host.alive());
    EXPECT_EQ(child_pid(core(host)), -1);
    EXPECT_EQ(host.show_window(), "slow");
    EXPECT_TRUE(host.state().empty());
}

TEST_F(FakeSession, RequestsTakeOnlyTheirOwnFreshReply) {
    EnvVariable mode("TARSEL_FAKE_HOST", "twice close");
    PluginHost host = make_host();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    // Each "S" is answered by a stray "e", then "s" and a second, stale "s".
    const auto first = host.state();
    EXPECT_EQ(std::string(first.begin(), first.end()).substr(0, 5), "state");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(host.show_window(), "");
    const auto second = host.state();
    EXPECT_EQ(std::string(second.begin(), second.end()).substr(0, 5), "state");
    // The window closed once.
    EXPECT_TRUE(eventually([&] { return host.window_closed(); }));
    EXPECT_FALSE(host.window_closed());
}

TEST_F(FakeSession, CrashedHostGoesDeadAndANewStartPlays) {
    EnvVariable mode("TARSEL_FAKE_HOST", "crash");
    PluginHost host = make_host();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    PluginPlayback playback = host.stream()._instantiate_playback();
    std::vector<float> out(1024);
    EXPECT_TRUE(eventually([&] {
        playback._mix(out.data(), 1.0f, 512);
        return !host.alive();
    }));
    // Once the ring is used up, silence.
    for (int i = 0; i < 8; ++i) playback._mix(out.data(), 1.0f, 512);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 1024);
    const auto before = std::chrono::steady_clock::now();
    host.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));

    EnvVariable fine("TARSEL_FAKE_HOST", "");
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    EXPECT_TRUE(eventually([&] { return host.ready() == 2048; }));
    EXPECT_TRUE(host.alive());
}

TEST_F(FakeSession, ALateReplyKeepsEveryBlockItsOwn) {
    EnvVariable mode("TARSEL_FAKE_HOST", "lag");
    PluginHost host = make_host();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    ASSERT_TRUE(eventually([&] { return host.ready() == 2048; }));
    // The stand-in fills a block's left channel with the block's number from 1 and answers
    // nothing for 400 ms after the first request: a stall that short ends nothing, and every
    // block holds its own reply.
    std::vector<float> out(2 * 2048);
    host.stream()._instantiate_playback()._mix(out.data(), 1.0f, 2048);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out[2 * 512 * k], float(k + 1)) << k;
    EXPECT_TRUE(host.alive());
}

TEST_F(FakeSession, RestartWhilePlayingKeepsTheNewSessionAlive) {
    PluginHost host = make_host();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    const long old_pid = child_pid(core(host));
    host.note_on(60, 1, 100.0);
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    EXPECT_FALSE(process_exists(old_pid));
    {
        std::lock_guard guard(core(host).queue_lock);
        EXPECT_TRUE(core(host).queue.empty());
    }
    // The old feeder finds its pipe broken after the new start; the new session stays alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(host.alive());
    EXPECT_TRUE(eventually([&] { return host.ready() == 2048; }));
}

TEST_F(FakeSession, AFeederThatRunsAfterAStopAndANewerStartLeavesTheNewerOneItsWakeUps) {
    PluginHost host = make_host();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    const std::uint64_t first = core(host).generation.load();
    host.stop();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    ASSERT_TRUE(eventually([&] { return host.ready() == 2048; }));
    // The first start's feeder, its thread held up until now, takes its first step: it finds
    // its generation gone and ends.
    {
        auto [tx, rx] = Channel<std::string>::make();
        feed_blocks(std::move(rx), host.session()->core, std::make_shared<Writer>(std::make_unique<Sink>()), first);
    }
    // Each _mix of a block wakes the live feeder, and the ring is full again after one round
    // trip to the stand-in; a feeder that is not woken fills it only at its 100 ms poll.
    PluginPlayback playback = host.stream()._instantiate_playback();
    std::vector<float> out(2 * 512);
    std::vector<std::int64_t> refill_ms;
    for (int i = 0; i < 20; ++i) {
        const auto mixed = std::chrono::steady_clock::now();
        playback._mix(out.data(), 1.0f, 512);
        ASSERT_TRUE(eventually([&] { return host.ready() == 2048; }));
        refill_ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mixed).count());
    }
    std::vector<std::int64_t> sorted = refill_ms;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted[sorted.size() / 2], 50) << ::testing::PrintToString(refill_ms);
    EXPECT_TRUE(host.alive());
}

TEST_F(FakeSession, TheLastHolderEndsTheChild) {
    // Earlier tests' sessions end first, so the bound below is this test's threads' alone.
    ASSERT_TRUE(tarsel::os::wait_detached(std::chrono::seconds(30)));
    long pid = -1;
    std::optional<PluginStream> stream;
    {
        PluginHost host = make_host();
        ASSERT_EQ(host.start(fake, "b", "c", {}), "");
        pid = child_pid(core(host));
        stream.emplace(host.stream());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(process_exists(pid));  // the stream still holds the session
    stream.reset();  // returns at once; a background thread ends the child
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, std::chrono::seconds(10)));
    // Nothing keeps running after that: the feeder and readers end.
    EXPECT_TRUE(tarsel::os::wait_detached(std::chrono::seconds(5)));
}

TEST_F(FakeSession, ScanKeepsInstrumentsAndSkipsWhatFails) {
    const auto before = std::chrono::steady_clock::now();
    const std::vector<ScanEntry> found =
        PluginHost::scan(fake, {"x", "broken", "sleep", dir.path("none"), "y"}, std::nan(""));
    const auto took = std::chrono::steady_clock::now() - before;
    // The stand-in lists two instruments for every bundle it does not fail on.
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[0], (ScanEntry{"x", "AA", "Synth", "V", "Instrument|Synth"}));
    EXPECT_EQ(found[1], (ScanEntry{"x", "EE", "", "", "Instrument"}));
    EXPECT_EQ(found[2].bundle, dir.path("none"));
    EXPECT_EQ(found[5].bundle, "y");
    EXPECT_GE(took, std::chrono::milliseconds(900));  // "sleep" had its 1 s
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(PluginHost::scan(dir.path("no-such-host"), {"x"}, 5).empty());
}

TEST_F(FakeSession, RenderWritesTheJobRunsVideoAndCleansUp) {
    PluginHost host = make_host();
    const std::string wav = dir.path("take.wav");
    EXPECT_TRUE(host.render(fake, "bundle", "CID", {7}, {0, 1, 1.5, 60, 0.5}, {0.5, 1}, 1, 2, 48000, wav));
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "video bundle " + wav + ".job.json " + wav);
    EXPECT_EQ(lines[1], R"(job {"cid":"CID","from":1.0,"length":2.0,"notes":[[0.0,1.0,1.5,60.0,0.5]],)"
                        R"("pedals":[[0.5,1.0]],"rate":48000.0,"state":"Bw=="})");
    EXPECT_EQ(host.rendered(), 48000);
    EXPECT_FALSE(std::filesystem::exists(wav + ".job.json"));
    EXPECT_THAT(printed.get(), ElementsAre("plugin: frames", "plugin: something else"));

    {
        EnvVariable mode("TARSEL_FAKE_HOST", "fail bad_progress");
        EXPECT_FALSE(host.render(fake, "b", "c", {}, {}, {}, 0, 1, 48000, wav));
        EXPECT_EQ(host.rendered(), 0);
        EXPECT_FALSE(std::filesystem::exists(wav + ".job.json"));
    }
    EXPECT_FALSE(host.render(dir.path("no-such-host"), "b", "c", {}, {}, {}, 0, 1, 48000, wav));
    EXPECT_FALSE(std::filesystem::exists(wav + ".job.json"));
    EXPECT_FALSE(host.render(fake, "b", "c", {}, {}, {}, 0, 1, 48000, dir.path("no/such/folder.wav")));

    EnvVariable mode("TARSEL_FAKE_HOST", "slow");
    host.stop_render();  // before a render: no effect on it
    std::thread stopper([&] {
        eventually([&] { return host.rendered() == 44100; });
        host.stop_render();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(host.render(fake, "b", "c", {}, {}, {}, 0, 1, 48000, wav));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    stopper.join();
    EXPECT_FALSE(std::filesystem::exists(wav + ".job.json"));
}

TEST_F(FakeSession, ARenderThatPrintsNothingForTooLongIsEnded) {
    // The child prints nothing for 30 s; the first case reports progress, then stays silent.
    for (const char* word : {"mute_video", "slow"}) {
        SCOPED_TRACE(word);
        EnvVariable mode("TARSEL_FAKE_HOST", word);
        RenderControl control;
        control.quiet_limit = std::chrono::milliseconds(500);
        const std::string wav = dir.path("hung.wav");
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(render_job(control, nullptr, fake, "b", "c", {}, {}, {}, 0, 1, 48000, wav));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
        EXPECT_FALSE(std::filesystem::exists(wav + ".job.json"));
    }
    // A render on a script's thread ends when the library stops, whatever its limit.
    EnvVariable mode("TARSEL_FAKE_HOST", "slow");
    RenderControl control;
    std::thread stopper([&] {
        eventually([&] { return control.rendered->load() == 44100; });
        tarsel::os::request_stop();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(render_job(control, nullptr, fake, "b", "c", {}, {}, {}, 0, 1, 48000, dir.path("stopped.wav")));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    stopper.join();
    tarsel::os::clear_stop();
}

}  // namespace

namespace {

// The pid the stand-in logged at its start ("pid N"), or -1.
long logged_pid(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        if (line.starts_with("pid ")) return std::stol(line.substr(4));
    return -1;
}

// Runs `call` on a thread of its own; true when it returns within `limit`. Otherwise the
// child `pid()` names is killed so that the call can end, and false.
bool returns_within(const std::function<void()>& call, std::chrono::seconds limit, const std::function<long()>& pid) {
    std::future<void> done = std::async(std::launch::async, call);
    if (done.wait_for(limit) == std::future_status::ready) return true;
    if (const long p = pid(); p > 0) kill_process(p);
    done.wait();
    return false;
}

}  // namespace

TEST_F(FakeSession, StartGivesSlowOrGoneWithinItsWaitAndLeavesNoChild) {
    // The open request's saved state is larger than a pipe's buffer.
    const PackedBytes big(300 * 1024, 7);
    const struct {
        const char* mode;
        PackedBytes state;
        std::chrono::milliseconds wait;  // for the write, then for the reply
        const char* result;
    } cases[] = {
        {"mute_open", {}, std::chrono::milliseconds(500), "slow"},      // reads, never answers
        {"die_open", {}, std::chrono::seconds(20), "gone"},             // exits instead of answering
        {"deaf stubborn", big, std::chrono::milliseconds(500), "gone"},  // never reads: the write misses its deadline
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove(log_path);
        EnvVariable mode("TARSEL_FAKE_HOST", c.mode);
        PluginHost host = make_host();
        core(host).open_wait = c.wait;
        std::string result = "unset";
        EXPECT_TRUE(returns_within([&] { result = host.start(fake, "b", "c", c.state); }, std::chrono::seconds(30),
                                   [&] { return logged_pid(logged()); }));
        EXPECT_EQ(result, c.result);
        const long pid = logged_pid(logged());
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(process_exists(pid));
        EXPECT_FALSE(host.alive());
    }
}

TEST_F(FakeSession, StopAndTheLastReleaseNeverWaitOnAHostThatStopsReading) {
    // Answers the open request, then reads nothing more, ignores "Q" and SIGTERM.
    EnvVariable mode("TARSEL_FAKE_HOST", "deaf_after_open linger stubborn");
    const std::string big(300 * 1024, 'x');
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "release" : "stop");
        std::filesystem::remove(log_path);
        std::optional<PluginHost> host = make_host();
        ASSERT_EQ(host->start(fake, "b", "c", {}), "");
        const long pid = child_pid(core(*host));
        // A request larger than the pipe's buffer: its write misses its deadline, and the host
        // counts as gone.
        EXPECT_TRUE(returns_within([&] { EXPECT_FALSE(ask_host(core(*host), 'T', big, 0.5, 't')); },
                                   std::chrono::seconds(30), [&] { return pid; }));
        EXPECT_FALSE(host->alive());
        const auto before = std::chrono::steady_clock::now();
        if (release) {
            EXPECT_TRUE(returns_within([&] { host.reset(); }, std::chrono::seconds(30), [&] { return pid; }));
            // The child is ended by a background thread: 1 s for "Q", 1 s for SIGTERM, then killed.
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
            EXPECT_TRUE(process_exists(pid));
            EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, std::chrono::seconds(20)));
        } else {
            EXPECT_TRUE(returns_within([&] { host->stop(); }, std::chrono::seconds(30), [&] { return pid; }));
            EXPECT_FALSE(process_exists(pid));
        }
        EXPECT_TRUE(tarsel::os::wait_detached(std::chrono::seconds(20)));
    }
}

TEST_F(FakeSession, TheHostsEditorErrorAndQuitIgnoredWithinTheBound) {
    EnvVariable mode("TARSEL_FAKE_HOST", "no_editor linger");
    PluginHost host = make_host();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    EXPECT_EQ(host.show_window(), "no editor");
    const long pid = child_pid(core(host));
    EXPECT_TRUE(returns_within([&] { host.stop(); }, std::chrono::seconds(30), [&] { return pid; }));
    EXPECT_FALSE(process_exists(pid));
}

TEST_F(FakeSession, BlockRepliesShorterOrLongerThanABlock) {
    for (const char* m : {"short_b", "long_b"}) {
        SCOPED_TRACE(m);
        EnvVariable mode("TARSEL_FAKE_HOST", m);
        PluginHost host = make_host();
        ASSERT_EQ(host.start(fake, "b", "c", {}), "");
        ASSERT_TRUE(eventually([&] { return host.ready() == 2048; }));
        std::vector<float> out(2 * 2048);
        host.stream()._instantiate_playback()._mix(out.data(), 1.0f, 2048);
        // The stand-in marks each frame of its reply with the block's number (left) and the
        // frame's index (right): a short reply is padded with silence, a long one cut.
        const std::size_t heard = std::string(m) == "short_b" ? 100 : 512;
        for (std::size_t k = 0; k < 4; ++k)
            for (std::size_t i = 0; i < 512; ++i) {
                const std::size_t f = 512 * k + i;
                const float want_left = i < heard ? float(k + 1) : 0.0f, want_right = i < heard ? float(i) : 0.0f;
                ASSERT_EQ(out[2 * f], want_left) << f;
                ASSERT_EQ(out[2 * f + 1], want_right) << f;
            }
        host.stop();
    }
}

namespace {

// The processes the stand-ins logged with `word`: "pid " for each stand-in, "heir " for a
// process one left behind; both when `word` is empty.
std::vector<long> logged_processes(const std::vector<std::string>& lines, const std::string& word = "") {
    std::vector<long> pids;
    for (const std::string& line : lines)
        for (const std::string w : {"pid ", "heir "})
            if ((word.empty() || w == word) && line.starts_with(w)) pids.push_back(std::stol(line.substr(w.size())));
    return pids;
}

bool logged_line(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

}  // namespace

TEST_F(FakeSession, ARequestWaitingOnOneThreadWakesWhenAnotherEndsItsChild) {
    // The waiting call is held in its wait by a stand-in that never answers it; another thread
    // then stops the session or starts it again. With "heir" the child's output stays open
    // after the child has ended, so only the session itself can wake the waiter.
    enum class Second { stop, start };
    const struct {
        const char* name;
        const char* mode;
        bool waiter_starts;  // else the waiter asks for the saved state of a started session
        Second second;
    } pairings[] = {
        {"start+stop", "", true, Second::stop},
        {"state+stop", "mute_state", false, Second::stop},
        {"start+start", "", true, Second::start},
    };
    std::vector<std::string> heirs = {""};
#if !defined(_WIN32)
    heirs.push_back(" heir");
#endif
    for (const auto& p : pairings)
        for (const std::string& heir : heirs)
            for (const int delay_ms : {0, 150}) {
                SCOPED_TRACE(std::string(p.name) + heir + " after " + std::to_string(delay_ms) + " ms");
                std::filesystem::remove(log_path);
                EnvVariable mode("TARSEL_FAKE_HOST", p.mode + heir);
                PluginHost host = make_host();
                core(host).open_wait = std::chrono::seconds(20);
                if (!p.waiter_starts) {
                    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
                }
                std::future<std::string> waiter = std::async(std::launch::async, [&] {
                    if (p.waiter_starts) return host.start(fake, "silent", "c", {});
                    const PackedBytes state = host.state();
                    return std::string(state.begin(), state.end());
                });
                EXPECT_TRUE(eventually([&] { return logged_line(logged(), p.waiter_starts ? "O " : "S"); }));
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                const auto before = std::chrono::steady_clock::now();
                std::string second_result;
                if (p.second == Second::stop) {
                    host.stop();
                } else {
                    second_result = host.start(fake, "b", "c", {});
                }
                const bool woke = waiter.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
                EXPECT_TRUE(woke);
                if (!woke) {
                    for (const long pid : logged_processes(logged())) kill_process(pid);
                }
                const std::string result = waiter.get();
                EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
                EXPECT_EQ(result, p.waiter_starts ? "gone" : "");
                if (p.second == Second::stop) {
                    EXPECT_FALSE(host.alive());
                    EXPECT_EQ(child_pid(core(host)), -1);
                } else {
                    // The later start plays on with its own child.
                    EXPECT_EQ(second_result, "");
                    EXPECT_TRUE(host.alive());
                    EXPECT_TRUE(eventually([&] { return host.ready() == 2048; }));
                    host.stop();
                }
                for (const long pid : logged_processes(logged(), "pid ")) {
                    EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << pid;
                    kill_process(pid);
                }
                for (const long pid : logged_processes(logged(), "heir ")) kill_process(pid);
            }
}

TEST_F(FakeSession, AStopWhileAStartEndsTheOldChildLeavesNoChild) {
    // The old child ignores "Q": the start spends about 1 s ending it before it starts the new one.
    EnvVariable mode("TARSEL_FAKE_HOST", "linger");
    PluginHost host = make_host();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    const std::uint64_t before = core(host).generation.load();
    std::future<std::string> restart = std::async(std::launch::async, [&] { return host.start(fake, "b", "c", {}); });
    ASSERT_TRUE(eventually([&] { return core(host).generation.load() > before; }));
    host.stop();
    EXPECT_EQ(restart.get(), "gone");
    EXPECT_FALSE(host.alive());
    EXPECT_EQ(child_pid(core(host)), -1);
    for (const long pid : logged_processes(logged())) {
        EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << pid;
        kill_process(pid);
    }
    // The session starts again as ever.
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    EXPECT_TRUE(eventually([&] { return host.ready() == 2048; }));
}

TEST_F(FakeSession, ARequestTooLongForTheFramingFailsAlone) {
    PluginHost host = make_host();
    // A lower bound than the framing's 1 GiB, so that the test needs no such buffers.
    core(host).longest_request = 1000;
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    const long pid = child_pid(core(host));
    EXPECT_FALSE(ask_host(core(host), 'T', std::string(1001, 'x'), 5.0, 't'));
    EXPECT_TRUE(host.alive());
    // A saved state whose open request is too long: the session playing now plays on.
    EXPECT_EQ(host.start(fake, "b", "c", PackedBytes(800, 1)), "too large");
    EXPECT_TRUE(host.alive());
    EXPECT_EQ(child_pid(core(host)), pid);
    const PackedBytes state = host.state();
    EXPECT_EQ(std::string(state.begin(), state.end()).substr(0, 5), "state");
    EXPECT_TRUE(ask_host(core(host), 'T', std::string(900, 'x'), 5.0, 't'));
    EXPECT_TRUE(eventually([&] { return host.ready() == 2048; }));
    EXPECT_TRUE(host.alive());
}

TEST_F(FakeSession, EventsForAStoppedOrGoneSessionAreNotKept) {
    const auto queued = [&](const PluginHost& h) {
        std::lock_guard guard(core(h).queue_lock);
        return core(h).queue.size();
    };
    const auto play_a_while = [&](const PluginHost& h) {
        for (int i = 0; i < 1000; ++i) {
            const std::int64_t note = h.note_on(60 + i % 12, 0.5, 0.1 * i);
            h.note_off(note, 60 + i % 12, 0.1 * i + 0.05);
            h.pedal(i % 2 == 0, 0.1 * i);
        }
    };
    const struct {
        const char* name;
        std::function<void(PluginHost&)> leave;
    } cases[] = {
        {"never started", [](PluginHost&) {}},
        {"stopped", [](PluginHost& h) {
             ASSERT_EQ(h.start(fake, "b", "c", {}), "");
             h.stop();
         }},
        {"failed start", [](PluginHost& h) {
             EnvVariable mode("TARSEL_FAKE_HOST", "refuse");
             ASSERT_EQ(h.start(fake, "b", "c", {}), "no such instrument");
         }},
        {"gone", [this](PluginHost& h) {
             ASSERT_EQ(h.start(fake, "b", "c", {}), "");
             kill_process(child_pid(core(h)));
             // The feeder finds the pipe closed.
             ASSERT_TRUE(eventually([&] { return !h.alive(); }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginHost host = make_host();
        c.leave(host);
        play_a_while(host);
        EXPECT_EQ(queued(host), 0u);
        host.all_off();
        EXPECT_EQ(queued(host), 0u);
    }
    // A playing session keeps them.
    PluginHost host = make_host();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    play_a_while(host);
    EXPECT_GT(queued(host), 2000u);
}

namespace {

// Calls _mix with 512 frames every `period` (10.67 ms is a 48 kHz engine) until `until` holds
// or `limit` has passed, as the engine's audio thread does whether the ring holds frames or
// not; keeps the sound and the most block requests seen owed at once.
struct Played {
    std::vector<float> sound;
    std::size_t most_owed = 0;
};
Played play(PluginPlayback& playback, std::chrono::microseconds period, std::chrono::milliseconds limit,
            const std::function<bool()>& until = [] { return false; }) {
    Played played;
    PluginSession& core = *playback.session()->core;
    std::vector<float> block(2 * 512);
    const auto begin = std::chrono::steady_clock::now();
    auto next = begin;
    while (!until() && std::chrono::steady_clock::now() - begin < limit) {
        playback._mix(block.data(), 1.0f, 512);
        played.sound.insert(played.sound.end(), block.begin(), block.end());
        played.most_owed = std::max(played.most_owed, core.blocks_owed.load());
        next += period;
        std::this_thread::sleep_until(next);
    }
    return played;
}

constexpr auto real_time = std::chrono::microseconds(512 * 1'000'000 / 48000);

}  // namespace

TEST_F(FakeSession, AHostThatStopsReadingWhileTheStreamPlaysIsFoundOutAndNothingGrows) {
    // Answers six blocks, then reads nothing more (a plug-in stuck in a block), ignoring
    // SIGTERM; the stream is mixed faster than real time meanwhile.
    EnvVariable mode("TARSEL_FAKE_HOST", "hang stubborn");
    PluginHost host = make_host();
    core(host).block_wait = std::chrono::milliseconds(300);
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    const long pid = child_pid(core(host));
    PluginPlayback playback = host.stream()._instantiate_playback();
    const auto begin = std::chrono::steady_clock::now();
    const Played played =
        play(playback, std::chrono::microseconds(500), std::chrono::seconds(15), [&] { return !host.alive(); });
    EXPECT_FALSE(host.alive());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // Every block request stays owed (and so in the writer's queue or the pipe) until its
    // reply: at most the bound of them were ever posted unanswered.
    EXPECT_LE(played.most_owed, max_owed_blocks);
    EXPECT_GT(played.most_owed, 0u);

    // Gone: _mix gives silence and the event calls return, without waiting on the host.
    const auto after = std::chrono::steady_clock::now();
    std::vector<float> out(2 * 512, 1.0f);
    for (int i = 0; i < 100; ++i) playback._mix(out.data(), 1.0f, 512);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 2 * 512);
    const std::int64_t id = host.note_on(60, 1, 0);
    host.note_off(id, 60, 0);
    host.pedal(true, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - after, std::chrono::seconds(2));
    // stop ends the child: "Q" unread, SIGTERM ignored, then killed.
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(returns_within([&] { host.stop(); }, std::chrono::seconds(30), [&] { return pid; }));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    EXPECT_FALSE(process_exists(pid));
}

TEST_F(FakeSession, AHostThatStallsWhileTheStreamPlaysSoundsAgain) {
    // No reply for 400 ms after the first request while the stream plays in real time: the
    // ring runs dry and the requests follow it; then the host answers at once again.
    EnvVariable mode("TARSEL_FAKE_HOST", "lag");
    PluginHost host = make_host();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    PluginPlayback playback = host.stream()._instantiate_playback();
    const Played played = play(playback, real_time, std::chrono::milliseconds(1500));
    EXPECT_TRUE(host.alive());
    EXPECT_LE(played.most_owed, max_owed_blocks);
    // Sound again once the host answers: the stale replies are few and dropped, and each block
    // heard is one whole reply (left: the reply's number, right: the frame's index), later
    // blocks holding later replies.
    std::vector<std::size_t> heard;
    float last = 0.0f;
    for (std::size_t k = 0; 512 * (k + 1) * 2 <= played.sound.size(); ++k) {
        const float* b = played.sound.data() + 2 * 512 * k;
        if (b[0] == 0.0f) continue;
        heard.push_back(k);
        EXPECT_GT(b[0], last) << k;
        last = b[0];
        for (std::size_t i = 0; i < 512; ++i) {
            ASSERT_EQ(b[2 * i], b[0]) << k << " " << i;
            ASSERT_EQ(b[2 * i + 1], float(i)) << k << " " << i;
        }
    }
    ASSERT_FALSE(heard.empty());
    // The stall lasts 37.5 blocks of real time; with a generous margin for a busy machine.
    EXPECT_LT(heard.front(), 100u);
    EXPECT_GT(heard.size(), 20u);
}

TEST_F(FakeSession, AHostSlowerThanRealTimeBuildsNoBacklog) {
    // Every reply takes 40 ms, four times a block's 10.7 ms: most blocks come too late.
    EnvVariable mode("TARSEL_FAKE_HOST", "slow_b");
    PluginHost host = make_host();
    ASSERT_EQ(host.start(fake, "b", "c", {}), "");
    PluginPlayback playback = host.stream()._instantiate_playback();
    const Played played = play(playback, real_time, std::chrono::seconds(2));
    EXPECT_TRUE(host.alive());
    EXPECT_LE(played.most_owed, max_owed_blocks);
    // With the stream stopped, the few replies still owed come, and the look-ahead fills:
    // about twelve replies of 40 ms, not the seconds of a backlog.
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return host.ready() == 2048; }, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
}
