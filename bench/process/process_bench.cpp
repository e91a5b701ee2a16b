// What the process layer adds to starting a program and reading its output, against
// posix_spawn called directly; what a start costs the other threads of a process as large as
// a game's; and how fast a child's standard output comes through the layer.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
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

// Starts in a process holding `state.range(0)` MiB of written memory (4 KiB pages, as a
// game's heap), while a thread writes its own 256 KiB buffer every 2 ms as an audio thread
// writes its mix. Each round lasts at least 20 ms and does one of: the layer's start and wait,
// posix_spawn and waitpid, a plain fork and exec and waitpid (how the layer once started
// children), or nothing; the ways take turns, so drift in the machine's load falls on all.
// Per way: the median start + wait, and the median and largest of each round's longest
// write by the writing thread, against the rounds with no start.
class Writer {
public:
    Writer() : buffer_(256 << 10, 1), thread_([this] { run(); }) {}
    ~Writer() {
        stop_ = true;
        thread_.join();
    }
    // The longest single write since the last call, in ms.
    double take_worst_ms() { return static_cast<double>(worst_ns_.exchange(0)) / 1e6; }

private:
    void run() {
        auto next = Clock::now();
        unsigned char value = 0;
        while (!stop_) {
            const auto t0 = Clock::now();
            std::memset(buffer_.data(), ++value, buffer_.size());
            benchmark::ClobberMemory();
            const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
            std::int64_t seen = worst_ns_.load();
            while (ns > seen && !worst_ns_.compare_exchange_weak(seen, ns)) {
            }
            next = std::max(next + std::chrono::milliseconds(2), Clock::now());
            std::this_thread::sleep_until(next);
        }
    }
    std::vector<unsigned char> buffer_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> worst_ns_{0};
    std::thread thread_;
};

bool start_and_wait(int way) {
    static char program[] = "/bin/true";
    static char* argv[] = {program, nullptr};
    if (way == 0) {
        auto child = ChildProcess::spawn(program, {}, {Stdio::null, Stdio::null, Stdio::null});
        return child && child->wait() == 0;
    }
    pid_t pid = -1;
    if (way == 1) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
    } else {
        pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
            ::execve(program, argv, environ);
            _exit(127);
        }
        if (pid < 0) return false;
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_StartBesideAWriter(benchmark::State& state) {
    // The short run holds 256 MiB where the full one holds 2 GiB.
    const std::size_t mib = tarsel::bench::short_run() ? std::min<std::int64_t>(state.range(0), 256) : state.range(0);
    const std::size_t bytes = mib << 20;
    void* held = MAP_FAILED;
    if (bytes > 0) {
        held = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (held == MAP_FAILED) {
            state.SkipWithError("skipped: no memory to hold");
            return;
        }
        ::madvise(held, bytes, MADV_NOHUGEPAGE);
        std::memset(held, 7, bytes);
    }
    constexpr const char* names[] = {"layer", "posix_spawn", "fork", "none"};
    constexpr int ways = 4;
    std::vector<double> start_ms[ways], worst_ms[ways];
    bool failed = false;
    {
        Writer writer;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int turn = 0;
        for (auto _ : state) {
            for (int k = 0; k < ways; ++k) {
                const int way = (turn + k) % ways;
                writer.take_worst_ms();
                const auto t0 = Clock::now();
                if (way < 3) {
                    failed |= !start_and_wait(way);
                    start_ms[way].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20));
                worst_ms[way].push_back(writer.take_worst_ms());
            }
            ++turn;
        }
    }
    if (held != MAP_FAILED) ::munmap(held, bytes);
    if (failed) state.SkipWithError("a start failed");
    for (int way = 0; way < ways; ++way) {
        const std::string name = names[way];
        if (way < 3) state.counters[name + "_start_ms"] = median(start_ms[way]);
        state.counters[name + "_worst_write_ms"] = median(worst_ms[way]);
        state.counters[name + "_worst_write_max_ms"] =
            worst_ms[way].empty() ? 0 : *std::max_element(worst_ms[way].begin(), worst_ms[way].end());
    }
    state.counters["layer_over_posix_spawn"] = median(start_ms[0]) / median(start_ms[1]);
    state.counters["held_mib"] = static_cast<double>(mib);
}
BENCHMARK(BM_StartBesideAWriter)
    ->Arg(0)
    ->Arg(2048)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tarsel::bench::iterations(40, 2))
    ->UseRealTime();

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
