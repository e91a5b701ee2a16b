// What the process layer adds to starting a program and reading its output, against
// posix_spawn called directly, and how fast a child's standard output comes through it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_short.h"
#include "os/process.h"

extern char** environ;

namespace tarsel::os {
namespace {

using Clock = std::chrono::steady_clock;

// `program arg` to its exit with its standard output read, spawned by hand.
std::size_t run_direct(const char* program_name, const char* arg) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = program_name;
    std::string flag = arg;
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::size_t total = 0;
    char buffer[65536];
    ssize_t n;
    while (rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(n);
    ::close(fds[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    return total;
}

std::size_t run_layer(const char* program, const char* arg) {
    auto child = ChildProcess::spawn(program, {arg}, {Stdio::null, Stdio::pipe, Stdio::null});
    if (!child) return 0;
    auto out = child->take_stdout();
    std::size_t total = read_to_end(*out).size();
    child->wait();
    return total;
}

// Both ways alternate within one run, so that drift in the machine's load falls on both.
void compare_starts(benchmark::State& state, const char* program, const char* arg) {
    double direct_s = 0;
    double layer_s = 0;
    double collect_s = 0;
    std::size_t bytes = 0;
    int turn = 0;
    for (auto _ : state) {
        // Each way takes each place in the order in turn.
        for (int k = 0; k < 3; ++k) {
            const int way = (turn + k) % 3;
            auto t0 = Clock::now();
            if (way == 0) bytes += run_direct(program, arg);
            if (way == 1) bytes += run_layer(program, arg);
            if (way == 2) bytes += run_collect(program, {arg}).out.size();
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            (way == 0 ? direct_s : way == 1 ? layer_s : collect_s) += s;
        }
        ++turn;
    }
    benchmark::DoNotOptimize(bytes);
    const double n = static_cast<double>(state.iterations());
    state.counters["direct_ms"] = 1000 * direct_s / n;
    state.counters["layer_ms"] = 1000 * layer_s / n;
    state.counters["run_collect_ms"] = 1000 * collect_s / n;
    state.counters["layer_over_direct_pct"] = 100 * (layer_s / direct_s - 1);
    state.counters["run_collect_over_direct_pct"] = 100 * (collect_s / direct_s - 1);
}

void BM_FfmpegVersion(benchmark::State& state) { compare_starts(state, "ffmpeg", "-version"); }
BENCHMARK(BM_FfmpegVersion)->Unit(benchmark::kMillisecond)->Iterations(tarsel::bench::iterations(21, 2))->UseRealTime();

// A program that starts in well under a millisecond, so the layer's own cost shows.
void BM_EchoStart(benchmark::State& state) { compare_starts(state, "/bin/echo", "tarsel"); }
BENCHMARK(BM_EchoStart)->Unit(benchmark::kMillisecond)->Iterations(tarsel::bench::iterations(300, 3))->UseRealTime();

// 100 MiB from a child's standard output through InStream::read; dd writes 1 MiB at a
// time, so that the writer is not what limits the rate.
void BM_PipeTransfer100MB(benchmark::State& state) {
    constexpr std::size_t size = 100 << 20;
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        auto child = ChildProcess::spawn("dd", {"if=/dev/zero", "bs=1M", "count=" + std::to_string(size >> 20), "status=none"},
                                         {Stdio::null, Stdio::pipe, Stdio::null});
        auto out = child->take_stdout();
        std::size_t total = 0;
        std::ptrdiff_t n;
        while ((n = out->read(buffer.data(), buffer.size())) > 0) total += static_cast<std::size_t>(n);
        child->wait();
        if (total != size) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PipeTransfer100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarsel::os

BENCHMARK_MAIN();
