// Speed of the voice engine on TimGM6mb.sf2.
//   Offline: a 2-minute piece of 2000 notes rendered by SoundSet::mix (all workers) and by
//   FluidSynth's fast render (same notes as a MIDI file, same rate, float WAV); counter
//   "ratio" is FluidSynth's time over ours. Goal: at least 3.
//   Live: SetPlayback::_mix of 512-frame blocks at 48 kHz with 160 voices sounding;
//   counter "core_share" is the block's time over its duration. Goal: under 0.10.
#include "sound/sound_set.h"

#include "sound/fixtures.h"
#include "sound/voices/voice_fixtures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include <sys/resource.h>

namespace tarsel {
namespace {

const char* const sf2_path = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::vector<testing::MidiNote> piece() {
    std::vector<testing::MidiNote> notes;
    std::uint64_t x = 99;
    const auto next = [&] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(x >> 11) * 0x1p-53;
    };
    for (int i = 0; i < 2000; ++i) {
        const double start = i * 0.06 + 0.02 * next();
        notes.push_back({start, start + 0.1 + 0.9 * next(), 36 + static_cast<int>(60 * next()),
                         40 + static_cast<int>(80 * next())});
    }
    return notes;
}

// CPU seconds of this process (all threads) and of its waited-for children.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_OfflineAgainstFluidSynth(benchmark::State& state) {
    testing::TempDir dir;
    const auto notes = piece();
    testing::write_midi(dir / "piece.mid", notes);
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
                             (dir / "peer.wav") + " " + sf2_path + " " + (dir / "piece.mid") +
                             " > /dev/null 2>&1";
    double ours = 0.0, theirs = 0.0, ours_cpu = 0.0, theirs_cpu = 0.0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        double c = cpu_seconds(RUSAGE_SELF);
        if (!set.mix(rows, {}, 0.0, 122.0, 44100, dir / "ours.wav")) {
            state.SkipWithError("mix failed");
            return;
        }
        ours += seconds_since(t);
        ours_cpu += cpu_seconds(RUSAGE_SELF) - c;
        t = std::chrono::steady_clock::now();
        c = cpu_seconds(RUSAGE_CHILDREN);
        if (std::system(peer.c_str()) != 0) {
            state.SkipWithError("fluidsynth failed");
            return;
        }
        theirs += seconds_since(t);
        theirs_cpu += cpu_seconds(RUSAGE_CHILDREN) - c;
    }
    state.counters["mix_s"] = ours / static_cast<double>(state.iterations());
    state.counters["fluidsynth_s"] = theirs / static_cast<double>(state.iterations());
    state.counters["ratio"] = theirs / ours;
    // Processor time, which a loaded machine does not distort: the wall-clock ratio on an
    // idle machine approaches cpu_ratio x workers.
    state.counters["mix_cpu_s"] = ours_cpu / static_cast<double>(state.iterations());
    state.counters["fluidsynth_cpu_s"] = theirs_cpu / static_cast<double>(state.iterations());
    state.counters["cpu_ratio"] = theirs_cpu / ours_cpu;
}
BENCHMARK(BM_OfflineAgainstFluidSynth)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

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
BENCHMARK(BM_LiveBlock)->Arg(0)->Arg(19)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarsel

BENCHMARK_MAIN();
