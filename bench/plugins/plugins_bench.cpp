// The bridge's speed with the real host program and the test instrument.
//
// BM_LivePlaying: an engine audio thread calls _mix with 512 frames at the pace of 48 kHz
// while the main thread plays a note every 50 ms (delay 0, released 30 ms later), for
// TARSEL_BENCH_LIVE_SECONDS seconds (600 unless set; 5 with TARSEL_BENCH_SHORT=1). Counters: underruns (mixes that found
// fewer than 512 frames in the ring), min_fill (fewest frames in the ring before a mix),
// late_mixes (the audio thread itself woke more than a block late), lost (notes never heard),
// merged (marks that carry several notes: notes that came late land together at a block's start),
// bridge_cpu_share (CPU time of the bridge's own threads, feeder and pipe readers, over
// the wall time), host_cpu_share (the host program), p99_ms and max_ms from note_on to the
// _mix that gives the note's first sample (wall clock), p99_timeline_ms (the same in frames of
// the session's timeline), and the goal lead() + one block in ms.
// The machine is watched meanwhile by a sleeper pinned to each processor, real-time where the
// system allows it, waking every 5 ms (its CPU is not counted as the bridge's): cpu_stalls
// counts its wake-ups 20 ms or more late (a processor that ran nothing of this machine's for
// that long: a real-time thread is not kept waiting by ordinary ones), longest_stall_ms the
// worst; underruns_in_stalls counts the underruns that came while a processor was stalled or
// within a lead after, and stall_cover the share of the run's time those windows cover (what
// chance alone would put inside them).
//
// BM_Render*, BM_Video*: 60 s with 2,000 notes through PluginHost::render ("video" with a job
// file) against the host program's own "render" command of the same notes, and against the
// same "video" job run directly.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "os/process.h"
#include "plugins/plugin_host.h"
#include "test_instrument.h"

using namespace tarsel;
using namespace tarsel::plugins;
namespace ti = tarsel::test_instrument;

namespace {

const std::string program = TARSEL_PLUGIN_HOST_PROGRAM;
const std::string bundle = TARSEL_TEST_INSTRUMENT_BUNDLE;
using Clock = std::chrono::steady_clock;

// 1024 times note n's velocity: odd, so that two notes on one frame show as an even sum.
int units_of(std::size_t n) { return int(2 * (n % 500) + 1); }

// utime + stime of a process from /proc, in seconds.
double process_cpu(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Sleepers pinned one to each processor this process may use, recording every wake-up that
// came 20 ms or more after its time as a stall [time due, time woken].
class StallWatch {
public:
    StallWatch() {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        sched_getaffinity(0, sizeof mine, &mine);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &mine)) threads_.emplace_back([this, cpu] { watch(cpu); });
    }
    ~StallWatch() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    // After stop().
    const std::vector<std::pair<Clock::time_point, Clock::time_point>>& stalls() const { return stalls_; }
    double cpu_seconds() const { return cpu_seconds_; }

private:
    void watch(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        sched_param p{};
        p.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);  // refused without the right: then ordinary
        auto due = Clock::now();
        while (!stop_) {
            due += std::chrono::milliseconds(5);
            std::this_thread::sleep_until(due);
            const auto woke = Clock::now();
            if (woke - due >= std::chrono::milliseconds(20)) {
                std::lock_guard guard(lock_);
                stalls_.push_back({due, woke});
            }
            if (woke - due > std::chrono::milliseconds(1)) due = woke;
        }
        const double used = bench::cpu_seconds(RUSAGE_THREAD);
        std::lock_guard guard(lock_);
        cpu_seconds_ += used;
    }
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> stalls_;
    double cpu_seconds_ = 0;
    std::vector<std::thread> threads_;
};

