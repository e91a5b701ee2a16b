// A small repeatable offline render on one worker: 300 notes of a TimGM6mb preset over
// 8 s. Prints the voice-frames rendered and the best processor time per voice-frame over
// `runs` renders. For instruction counts, which a loaded machine does not change, run it
// under callgrind with --toggle-collect='*MixJob::render*'.
// Usage: voices_count [preset [rate [runs [workers]]]]
#include "sound/loading.h"
#include "voice_frames.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cpu_time.h"

namespace {


}  // namespace

int main(int argc, char** argv) {
    using namespace tarsel;
    const int preset = argc > 1 ? std::atoi(argv[1]) : 0;
    const float rate = argc > 2 ? static_cast<float>(std::atof(argv[2])) : 44100.0f;
    const InstrumentLoad load = load_instrument("/usr/share/sounds/sf2/TimGM6mb.sf2", preset);
    if (!load.instrument) {
        std::fprintf(stderr, "TimGM6mb.sf2 missing\n");
        return 1;
    }
    std::vector<double> rows;
    std::uint64_t x = 7;
    const auto next = [&] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(x >> 11) * 0x1p-53;
    };
    for (int i = 0; i < 300; ++i) {
        const double start = i * 0.025;
        rows.insert(rows.end(), {start, start + 0.1 + 0.9 * next(), 36.0 + std::floor(60 * next()),
                                 (40 + std::floor(80 * next())) / 127.0});
    }
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> stop{false};
    const unsigned workers = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
    const MixRequest q{rows, {}, 0.0, 8.0, rate, workers};
    const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const double before = tarsel::bench::cpu_seconds(RUSAGE_SELF);
        if (!render_mix(*load.instrument, q, progress, stop)) {
            return 1;
        }
        best = std::min(best, tarsel::bench::cpu_seconds(RUSAGE_SELF) - before);
    }
    const std::uint64_t frames = testing::voice_frames(*load.instrument, rows, 8.0, rate);
    std::printf("voice-frames %llu, best of %d: %.3f s CPU, %.2f ns per voice-frame\n",
                static_cast<unsigned long long>(frames), runs, best,
                best * 1e9 / static_cast<double>(frames));
    return 0;
}
