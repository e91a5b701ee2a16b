// The microphone's capture-thread work: the whole data callback while a recording's writer
// is stalled (its file is a FIFO nobody reads), and the conversion and peak of one block.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "mic/capture_fake.h"
#include "mic/microphone.h"
#include "mic/samples.h"
#include "temp_folder.h"

namespace tarsel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t block_samples = 480 * 2;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

std::vector<float> noise_block() {
    std::vector<float> block(block_samples);
    std::uint32_t x = 12345;
    for (float& s : block) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<std::int32_t>(x)) / 2147483648.0f;
    }
    return block;
}

// 10,000 blocks of 480 stereo float frames through the data callback, each timed alone.
// Recording, the blocks pile up in memory (19 MB) behind the stalled writer.
void BM_CallbackWithStalledWriter(benchmark::State& state) {
    constexpr int blocks = 10000;
    const std::vector<float> block = noise_block();
    std::vector<double> us, cpu_us;
    double waits = 0;
    for (auto _ : state) {
        test_support::TempDir dir("tarsel-mic-bench-");
        const std::string fifo = dir.path("stalled.fifo");
        mkfifo(fifo.c_str(), 0600);
        // A reader that never reads lets the writer open the FIFO and then fill and stall it.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        test::FakeCapture fake;
        fake.endpoints_script = {{"m"}};
        Microphone mic;
        mic.open("m");
        if (state.range(0)) mic.record(fifo);
        us.clear();
        cpu_us.clear();
        waits = 0;
        auto due = Clock::now();
        for (int i = 0; i < blocks; ++i) {
            // Blocks come 50 times faster than a real stream's 10 ms, and never back to back.
            due += std::chrono::microseconds(200);
            std::this_thread::sleep_until(due);
            rusage before{};
            getrusage(RUSAGE_THREAD, &before);
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_us();
            fake.push(block);
            cpu_us.push_back(thread_cpu_us() - cpu_start);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            rusage after{};
            getrusage(RUSAGE_THREAD, &after);
            waits += static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
        }
        // Unstall the writer so that the recording can end.
        std::thread drain([reader] {
            fcntl(reader, F_SETFL, 0);
            char buf[65536];
            while (read(reader, buf, sizeof buf) > 0) {
            }
        });
        mic.stop_record();
        drain.join();
        ::close(reader);
    }
    state.counters["median_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["max_us"] = percentile(us, 1.0);
    // On a busy machine the wall-clock tail holds preemption; the callback's own processor
    // time and its voluntary context switches (each one a wait) tell whether it ever waited.
    state.counters["cpu_p99_us"] = percentile(cpu_us, 0.99);
    state.counters["waits"] = waits;
}
// Argument 1: recording into the stalled FIFO; 0: the same callback with no recording, for
// the machine's own noise.
BENCHMARK(BM_CallbackWithStalledWriter)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ConvertFloatBlock(benchmark::State& state) {
    const std::vector<float> block = noise_block();
    std::vector<std::int16_t> out(block.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert_samples(std::span<const float>(block), out.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ConvertFloatBlock)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace tarsel

BENCHMARK_MAIN();