void BM_LivePlaying(benchmark::State& state) {
    const char* env = std::getenv("TARSEL_BENCH_LIVE_SECONDS");
    const char* short_run = std::getenv("TARSEL_BENCH_SHORT");
    const double seconds = env ? std::atof(env) : short_run && std::string(short_run) == "1" ? 5.0 : 600.0;
    for (auto _ : state) {
        PluginHost host(nullptr, [] { return 48000.0; });
        if (host.start(program, bundle, ti::kind_hex(ti::kInstrument), {}) != "") {
            state.SkipWithError("the host program did not start");
            return;
        }
        const long pid = child_pid(*host.session()->core);
        while (host.ready() < 2048) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PluginPlayback playback = host.stream()._instantiate_playback();

        std::atomic<bool> stop{false};
        std::mutex lock;
        // The _mix call that gave each mark of a note on. Note n's velocity is (2 (n mod 500) + 1)
        // / 1024, and the instrument adds the velocities of the notes on at a frame on the right
        // channel: `units` is that sum times 1024, odd for one note and even for two.
        struct Heard {
            int units;
            Clock::time_point when;
            std::uint64_t frame;  // timeline frame of the mark
        };
        std::vector<Heard> heard;
        PluginSession& core = *host.session()->core;
        heard.reserve(100000);
        std::int64_t underruns = 0, min_fill = 1 << 30, late_mixes = 0;
        std::vector<Clock::time_point> underrun_times;
        underrun_times.reserve(100000);
        double audio_cpu = 0;
        StallWatch watch;
        std::thread audio([&] {
            std::vector<float> block(1024);
            auto next = Clock::now();
            while (!stop) {
                const std::int64_t fill = host.ready();
                min_fill = std::min(min_fill, fill);
                const auto now = Clock::now();
                if (fill < 512) {
                    ++underruns;
                    if (underrun_times.size() < underrun_times.capacity()) underrun_times.push_back(now);
                }
                const std::uint64_t at = core.position.load();
                playback._mix(block.data(), 1.0f, 512);
                for (int i = 0; i < 512; ++i)
                    if (block[2 * i + 1] > 0.0f) {
                        std::lock_guard guard(lock);
                        heard.push_back({int(std::lround(block[2 * i + 1] * 1024.0f)), now, at + std::uint64_t(i)});
                    }
                // A device clock does not wait: a thread woken more than a block late mixes
                // its next block at once, then keeps the pace from there.
                next += std::chrono::microseconds(10667);
                if (Clock::now() > next + std::chrono::microseconds(10667)) {
                    ++late_mixes;
                    next = Clock::now();
                }
                std::this_thread::sleep_until(next);
            }
            audio_cpu = bench::cpu_seconds(RUSAGE_THREAD);
        });

        const double main_before = bench::cpu_seconds(RUSAGE_THREAD);
        const double process_before = bench::cpu_seconds(RUSAGE_SELF);
        const double host_before = process_cpu(pid);
        std::vector<Clock::time_point> played;
        std::vector<std::uint64_t> played_at;  // the play position when note_on was called
        const auto begin = Clock::now();
        auto next = begin;
        for (int n = 0; Clock::now() - begin < std::chrono::duration<double>(seconds); ++n) {
            played.push_back(Clock::now());
            played_at.push_back(core.position.load());
            const std::int64_t id = host.note_on(36 + n % 48, units_of(std::size_t(n)) / 1024.0, 0.0);
            host.note_off(id, 36 + n % 48, 0.03);
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
        audio.join();
        watch.stop();
        const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
        const double host_cpu = process_cpu(pid) - host_before;
        const double main_cpu = bench::cpu_seconds(RUSAGE_THREAD) - main_before;
        const double bridge_cpu =
            bench::cpu_seconds(RUSAGE_SELF) - process_before - main_cpu - audio_cpu - watch.cpu_seconds();
        host.stop();

        // Notes sound in the order played: each mark is the next run of notes whose velocities
        // add up to it, after skipping notes that were never heard (their block was dropped).
        std::vector<double> latency, timeline;
        std::size_t lost = 0, merged = 0, next_note = 0;
        for (const auto& [units, when, frame] : heard) {
            for (std::size_t first = next_note; first < played.size() && first < next_note + 64; ++first) {
                std::size_t end = first;
                int sum = 0;
                while (end < played.size() && played[end] <= when && sum < units) sum += units_of(end++);
                if (sum != units || end == first) continue;
                lost += first - next_note;
                merged += end - first > 1;
                for (std::size_t n = first; n < end; ++n) {
                    latency.push_back(std::chrono::duration<double, std::milli>(when - played[n]).count());
                    timeline.push_back(1000.0 * double(frame - played_at[n]) / 48000.0);
                }
                next_note = end;
                break;
            }
        }
        lost += played.size() - next_note;
        std::sort(latency.begin(), latency.end());
        std::sort(timeline.begin(), timeline.end());
        state.counters["notes"] = double(played.size());
        state.counters["heard"] = double(heard.size());
        state.counters["lost"] = double(lost);
        state.counters["merged"] = double(merged);
        state.counters["late_mixes"] = double(late_mixes);
        state.counters["underruns"] = double(underruns);
        state.counters["min_fill"] = double(min_fill);
        state.counters["bridge_cpu_share"] = bridge_cpu / wall;
        state.counters["host_cpu_share"] = host_cpu / wall;
        state.counters["p99_ms"] = latency.empty() ? -1 : latency[latency.size() * 99 / 100];
        state.counters["max_ms"] = latency.empty() ? -1 : latency.back();
        // The same on the session's timeline (frames from the play position at note_on to the
        // note's frame), free of the audio thread's wake-up jitter.
        state.counters["p99_timeline_ms"] = timeline.empty() ? -1 : timeline[timeline.size() * 99 / 100];
        state.counters["goal_ms"] = 1000.0 * (host.lead() + 512.0 / 48000.0);

        // Underruns against the stalls: window i is [stall start, stall end + lead].
        const auto lead = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(host.lead()));
        std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
        Clock::duration longest{};
        for (const auto& [from, to] : watch.stalls()) {
            windows.push_back({from, to + lead});
            longest = std::max(longest, to - from);
        }
        std::sort(windows.begin(), windows.end());
        std::int64_t in_stalls = 0;
        for (const auto t : underrun_times)
            in_stalls += std::any_of(windows.begin(), windows.end(), [t](const auto& w) { return w.first <= t && t <= w.second; });
        Clock::duration covered{};
        Clock::time_point reach{};
        for (const auto& [from, to] : windows) {
            const auto start = std::max(from, reach);
            if (to > start) covered += to - start;
            reach = std::max(reach, to);
        }
        state.counters["cpu_stalls"] = double(watch.stalls().size());
        state.counters["longest_stall_ms"] = std::chrono::duration<double, std::milli>(longest).count();
        state.counters["underruns_in_stalls"] = double(in_stalls);
        state.counters["stall_cover"] = std::chrono::duration<double>(covered).count() / wall;
    }
}
BENCHMARK(BM_LivePlaying)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 2,000 notes over 60 s: start, key-up, sounding end, key, velocity.
std::vector<double> performance() {
    std::vector<double> notes;
    for (int i = 0; i < 2000; ++i) {
        const double start = i * 0.029;
        notes.insert(notes.end(), {start, start + 0.2, start + 0.3, double(40 + i % 50), 0.6});
    }
    return notes;
}

