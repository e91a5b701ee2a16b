// The offline render of one piece, timed inside the process: the same source built for Linux
// and for Windows (run under Wine) so that the two builds of the voice engine can be compared
// without the start-up of either. Prints the best wall-clock and processor seconds of the
// renders, and the worker count.
//   mix_render <TimGM6mb.sf2> <output folder> [renders]
#include "sound/sound_set.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace {

// Processor seconds of this process, all threads.
double cpu_seconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](FILETIME t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
#else
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
#endif
}

// 2000 notes over two minutes, the same every run.
tarsel::PackedFloat64 piece() {
    tarsel::PackedFloat64 rows;
    std::uint64_t x = 99;
    const auto next = [&] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(x >> 11) * 0x1p-53;
    };
    for (int i = 0; i < 2000; ++i) {
        const double start = i * 0.06 + 0.02 * next();
        const double end = start + 0.1 + 0.9 * next();
        const double key = 36 + static_cast<int>(60 * next());
        const double velocity = (40 + static_cast<int>(80 * next())) / 127.0;
        rows.insert(rows.end(), {start, end, key, velocity});
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mix_render <sf2> <output folder> [renders]\n");
        return 2;
    }
    const int renders = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    tarsel::SoundSet set;
    if (const std::string error = set.open(argv[1], 0); !error.empty()) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const auto rows = piece();
    const std::string out = std::string(argv[2]) + "/mix_render.wav";
    double best_wall = 1e300, best_cpu = 1e300;
    for (int i = 0; i < renders; ++i) {
        const auto t = std::chrono::steady_clock::now();
        const double c = cpu_seconds();
        if (!set.mix(rows, {}, 0.0, 122.0, 44100, out)) {
            std::fprintf(stderr, "render failed\n");
            return 1;
        }
        best_wall = std::min(best_wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
        best_cpu = std::min(best_cpu, cpu_seconds() - c);
    }
    std::printf("wall_s %.3f cpu_s %.3f workers %u\n", best_wall, best_cpu, std::thread::hardware_concurrency());
    return 0;
}
