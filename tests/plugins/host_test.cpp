// The bridge end to end: the real host program with the project's test instrument, which
// marks every note event at its sample offset (test_instrument.h), and Debian's zam-plugins
// bundles (effects only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_fixture.h"
#include "plugins/live.h"
#include "plugins/plugin_host.h"
#include "test_instrument.h"

using namespace tarsel;
using namespace tarsel::plugins;
using namespace tarsel::plugins::testing;
namespace ti = tarsel::test_instrument;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

const std::string program = TARSEL_PLUGIN_HOST_PROGRAM;
const std::string bundle = TARSEL_TEST_INSTRUMENT_BUNDLE;
const std::string instrument = ti::kind_hex(ti::kInstrument);

// Calls _mix with 512 frames at the pace of a 48 kHz engine, as the engine's audio thread
// does, keeping everything it gets: frame i of `sound` is timeline frame i when the session's
// position was 0 at the start. On a loaded machine a late wake-up does not make it race ahead,
// and it gives a late feeder up to 200 ms before mixing, so that the placement checks see no
// underrun (those are the benchmark's matter).
class AudioThread {
public:
    explicit AudioThread(PluginPlayback playback) : playback_(std::move(playback)) {
        sound_.reserve(2 * 48000 * 4);
        thread_ = std::thread([this] {
            PluginSession& core = *playback_.session()->core;
            std::vector<float> block(2 * 512);
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                eventually([&] { return stop_ || core.dead || ready_frames(core) >= 512; },
                           std::chrono::milliseconds(200));
                playback_._mix(block.data(), 1.0f, 512);
                {
                    std::lock_guard guard(lock_);
                    sound_.insert(sound_.end(), block.begin(), block.end());
                }
                next += std::chrono::microseconds(512 * 1'000'000 / 48000);
                if (std::chrono::steady_clock::now() > next) next = std::chrono::steady_clock::now();
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~AudioThread() { finish(); }
    // Stops the thread once `frames` frames have been mixed; gives them.
    std::vector<float> run_for(std::size_t frames) {
        eventually([&] { return mixed() >= frames; }, std::chrono::seconds(20));
        finish();
        return sound_;
    }
    std::size_t mixed() {
        std::lock_guard guard(lock_);
        return sound_.size() / 2;
    }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    PluginPlayback playback_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<float> sound_;
};

// Frames (index, left, right) that are not silent.
struct Mark {
    std::size_t frame;
    float left, right;
    friend bool operator==(const Mark&, const Mark&) = default;
};
std::vector<Mark> marks(const std::vector<float>& sound, std::size_t from = 0) {
    std::vector<Mark> out;
    for (std::size_t i = from; 2 * i + 1 < sound.size(); ++i)
        if (sound[2 * i] != 0.0f || sound[2 * i + 1] != 0.0f) out.push_back({i, sound[2 * i], sound[2 * i + 1]});
    return out;
}

class RealHost : public ::testing::Test {
protected:
    PluginHost make_host() { return PluginHost(printed.sink(), [] { return 48000.0; }); }
    Printed printed;
    TempDir dir;
};

TEST_F(RealHost, NotesAndPedalLandOnTheirFramesThroughMix) {
    PluginHost host = make_host();
    ASSERT_EQ(host.start(program, bundle, instrument, {}), "");
    EXPECT_TRUE(host.alive());
    EXPECT_TRUE(host.takes_pedal());
    // Nothing plays yet: the ring holds timeline frames 0..2047.
    ASSERT_TRUE(eventually([&] { return host.ready() == 2048; }));
    const std::int64_t late = host.note_on(64, 1.0, 0.0);
    const std::int64_t id = host.note_on(60, 0.5, 0.1);
    host.note_off(id, 60, 0.2);
    host.pedal(true, 0.15);
    EXPECT_EQ(late, 1);
    EXPECT_EQ(id, 2);

    AudioThread audio(host.stream()._instantiate_playback());
    const std::vector<float> sound = audio.run_for(12000);
    // The late note at the first block not yet rendered; the others on their exact frames; the
    // pedal at the start of its block (parameter points sit at a block's first frame).
    const std::vector<Mark> want = {{2048, ti::note_mark(64), 1.0f},
                                    {4800, ti::note_mark(60), 0.5f},
                                    {7168, 0.0f, 3.0f},
                                    {9600, -ti::note_mark(60), 0.0f}};
    EXPECT_EQ(marks(sound), want);
    host.stop();
    EXPECT_FALSE(host.alive());
}

TEST_F(RealHost, AllOffReleasesEverythingAtThePlayPosition) {
    PluginHost host = make_host();
    ASSERT_EQ(host.start(program, bundle, instrument, {}), "");
    ASSERT_TRUE(eventually([&] { return host.ready() == 2048; }));
    host.note_on(60, 1, 0.1);
    host.note_on(62, 1, 0.15);
    host.all_off();
    AudioThread audio(host.stream()._instantiate_playback());
    const std::vector<float> sound = audio.run_for(9000);
    const std::vector<Mark> got = marks(sound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, 2048u);
    float all_keys = 0;
    for (int k = 0; k < 128; ++k) all_keys -= ti::note_mark(k);
    EXPECT_FLOAT_EQ(got[0].left, all_keys);
    EXPECT_EQ(got[0].right, 2.0f);  // pedal up
}

TEST_F(RealHost, StateSurvivesARestartOfTheHost) {
    EnvVariable log("TARSEL_TEST_INSTRUMENT_LOG", dir.path("calls.log"));
    PluginHost host = make_host();
    ASSERT_EQ(host.start(program, bundle, instrument, {}), "");
    const PackedBytes saved = host.state();
    ASSERT_GE(saved.size(), 16u + 12u);
    EXPECT_EQ(std::string(saved.begin() + 8, saved.begin() + 12), "TTIS");
    host.stop();
    EXPECT_TRUE(host.state().empty());
    ASSERT_EQ(host.start(program, bundle, instrument, saved), "");
    EXPECT_THAT(read_all(dir.path("calls.log")), HasSubstr("component setState ok"));
    EXPECT_EQ(host.state(), saved);
}

TEST_F(RealHost, CrashedHostGivesSilenceAndANewStartPlays) {
    PluginHost host = make_host();
    ASSERT_EQ(host.start(program, bundle, instrument, {}), "");
    AudioThread audio(host.stream()._instantiate_playback());
    kill_process(child_pid(*host.session()->core));
    EXPECT_TRUE(eventually([&] { return !host.alive(); }));
    EXPECT_TRUE(eventually([&] { return host.ready() == 0; }));
    host.note_on(60, 1, 0.0);  // nobody renders it
    const std::size_t from = audio.mixed() + 512;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    audio.finish();
    EXPECT_TRUE(marks(audio.run_for(0), from).empty());

    ASSERT_EQ(host.start(program, bundle, instrument, {}), "");
    EXPECT_TRUE(host.alive());
    host.note_on(67, 1, host.lead());
    AudioThread again(host.stream()._instantiate_playback());
    const std::vector<float> sound = again.run_for(2 * 2560 + 512);
    const std::vector<Mark> got = marks(sound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].left, ti::note_mark(67));
}

TEST_F(RealHost, MissingHelperLeavesNoChild) {
    PluginHost host = make_host();
    EXPECT_EQ(host.start(dir.path("tarsel-plugin-host"), bundle, instrument, {}), "helper");
    EXPECT_FALSE(host.alive());
    EXPECT_EQ(child_pid(*host.session()->core), -1);
}

TEST_F(RealHost, UnknownClassGivesTheHostsReason) {
    PluginHost host = make_host();
    EXPECT_EQ(host.start(program, bundle, std::string(32, '0'), {}), "cannot make the instrument");
    EXPECT_FALSE(host.alive());
}

TEST_F(RealHost, ScanFindsTheTestInstrumentAndNoZamEffects) {
    std::vector<std::string> bundles = {bundle};
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/vst3"))
        if (entry.path().filename().string().starts_with("Zam")) bundles.push_back(entry.path().string());
    ASSERT_GT(bundles.size(), 3u);
    const std::vector<ScanEntry> found = PluginHost::scan(program, bundles, 20);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (ScanEntry{bundle, instrument, "Tarsel Test Instrument", "Quenvale Test", "Instrument|Synth"}));
    EXPECT_TRUE(PluginHost::scan(program, {bundles[1], bundles[2]}, 20).empty());
}

std::string read_file(const std::string& path) { return read_all(path); }

TEST_F(RealHost, RenderWritesTheMarkedWav) {
    PluginHost host = make_host();
    const std::string wav = dir.path("take.wav");
    // Rows: start, key-up, sounding end, key, velocity. The instrument maps the pedal, so a
    // note ends at its key-up time.
    const PackedFloat64 notes = {0.5, 1.0, 1.4, 60, 0.75, 1.25, 1.5, 2.0, 62, 0.25};
    ASSERT_TRUE(host.render(program, bundle, instrument, {}, notes, {0.75, 1.75}, 0.25, 2.0, 48000, wav));
    EXPECT_FALSE(std::filesystem::exists(wav + ".job.json"));
    EXPECT_GT(host.rendered(), 0);
    EXPECT_LE(host.rendered(), 96000);

    const std::string bytes = read_file(wav);
    ASSERT_EQ(bytes.size(), 44u + 8u * 96000u);
    auto u32 = [&](int at) { std::uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
    auto u16 = [&](int at) { std::uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u16(20), 3);
    EXPECT_EQ(u16(22), 2);
    EXPECT_EQ(u32(24), 48000u);
    EXPECT_EQ(u32(40), 8u * 96000u);
    std::vector<float> sound((bytes.size() - 44) / 4);
    std::memcpy(sound.data(), bytes.data() + 44, sound.size() * 4);
    const std::vector<Mark> got = marks(sound);
    // Frames counted from "from" (0.25 s); the pedal marks sit at the start of 1024-frame blocks.
    ASSERT_EQ(got.size(), 6u);
    const std::vector<Mark> want = {{12000, ti::note_mark(60), 0.75f}, {35840 - 12000, 0.0f, 3.0f},
                                    {36000, -ti::note_mark(60), 0.0f}, {48000, ti::note_mark(62), 0.25f},
                                    {60000, -ti::note_mark(62), 0.0f}, {83968 - 12000, 0.0f, 2.0f}};
    EXPECT_EQ(got, want);
}

TEST_F(RealHost, StopRenderEndsTheChild) {
    PluginHost host = make_host();
    const std::string wav = dir.path("long.wav");
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&] {
        eventually([&] { return host.rendered() > 0; }, std::chrono::seconds(20));
        stopped = std::chrono::steady_clock::now();
        host.stop_render();
    });
    EXPECT_FALSE(host.render(program, bundle, instrument, {}, {1, 2, 2, 60, 1}, {}, 0, 300, 48000, wav));
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    // Still rendering when stopped, and the child ended soon after: terminated, or killed
    // after 2 s.
    EXPECT_GT(returned, stopped);
    EXPECT_LT(returned - stopped, std::chrono::seconds(10));
    EXPECT_FALSE(std::filesystem::exists(wav + ".job.json"));
    EXPECT_FALSE(std::filesystem::exists(wav));  // the host never got to write it
}

}  // namespace

