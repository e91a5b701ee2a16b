// Speed of the voice engine on TimGM6mb.sf2.
//   Offline: a 2-minute piece of 2000 notes rendered by SoundSet::mix (all workers) and by
//   FluidSynth's fast render (same notes as a MIDI file, same rate, float WAV); counter
//   "ratio" is FluidSynth's wall-clock time over ours (goal: at least 5), "cpu_ratio" its
//   processor time over ours (goal: at least 2.5). "ns_per_voice_frame" is the render's
//   processor time (all workers) over its voice-frames.
//   Live: SetPlayback::_mix of 512-frame blocks at 48 kHz with 160 voices sounding;
//   counter "core_share" is the block's time over its duration. Goal: under 0.10.
//   Lock: _mix back to back with 160 voices while another thread plays 10-note chords every
//   20 ms on an instrument whose regions have 1 s onsets; counters "wait_p99_us" and
//   "wait_max_us" are the times taken to get the state's lock as _mix would at the start of
//   each block. Goal: p99 under 50 us.
// With TARSEL_BENCH_SHORT=1 in the environment each benchmark runs once on a small case, to
// show that it still runs.
#include "sound/sound_set.h"

#include "sound/fixtures.h"
#include "sound/voices/voice_fixtures.h"
#include "voice_frames.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "cpu_time.h"

