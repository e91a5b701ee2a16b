// Instrument loading speed: the SoundFont that Debian ships (beside sf2dump reading the same
// file), FLAC decoding (beside the flac program), and a large SFZ instrument.
#include "sound/loading.h"
#include "sound/samples.h"
#include "sound/sf2.h"
#include "sound/fixtures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace {

using namespace tarsel;

const std::string soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Wall time of one shell command, as a manual benchmark time.
void time_command(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void Sf2LoadPreset0(benchmark::State& state) {
    for (auto _ : state) {
        InstrumentLoad load = load_instrument(soundfont, 0);
        if (!load.instrument) {
            state.SkipWithError(load.error.c_str());
            return;
        }
        benchmark::DoNotOptimize(load);
    }
}
BENCHMARK(Sf2LoadPreset0)->Unit(benchmark::kMillisecond);

void Sf2ReadOnly(benchmark::State& state) {
    for (auto _ : state) {
        std::string error;
        Sf2Load got = read_sf2(map_file(soundfont, error), 0);
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(Sf2ReadOnly)->Unit(benchmark::kMillisecond);

void Sf2DumpProgram(benchmark::State& state) { time_command(state, "sf2dump " + soundfont); }
BENCHMARK(Sf2DumpProgram)->UseManualTime()->Unit(benchmark::kMillisecond);

struct FlacFile {
    testing::TempDir dir;
    std::string path = dir / "long.flac";
    FlacFile() {
        testing::run("sox -n -r 44100 -b 24 -c 2 " + path + " synth 60 pinknoise sine 440 gain -6");
    }
};

FlacFile& flac_file() {
    static FlacFile f;
    return f;
}

void FlacDecode60s24Bit(benchmark::State& state) {
    const std::string path = flac_file().path;
    for (auto _ : state) {
        std::string error;
        auto s = read_flac_sample(path, error);
        if (!s) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(FlacDecode60s24Bit)->Unit(benchmark::kMillisecond);

void FlacProgramDecode60s24Bit(benchmark::State& state) {
    const FlacFile& f = flac_file();
    time_command(state, "flac -d -s -f -o " + (f.dir / "out.wav") + " " + f.path);
}
BENCHMARK(FlacProgramDecode60s24Bit)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