namespace {

// The note events in the test instrument's call log, as "on <id>" / "off <id>" in log order.
std::vector<std::string> logged_note_events(const std::string& path) {
    std::vector<std::string> events;
    for (const std::string& line : read_lines(path)) {
        const auto at = line.find("event ");
        if (at == std::string::npos) continue;
        const bool on = line.compare(at, 9, "event on ") == 0;
        events.push_back(std::string(on ? "on " : "off ") + line.substr(line.rfind("id=") + 3));
    }
    return events;
}

}  // namespace

TEST_F(RealHost, AnAudioThreadThatFallsBehindGetsEveryEventToThePlugInOnce) {
    const std::string calls = dir.path("calls.log");
    EnvVariable log("TARSEL_TEST_INSTRUMENT_LOG", calls);
    PluginHost host = make_host();
    ASSERT_EQ(host.start(program, bundle, instrument, {}), "");
    ASSERT_TRUE(eventually([&] { return host.ready() == 2048; }));
    // Twenty notes, an event every 50 ms.
    std::vector<std::string> ons, offs;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t id = host.note_on(60 + i, 1.0, 0.1 + 0.1 * i);
        host.note_off(id, 60 + i, 0.15 + 0.1 * i);
        ons.push_back("on " + std::to_string(id));
        offs.push_back("off " + std::to_string(id));
    }
    // The audio thread wakes every 60 ms and catches up with the frames gone by, more than the
    // ring holds, then mixes ahead a block every 0.2 ms: the ring runs dry while blocks are in
    // flight, and those come too late, with the events that fell due meanwhile.
    PluginPlayback playback = host.stream()._instantiate_playback();
    std::vector<float> block(2 * 2880);
    std::int64_t short_mixes = 0;
    const auto mix = [&](std::int32_t frames) {
        short_mixes += host.ready() < frames;
        playback._mix(block.data(), 1.0f, frames);
    };
    while (playback.session()->core->position.load() < 48000 * 26 / 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        mix(2880);
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            mix(512);
        }
    }
    EXPECT_GT(short_mixes, 0);
    // Every event has been sent by now (the last was due at 2.05 s) and applied by the host.
    // A note on and note off that come late in one block go release first, so each kind is
    // checked in its own order.
    host.stop();
    std::vector<std::string> got_ons, got_offs;
    for (const std::string& e : logged_note_events(calls)) (e.starts_with("on ") ? got_ons : got_offs).push_back(e);
    EXPECT_EQ(got_ons, ons);
    EXPECT_EQ(got_offs, offs);
}

