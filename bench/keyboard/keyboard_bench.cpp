// Keyboard finding speed: find_keyboard on a 1280 x 720 still (goal: under 50 ms on one
// core), its steps, the hand-free still of 25 pictures, and a video job's 25 grabs from a local
// 10 s 720p H.264 video (goal: at most 8 s wall), one after another and parallel_grabs() at
// once, split into FFmpeg's share (the grabs, and a bare FFmpeg start for scale) and ours.
// TARSEL_BENCH_SHORT=1 runs each once on a 2 s video, to show that they still run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "cpu_time.h"
#include "keyboard/finder.h"
#include "keyboard/grid.h"
#include "keyboard/jobs.h"
#include "keyboard/synth_keyboard.h"
#include "os/process.h"

namespace {

using namespace tarsel;
using namespace tarsel::keyboard;

bool short_run() {
    const char* v = std::getenv("TARSEL_BENCH_SHORT");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// One iteration each in a short run.
void shortened(benchmark::internal::Benchmark* b) {
    if (short_run()) b->Iterations(1);
}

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
BENCHMARK(BM_FindKeyboard)->Unit(benchmark::kMillisecond)->Apply(shortened);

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
BENCHMARK(BM_FinderSteps)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Apply(shortened);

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
BENCHMARK(BM_ComposeStill25)->Unit(benchmark::kMillisecond)->Apply(shortened);

// Seconds of the benchmark video.
int video_seconds() { return short_run() ? 2 : 10; }

// A 1280 x 720 H.264 video of the keyboard with a hand moving over it, made once; the
// encoder's default key-frame interval (250 frames) leaves one key frame in it, as a phone
// video's long intervals do.
const std::string& keyboard_video() {
    static test::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.path() + "/keys.mkv";
        test::encode_video(p, 1280, 720, 25, 25 * video_seconds(), [](int i) { return scene_picture(5.0 * i); },
                           {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
        return p;
    }();
    return path;
}

// The video finder's work: the grabs, range(0) at once (1: one after another), then the still
// and the finder.
void BM_VideoJob25Grabs(benchmark::State& state) {
    const std::string& video = keyboard_video();
    const auto parallel = static_cast<std::size_t>(state.range(0));
    double grabbing = 0, ours = 0, ffmpeg_cpu = 0;
    for (auto _ : state) {
        const double cpu_before = bench::cpu_seconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        std::vector<RgbPicture> pictures;
        for (auto& grab : grab_pictures("ffmpeg", video, finder_times(video_seconds()), 0, parallel, {}))
            if (grab) pictures.push_back(std::move(*grab));
        const auto grabbed = std::chrono::steady_clock::now();
        ffmpeg_cpu += bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
        KeyboardResult r = find_in_pictures(std::move(pictures));
        const auto end = std::chrono::steady_clock::now();
        if (!r.why.empty()) state.SkipWithError("no keyboard found");
        grabbing += std::chrono::duration<double>(grabbed - start).count();
        ours += std::chrono::duration<double>(end - grabbed).count();
    }
    state.counters["grabs_s"] = benchmark::Counter(grabbing, benchmark::Counter::kAvgIterations);
    state.counters["still_and_find_s"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
    // The CPU the grabs' FFmpeg children used (user and system), for the wall time it needs at least.
    state.counters["ffmpeg_cpu_s"] = benchmark::Counter(ffmpeg_cpu, benchmark::Counter::kAvgIterations);
    state.SetLabel(parallel == 1 ? "one after another" : std::to_string(parallel) + " at once");
}
BENCHMARK(BM_VideoJob25Grabs)
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(parallel_grabs()))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime()
    ->Apply(shortened);

// FFmpeg starting and ending with nothing to do, for scale against one grab.
void BM_FfmpegStart(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(os::run_collect("ffmpeg", {"-hide_banner", "-version"}));
}
BENCHMARK(BM_FfmpegStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime()->Apply(shortened);

}  // namespace

BENCHMARK_MAIN();
