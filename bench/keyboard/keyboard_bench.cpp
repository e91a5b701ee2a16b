// Keyboard finding speed: find_keyboard on a 1280 x 720 still (goal: under 50 ms on one
// core), its steps, the hand-free still of 25 pictures, and a video job's 25 grabs from a local
// 720p video, split into FFmpeg's share (the grabs, and a bare FFmpeg start for scale) and ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "keyboard/finder.h"
#include "keyboard/grid.h"
#include "keyboard/jobs.h"
#include "keyboard/synth_keyboard.h"
#include "os/process.h"

namespace {

using namespace tarsel;
using namespace tarsel::keyboard;

RgbPicture scene_picture(double hand_x = -1000) {
    test::KeyboardScene scene;
    scene.hands = {{hand_x, 330, 80, 60}};
    return test::render_keyboard(scene);
}

void BM_FindKeyboard(benchmark::State& state) {
    const RgbPicture still = scene_picture();
    for (auto _ : state) {
        RgbPicture copy = still;
        benchmark::DoNotOptimize(find_keyboard(std::move(copy)));
    }
}
BENCHMARK(BM_FindKeyboard)->Unit(benchmark::kMillisecond);

void BM_FinderSteps(benchmark::State& state) {
    const RgbPicture still = scene_picture();
    const std::size_t K = still.width, H = still.height;
    const auto mask = dark_mask(still);
    const auto opened = open_mask(mask, K, H);
    std::vector<double> cx;
    for (const DarkBlob& b : find_regions(opened, K, H))
        if (b.count >= 60) cx.push_back(b.cx);
    std::sort(cx.begin(), cx.end());
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0: benchmark::DoNotOptimize(local_mean(still)); break;
            case 1: benchmark::DoNotOptimize(dark_mask(still)); break;
            case 2: benchmark::DoNotOptimize(open_mask(mask, K, H)); break;
            case 3: benchmark::DoNotOptimize(find_regions(opened, K, H)); break;
            default: benchmark::DoNotOptimize(fit_grid(cx)); break;
        }
    }
    static const char* names[] = {"local_mean", "dark_mask (with its local means)", "opening", "regions", "grid search"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_FinderSteps)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_ComposeStill25(benchmark::State& state) {
    std::vector<RgbPicture> pictures;
    for (int i = 0; i < 25; ++i) pictures.push_back(scene_picture(50.0 * i));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<RgbPicture> copy = pictures;  // the still consumes its pictures
        state.ResumeTiming();
        benchmark::DoNotOptimize(compose_still(std::move(copy)));
    }
}
BENCHMARK(BM_ComposeStill25)->Unit(benchmark::kMillisecond);

// A 10 s 1280 x 720 H.264 video of the keyboard with a hand moving over it, made once.
const std::string& keyboard_video() {
    static test::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.path() + "/keys.mkv";
        test::encode_video(p, 1280, 720, 25, 250, [](int i) { return scene_picture(5.0 * i); },
                           {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
        return p;
    }();
    return path;
}

void BM_VideoJob25Grabs(benchmark::State& state) {
    const std::string& video = keyboard_video();
    double grabbing = 0, ours = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<RgbPicture> pictures;
        for (double t : finder_times(10))
            if (auto p = grab_picture("ffmpeg", video, t, 0)) pictures.push_back(std::move(*p));
        const auto grabbed = std::chrono::steady_clock::now();
        KeyboardResult r = find_in_pictures(std::move(pictures));
        const auto end = std::chrono::steady_clock::now();
        if (!r.why.empty()) state.SkipWithError("no keyboard found");
        grabbing += std::chrono::duration<double>(grabbed - start).count();
        ours += std::chrono::duration<double>(end - grabbed).count();
    }
    state.counters["grabs_s"] = benchmark::Counter(grabbing, benchmark::Counter::kAvgIterations);
    state.counters["still_and_find_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VideoJob25Grabs)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// FFmpeg starting and ending with nothing to do, for scale against one grab.
void BM_FfmpegStart(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(os::run_collect("ffmpeg", {"-hide_banner", "-version"}));
}
BENCHMARK(BM_FfmpegStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