const std::string work_dir = [] {
    char name[] = "/tmp/tarsel_bridge_bench_XXXXXX";
    return std::string(::mkdtemp(name));
}();

void BM_RenderThroughBridge(benchmark::State& state) {
    PluginHost host(nullptr, [] { return 48000.0; });
    const std::vector<double> notes = performance();
    for (auto _ : state)
        if (!host.render(program, bundle, ti::kind_hex(ti::kInstrument), {}, notes, {}, 0, 60, 48000,
                         work_dir + "/bridge.wav"))
            state.SkipWithError("render failed");
}
BENCHMARK(BM_RenderThroughBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_RenderByTheHostProgram(benchmark::State& state) {
    const std::vector<double> notes = performance();
    std::ostringstream json;
    json << "[";
    for (std::size_t i = 0; i < notes.size(); i += 5)
        json << (i ? "," : "") << "[" << notes[i] << "," << notes[i + 2] << "," << notes[i + 3] << "," << notes[i + 4] << "]";
    json << "]";
    const std::string path = work_dir + "/notes.json";
    std::ofstream(path) << json.str();
    for (auto _ : state) {
        const os::RunResult r = os::run_collect(program, {"render", bundle, ti::kind_hex(ti::kInstrument), path,
                                                          work_dir + "/host.wav", "48000"});
        if (r.status != 0) state.SkipWithError("render failed");
    }
}
BENCHMARK(BM_RenderByTheHostProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same job as BM_RenderThroughBridge, run by hand: what the bridge adds is the difference.
void BM_VideoByTheHostProgram(benchmark::State& state) {
    const std::string job = work_dir + "/video.job.json";
    std::ofstream(job) << job_text(ti::kind_hex(ti::kInstrument), {}, performance(), {}, 0, 60, 48000);
    for (auto _ : state) {
        const os::RunResult r = os::run_collect(program, {"video", bundle, job, work_dir + "/video.wav"});
        if (r.status != 0) state.SkipWithError("render failed");
    }
}
BENCHMARK(BM_VideoByTheHostProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