namespace tarsel {
namespace {

const char* const sf2_path = "/usr/share/sounds/sf2/TimGM6mb.sf2";

bool short_run() {
    static const bool value = [] {
        const char* s = std::getenv("TARSEL_BENCH_SHORT");
        return s && std::string_view(s) == "1";
    }();
    return value;
}

// 2000 notes over about 2 minutes (100 over 6 s for a short run).
std::vector<testing::MidiNote> piece() {
    const int count = short_run() ? 100 : 2000;
    std::vector<testing::MidiNote> notes;
    std::uint64_t x = 99;
    const auto next = [&] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(x >> 11) * 0x1p-53;
    };
    for (int i = 0; i < count; ++i) {
        const double start = i * 0.06 + 0.02 * next();
        notes.push_back({start, start + 0.1 + 0.9 * next(), 36 + static_cast<int>(60 * next()),
                         40 + static_cast<int>(80 * next())});
    }
    return notes;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_OfflineAgainstFluidSynth(benchmark::State& state) {
    testing::TempDir dir;
    const auto notes = piece();
    testing::write_midi(dir.path("piece.mid"), notes);
    SoundSet set;
    if (set.open(sf2_path, 0) != "") {
        state.SkipWithError("TimGM6mb.sf2 missing");
        return;
    }
    PackedFloat64 rows;
    for (const auto& n : notes) {
        rows.insert(rows.end(), {n.start, n.end, double(n.key), n.velocity / 127.0});
    }
    const std::string peer = "fluidsynth -ni -q -R 0 -C 0 -r 44100 -O float -T wav -F " +
                             dir.path("peer.wav") + " " + sf2_path + " " + dir.path("piece.mid") +
                             " > /dev/null 2>&1";
    const double length = short_run() ? 7.0 : 122.0;
    double ours = 0.0, theirs = 0.0, ours_cpu = 0.0, theirs_cpu = 0.0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        double c = bench::cpu_seconds(RUSAGE_SELF);
        if (!set.mix(rows, {}, 0.0, length, 44100, dir.path("ours.wav"))) {
            state.SkipWithError("mix failed");
            return;
        }
        ours += seconds_since(t);
        ours_cpu += bench::cpu_seconds(RUSAGE_SELF) - c;
        t = std::chrono::steady_clock::now();
        c = bench::cpu_seconds(RUSAGE_CHILDREN);
        if (std::system(peer.c_str()) != 0) {
            state.SkipWithError("fluidsynth failed");
            return;
        }
        theirs += seconds_since(t);
        theirs_cpu += bench::cpu_seconds(RUSAGE_CHILDREN) - c;
    }
    state.counters["mix_s"] = ours / static_cast<double>(state.iterations());
    state.counters["fluidsynth_s"] = theirs / static_cast<double>(state.iterations());
    state.counters["ratio"] = theirs / ours;
    // Processor time, which a loaded machine does not distort: the wall-clock ratio on an
    // idle machine approaches cpu_ratio x workers.
    state.counters["mix_cpu_s"] = ours_cpu / static_cast<double>(state.iterations());
    state.counters["fluidsynth_cpu_s"] = theirs_cpu / static_cast<double>(state.iterations());
    state.counters["cpu_ratio"] = theirs_cpu / ours_cpu;
    std::shared_ptr<const SoundInstrument> inst;
    {
        StateLock s(*set.state());
        inst = s->instrument;
    }
    const double voice_frames = static_cast<double>(testing::voice_frames(*inst, rows, length, 44100));
    state.counters["voice_frames"] = voice_frames;
    state.counters["ns_per_voice_frame"] =
        ours_cpu / static_cast<double>(state.iterations()) * 1e9 / voice_frames;
}

// preset: index into the file's preset list (0 piano, 19 church organ, which sustains).
void BM_LiveBlock(benchmark::State& state) {
    SoundSet set;
    if (set.open(sf2_path, state.range(0)) != "") {
        state.SkipWithError("TimGM6mb.sf2 missing");
        return;
    }
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    std::vector<float> buffer(2 * 512);
    const auto fill = [&] {
        for (int i = 0; set.state()->voices.size() < voice_limit; ++i) {
            set.note_on(30 + i % 70, 0.8, 0.0, i);
        }
    };
    fill();
    std::int64_t blocks = 0;
    for (auto _ : state) {
        playback._mix(buffer.data(), 1.0f, 512);
        benchmark::DoNotOptimize(buffer.data());
        if (++blocks % 64 == 0) {
            state.PauseTiming();
            fill();
            state.ResumeTiming();
        }
    }
    state.counters["core_share"] = benchmark::Counter(
        512.0 / 48000.0 * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Two looped layers on every key, each starting 1 s into its sample.
std::shared_ptr<SoundInstrument> long_onsets() {
    std::vector<SoundSample> samples;
    for (int s = 0; s < 2; ++s) {
        std::vector<std::int16_t> data(3 * 48000);
        for (std::size_t j = 0; j < data.size(); ++j) {
            data[j] = static_cast<std::int16_t>(8000 * std::sin(0.02 * (s + 1) * static_cast<double>(j)));
        }
        samples.push_back(SoundSample{data, 1, data.size(), 48000.0f});
    }
    std::vector<SoundRegion> regions(2, testing::whole_region(0, 3 * 48000));
    regions[1].sample = 1;
    for (SoundRegion& r : regions) {
        r.onset = 48000;
        r.loop_start = 60000, r.loop_end = 120000, r.loop_mode = loop_continuous;
        r.ampeg_release = 0.5f;
    }
    return testing::make_instrument(samples, regions);
}

void BM_MixWaitsDuringChords(benchmark::State& state) {
    SoundSet set;
    {
        StateLock s(*set.state());
        s->instrument = long_onsets();
    }
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    for (int i = 0; set.state()->voices.size() < voice_limit; ++i) {
        set.note_on(30 + i % 70, 0.8, 0.0, i);
    }
    std::vector<double> waits;
    std::vector<float> buffer(2 * 512);
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread chords([&] {
            std::vector<std::int64_t> held;
            auto next = std::chrono::steady_clock::now();
            for (int c = 0, chords = short_run() ? 5 : 100; c < chords; ++c) {
                for (std::int64_t id : held) {
                    set.note_off(id, 0.0);
                }
                held.clear();
                for (int n = 0; n < 10; ++n) {
                    held.push_back(set.note_on(40 + (c * 7 + n * 3) % 50, 0.7, 0.0, c * 10 + n));
                }
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
            done = true;
        });
        while (!done) {
            const auto t = std::chrono::steady_clock::now();
            { std::lock_guard<std::mutex> lock(set.state()->mutex); }
            waits.push_back(std::chrono::duration<double, std::micro>(
                                std::chrono::steady_clock::now() - t).count());
            playback._mix(buffer.data(), 1.0f, 512);
            benchmark::DoNotOptimize(buffer.data());
        }
        chords.join();
    }
    std::sort(waits.begin(), waits.end());
    state.counters["blocks"] = static_cast<double>(waits.size());
    state.counters["wait_p99_us"] = waits[waits.size() * 99 / 100];
    state.counters["wait_max_us"] = waits.back();
}

}  // namespace
}  // namespace tarsel

int main(int argc, char** argv) {
    using namespace tarsel;
    const bool brief = short_run();
    benchmark::RegisterBenchmark("BM_OfflineAgainstFluidSynth", BM_OfflineAgainstFluidSynth)
        ->Iterations(brief ? 1 : 3)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    auto* live = benchmark::RegisterBenchmark("BM_LiveBlock", BM_LiveBlock)
                     ->Arg(0)
                     ->Arg(19)
                     ->Unit(benchmark::kMicrosecond);
    if (brief) {
        live->Iterations(64);
    }
    benchmark::RegisterBenchmark("BM_MixWaitsDuringChords", BM_MixWaitsDuringChords)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
