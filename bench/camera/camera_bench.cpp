// The camera's preview path at 1280 x 720 RGBA, 30 frames per second: the processor time
// of our reader threads, and how long a frame takes from its writer to `frame()`.
//
// BM_FileCapture runs the real FFmpeg on a 1280 x 720 MJPEG file (the capture FFmpeg also
// encodes the MJPEG output, as it does for every non-MJPEG source): readers' CPU share of
// one core, and the time from a frame's arrival (read whole) to `frame()`.
// BM_WriteToFrame runs this program as a stand-in FFmpeg that writes frames on the RGBA
// connection and stamps each with the monotonic clock just before its last write: the
// time from that write to `frame()` across the loopback connection and our reader.
// The main thread polls `frame()` every 0.5 ms, as a busy render loop would, and measures after
// the capture's first half second.
// With TARSEL_BENCH_SHORT=1 each case measures 1 s instead of 5 s.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera.h"
#include "core/clock.h"
#include "os/process.h"
#include "os/socket.h"
#include "os/threads.h"

namespace tarsel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int frame_w = 1280, frame_h = 720;
const double seconds_measured = [] {
    const char* short_run = std::getenv("TARSEL_BENCH_SHORT");
    return short_run && std::strcmp(short_run, "1") == 0 ? 1.0 : 5.0;
}();

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Processor time (ns) of each thread of this process but the calling one.
std::map<long, std::uint64_t> other_threads_cpu() {
    std::map<long, std::uint64_t> cpu;
    const long self = ::syscall(SYS_gettid);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const long tid = std::stol(entry.path().filename().string());
        if (tid == self) continue;
        std::ifstream in(entry.path() / "schedstat");
        std::uint64_t ns = 0;
        if (in >> ns) cpu[tid] = ns;
    }
    return cpu;
}

double cpu_share(const std::map<long, std::uint64_t>& before, const std::map<long, std::uint64_t>& after,
                 double seconds) {
    std::uint64_t used = 0;
    for (const auto& [tid, ns] : after) {
        const auto was = before.find(tid);
        used += ns - (was == before.end() ? 0 : was->second);
        if (std::getenv("CAMERA_BENCH_THREADS"))
            std::fprintf(stderr, "thread %ld: %.1f ms\n", tid, double(ns - (was == before.end() ? 0 : was->second)) / 1e6);
    }
    return double(used) / 1e9 / seconds * 100;
}

struct Poll {
    std::vector<double> delay_ms;
    std::vector<double> arrival_ms;  // the part of each delay before the reader had the frame whole
    double cpu_percent = 0;
    std::size_t frames = 0;
    std::size_t warm_frames = 0;  // polled in the first half second, not measured
};