TEST_F(RealHost, PedalChangesReachThePlugInInTheOrderMade) {
    const std::string calls = dir.path("calls.log");
    EnvVariable log("TARSEL_TEST_INSTRUMENT_LOG", calls);
    PluginHost host = make_host();
    ASSERT_EQ(host.start(program, bundle, instrument, {}), "");
    ASSERT_TRUE(eventually([&] { return host.ready() == 2048; }));
    AudioThread audio(host.stream()._instantiate_playback());
    // Three frames of a script, all without delay (late against the look-ahead, so each frame's
    // changes share one offset): down and up; down; up, down, up (a pedal bouncing on release).
    const std::vector<std::vector<bool>> frames = {{true, false}, {true}, {false, true, false}};
    std::vector<std::string> made;
    for (const auto& frame : frames) {
        for (const bool down : frame) {
            host.pedal(down, 0.0);
            made.push_back(down ? "1" : "0");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    audio.run_for(audio.mixed() + 3 * 2560);
    host.stop();
    // The host applies a block's pedal changes in order, each a point of the pedal parameter.
    std::vector<std::string> got;
    const std::string pedal = "param id=" + std::to_string(ti::kPedalParam) + " ";
    for (const std::string& line : read_lines(calls))
        if (const auto at = line.find(pedal); at != std::string::npos) got.push_back(line.substr(line.rfind("value=") + 6));
    EXPECT_EQ(got, made);
}

TEST_F(RealHost, AStoppedHostIsFoundOutAndStopEndsIt) {
#if defined(_WIN32)
    GTEST_SKIP() << "stops the host program with SIGSTOP";
#else
    PluginHost host = make_host();
    PluginSession& core = *host.session()->core;
    core.block_wait = std::chrono::milliseconds(300);
    ASSERT_EQ(host.start(program, bundle, instrument, {}), "");
    const long pid = child_pid(core);
    AudioThread audio(host.stream()._instantiate_playback());
    ASSERT_TRUE(eventually([&] { return audio.mixed() >= 4096; }));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    // The host reads and answers nothing more: gone within the block wait.
    EXPECT_TRUE(eventually([&] { return !host.alive(); }, std::chrono::seconds(10)));
    EXPECT_LE(core.blocks_owed.load(), max_owed_blocks);
    audio.finish();
    const auto before = std::chrono::steady_clock::now();
    host.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(process_exists(pid));
    if (process_exists(pid)) kill_process(pid);
#endif
}
