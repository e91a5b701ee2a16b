// Instrument loading speed: the SoundFont that Debian ships (beside sf2dump reading the same
// file), FLAC decoding (beside the flac program), and a large SFZ instrument (goal: under
// 50 ms per load).
#include "sound/loading.h"
#include "sound/samples.h"
#include "sound/sf2.h"
#include "sound/fixtures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace {

using namespace tarsel;
// The instrument fixtures; plain `testing` would also name GoogleTest's namespace.
namespace fx = tarsel::testing;

const std::string soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Wall time of one shell command, as a manual benchmark time; skipped when its program
// (the command's first word) is not installed.
void time_command(benchmark::State& state, const std::string& command) {
    const std::string program = command.substr(0, command.find(' '));
    if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) {
        state.SkipWithError(("skipped: " + program + " is not installed").c_str());
        return;
    }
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
    fx::TempDir dir;
    std::string path = dir.path("long.flac");
    FlacFile() {
        fx::run("sox -n -r 44100 -b 24 -c 2 " + path + " synth 60 pinknoise sine 440 gain -6");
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
    time_command(state, "flac -d -s -f -o " + f.dir.path("out.wav") + " " + f.path);
}
BENCHMARK(FlacProgramDecode60s24Bit)->UseManualTime()->Unit(benchmark::kMillisecond);

// 500 samples of 0.2 s (a short tone that rises after 50 ms, so the attack search has work)
// in folders with mixed-case names, and 2,000 regions over them in four velocity layers.
struct LargeSfz {
    fx::TempDir dir;
    std::string path = dir.path("big.sfz");
    LargeSfz() {
        std::string text = "<control> default_path=Samples\\\n<global> ampeg_release=0.4\n";
        for (int s = 0; s < 500; ++s) {
            fx::Bytes data;
            for (int i = 0; i < 8820; ++i) {
                const double level = i < 2205 ? 0.001 : 0.5;
                const auto v = static_cast<std::int16_t>(level * 32767 * std::sin(i * 0.05 * (1 + s % 7)));
                fx::put(data, static_cast<std::uint16_t>(v), 2);
            }
            fx::Bytes body = fx::fmt_chunk(1, 1, 44100, 16);
            fx::append(body, fx::chunk("data", data));
            const std::string name = "Note " + std::to_string(s) + ".wav";
            fx::write_file(dir.path("samples/" + name), fx::riff("WAVE", body));
            for (int layer = 0; layer < 4; ++layer) {
                text += "<region> sample=NOTE " + std::to_string(s) + ".WAV key=" + std::to_string(s % 128) +
                        " lovel=" + std::to_string(layer * 32 + 1) + " hivel=" + std::to_string(layer * 32 + 32) +
                        " volume=-" + std::to_string(layer) + "\n";
            }
        }
        fx::write_text(path, text);
    }
};

// Arg 1 counts the release of the previous instrument (500 file unmaps) in the time, as a
// load that replaces an instrument pays it; arg 0 leaves it out.
void SfzLoad2000Regions500Samples(benchmark::State& state) {
    static LargeSfz sfz;
    const bool with_release = state.range(0) != 0;
    for (auto _ : state) {
        InstrumentLoad load = load_instrument(sfz.path, 0);
        if (!load.instrument || load.instrument->regions.size() != 2000 || load.instrument->samples.size() != 500) {
            state.SkipWithError(("load failed: " + load.error).c_str());
            return;
        }
        if (!with_release) {
            state.PauseTiming();
        }
        load = {};
        if (!with_release) {
            state.ResumeTiming();
        }
    }
}
BENCHMARK(SfzLoad2000Regions500Samples)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