// Polls `frame()` for `seconds`; `delay` gives a returned frame's delay in ms, and may add
// the part of it up to the frame's arrival to `poll.arrival_ms`.
template <class Delay>
Poll poll_frames(Camera& camera, Delay delay) {
    Poll poll;
    const double start = clock_now();
    while (!camera.started() && clock_now() - start < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Polls every 0.5 ms until `until`; each frame is copied (the engine binding's one copy
    // into the script's PackedByteArray) and handed to `take`.
    const auto poll_until = [&camera](double until, auto take) {
        while (clock_now() < until && camera.alive()) {
            const SharedBytes shared = camera.frame();
            if (shared.size) take(PackedBytes(shared.data, shared.data + shared.size));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };
    // The first frames of a capture land in buffers whose pages are new to the process, on
    // both sides of the copy; the preview is measured once it runs (first half second out).
    poll_until(clock_now() + 0.5, [&](const PackedBytes&) { ++poll.warm_frames; });
    const auto cpu_before = other_threads_cpu();
    const double from = clock_now();
    poll_until(from + seconds_measured, [&](const PackedBytes& frame) {
        poll.delay_ms.push_back(delay(frame, poll));
        ++poll.frames;
    });
    poll.cpu_percent = cpu_share(cpu_before, other_threads_cpu(), clock_now() - from);
    return poll;
}

void report(benchmark::State& state, const Poll& poll) {
    state.counters["frames"] = double(poll.frames);
    state.counters["warm_frames"] = double(poll.warm_frames);
    state.counters["readers_cpu_pct"] = poll.cpu_percent;
    state.counters["p50_ms"] = percentile(poll.delay_ms, 0.5);
    state.counters["p99_ms"] = percentile(poll.delay_ms, 0.99);
    state.counters["max_ms"] = percentile(poll.delay_ms, 1.0);
    if (!poll.arrival_ms.empty()) {
        state.counters["arrive_p50_ms"] = percentile(poll.arrival_ms, 0.5);
        state.counters["arrive_p99_ms"] = percentile(poll.arrival_ms, 0.99);
    }
}

void BM_FileCapture(benchmark::State& state) {
    const std::string clip = (std::filesystem::temp_directory_path() / "tarsel-camera-bench.mkv").string();
    os::run_collect("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=size=1280x720:rate=30", "-t", seconds_measured < 5 ? "2" : "4", "-c:v", "mjpeg", "-q:v", "5",
                                        "-f", "matroska", clip});
    for (auto _ : state) {
        Camera camera;
        if (!camera.open("/usr/bin/ffmpeg", clip, "file", 0, 0, 30, frame_w, frame_h, 0, 0, 0)) {
            state.SkipWithError("open failed");
            break;
        }
        const Poll poll = poll_frames(camera, [&](const PackedBytes&, Poll&) { return (clock_now() - camera.at()) * 1000; });
        camera.close();
        report(state, poll);
    }
    std::filesystem::remove(clip);
}
BENCHMARK(BM_FileCapture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_WriteToFrame(benchmark::State& state) {
    for (auto _ : state) {
        Camera camera;
        if (!camera.open("/proc/self/exe", "stand-in", "file", 0, 0, 30, frame_w, frame_h, 0, 0, 0)) {
            state.SkipWithError("open failed");
            break;
        }
        // clock_now counts from an instant of this process; the stamps are the system's
        // monotonic clock, which clock_now reads.
        const double clock_origin_ns = double(steady_ns()) - clock_now() * 1e9;
        const Poll poll = poll_frames(camera, [&](const PackedBytes& frame, Poll& p) {
            std::int64_t stamp = 0;
            std::memcpy(&stamp, frame.data() + frame.size() - sizeof stamp, sizeof stamp);
            p.arrival_ms.push_back((camera.at() * 1e9 + clock_origin_ns - double(stamp)) / 1e6);
            return double(steady_ns() - stamp) / 1e6;
        });
        camera.close();
        report(state, poll);
    }
}
BENCHMARK(BM_WriteToFrame)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The stand-in FFmpeg: connects to both ports of the capture command and writes frames of
// the "scale=W:H" size at 30 per second, each stamped in its last 8 bytes.
int stand_in_ffmpeg(int argc, char** argv) {
    std::vector<std::uint16_t> ports;
    int w = 0, h = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("tcp://127.0.0.1:", 0) == 0) ports.push_back(std::uint16_t(std::stoi(arg.substr(16))));
        const auto scale = arg.find("scale=");
        if (scale != std::string::npos) std::sscanf(arg.c_str() + scale, "scale=%d:%d", &w, &h);
    }
    if (ports.size() != 2 || w <= 0 || h <= 0) return 1;
    auto rgba = os::Connection::connect_loopback(ports[0]);
    auto mjpeg = os::Connection::connect_loopback(ports[1]);
    if (!rgba || !mjpeg) return 1;
    std::vector<std::uint8_t> frame(std::size_t(w) * h * 4, 0x80);
    const std::size_t head = frame.size() - 8;
    auto next = Clock::now();
    for (int i = 0; i < int(seconds_measured * 30) + 60; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(33333);
        if (!rgba->write_all(frame.data(), head)) return 0;
        const std::int64_t stamp = steady_ns();
        if (!rgba->write_all(&stamp, sizeof stamp)) return 0;
    }
    return 0;
}

}  // namespace
}  // namespace tarsel

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "-version") == 0) {
        std::puts("ffmpeg version 6.1 stand-in");
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "-hide_banner") == 0) return tarsel::stand_in_ffmpeg(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
