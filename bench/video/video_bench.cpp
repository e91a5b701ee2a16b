// Video speed with the real FFmpeg on videos made here (kept in the system's temporary
// folder between runs):
// - VideoFrames.frame(t) stepping forward at 30 fps through a 1280x720 video: the time of a
//   call whose picture is ready, the reader thread's and FFmpeg's CPU share, and how fast
//   the pictures can be taken when nothing waits between calls. Goal: one read and one copy
//   per picture.
// - The sync of a 10-minute video (AAC 48 kHz stereo sound) with 3,000 notes: the coarse
//   search alone, the search after decoding, and the whole job. Goal: the job under 2 s,
//   FFmpeg's decode included.
#include <benchmark/benchmark.h>

#include "bench_short.h"

#include "cpu_time.h"
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "video/ffmpeg_command.h"
#include "video/sync_search.h"
#include "video/video_frames.h"
#include "video/video_sync.h"

namespace {

using namespace tarsel;
using Clock = std::chrono::steady_clock;

const std::string ffmpeg = "ffmpeg";
const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tarsel-video-bench";

bool run_ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
    const os::RunResult run = os::run_collect(ffmpeg, args);
    if (run.status != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", run.err.c_str());
    return run.status == 0;
}

// A 1280x720 H.264 video at 30 fps, 40 s long.
std::string hd_video() {
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "hd.mp4").string();
    if (!std::filesystem::exists(path))
        run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=40", "-c:v", "libx264", "-preset",
                    "veryfast", "-pix_fmt", "yuv420p", path + ".part.mp4"}) &&
            (std::filesystem::rename(path + ".part.mp4", path), true);
    return path;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Real-time playback: a call every 1/30 s, timed only for the call itself.
void FrameStepReady(benchmark::State& state) {
    const std::string video = hd_video();
    VideoFrames frames;
    frames.open(ffmpeg, video, 1280, 720, 30.0, 0, 0.0);
    if (frames.frame(0.0, 10000).empty()) {
        state.SkipWithError("no first picture");
        return;
    }
    const double children_before = bench::cpu_seconds(RUSAGE_CHILDREN);
    const double process_before = bench::cpu_seconds(RUSAGE_SELF), main_before = thread_cpu_seconds();
    const Clock::time_point wall_before = Clock::now();
    std::int64_t k = 1, shown = 0;
    Clock::time_point next = Clock::now();
    for (auto _ : state) {
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
        const Clock::time_point start = Clock::now();
        PackedBytes picture = frames.frame((static_cast<double>(k) + 0.5) / 30.0, 0);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        shown += picture.empty() ? 0 : 1;
        benchmark::DoNotOptimize(picture);
        ++k;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const double reader = (bench::cpu_seconds(RUSAGE_SELF) - process_before) - (thread_cpu_seconds() - main_before);
    const std::int64_t starts = frames.start_count();
    frames.close();  // reaps FFmpeg, so its time counts among the children
    state.counters["reader_cpu_share"] = reader / wall;
    state.counters["ffmpeg_cpu_share"] = (bench::cpu_seconds(RUSAGE_CHILDREN) - children_before) / wall;
    state.counters["pictures_shown_share"] = static_cast<double>(shown) / static_cast<double>(k - 1);
    state.counters["decoder_starts"] = static_cast<double>(starts);
}
BENCHMARK(FrameStepReady)->UseManualTime()->Iterations(tarsel::bench::iterations(300, 3))->Unit(benchmark::kMicrosecond);

// No pause between calls: each call waits for its picture, so this is the decoder's pace.
void FrameStepAsFastAsDecoded(benchmark::State& state) {
    const std::string video = hd_video();
    VideoFrames frames;
    frames.open(ffmpeg, video, 1280, 720, 30.0, 0, 0.0);
    std::int64_t k = 0;
    for (auto _ : state) {
        PackedBytes picture = frames.frame((static_cast<double>(k) + 0.5) / 30.0, 10000);
        if (picture.empty()) {
            state.SkipWithError("no picture");
            return;
        }
        benchmark::DoNotOptimize(picture);
        ++k;
    }
    state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(k), benchmark::Counter::kIsRate);
}
BENCHMARK(FrameStepAsFastAsDecoded)->Iterations(tarsel::bench::iterations(600, 3))->Unit(benchmark::kMillisecond)->UseRealTime();

struct SyncFixture {
    std::vector<double> onsets;
    std::vector<float> vel;
    std::string video;
};

// 3,000 notes over 10 minutes (gaps of 0.1 to 0.3 s, some chords), heard 0.8 s late as short
// noise bursts, in AAC 48 kHz stereo beside a small MJPEG picture track.
const SyncFixture& sync_fixture() {
    static const SyncFixture fixture = [] {
        SyncFixture f;
        std::mt19937 random(9);
        std::uniform_real_distribution<double> gap(0.1, 0.3);
        std::uniform_real_distribution<float> velocity(30.0f, 120.0f), noise(-1.0f, 1.0f);
        double t = 2.0;
        while (f.onsets.size() < 3000) {
            f.onsets.push_back(t);
            f.vel.push_back(velocity(random));
            if (f.onsets.size() % 7 == 0) {
                f.onsets.push_back(t);
                f.vel.push_back(velocity(random));
            }
            t += gap(random);
        }
        std::filesystem::create_directories(folder);
        f.video = (folder / "sync-10min.mkv").string();
        if (std::filesystem::exists(f.video)) return f;
        const double delay = 0.8, seconds = 600.0;
        std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
        for (auto& s : samples) s = static_cast<std::int16_t>(30.0f * noise(random));
        for (std::size_t i = 0; i < f.onsets.size(); ++i) {
            const auto start = static_cast<std::size_t>(std::lround((f.onsets[i] + delay) * 16000));
            for (std::size_t j = start; j < std::min(samples.size(), start + 3200); ++j)
                samples[j] = static_cast<std::int16_t>(f.vel[i] * 100.0f * noise(random) *
                                                        std::exp(-static_cast<float>(j - start) / 800.0f));
        }
        const std::string raw = (folder / "sync.s16").string();
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
        run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=160x120:r=5", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                    raw, "-map", "0:v", "-map", "1:a", "-c:v", "mjpeg", "-c:a", "aac", "-ar", "48000", "-ac", "2",
                    "-shortest", f.video + ".part.mkv"}) &&
            (std::filesystem::rename(f.video + ".part.mkv", f.video), true);
        std::filesystem::remove(raw);
        return f;
    }();
    return fixture;
}

// The decoded WAV stream and its samples, read in place.
struct DecodedSound {
    std::string wav;
    Pcm16Samples x;
    explicit DecodedSound(const std::string& video) : wav(os::run_collect(ffmpeg, sound_arguments(video)).out) {
        if (const auto offset = wav_data_offset(wav)) x = wav_samples(wav, *offset);
    }
};

void SyncCoarseSearch(benchmark::State& state) {
    const SyncFixture& f = sync_fixture();
    const DecodedSound sound(f.video);
    const std::vector<float> z = onset_strength(log_energy_envelope(sound.x, 160, 320));
    std::vector<NoteImpulse> impulses;
    for (std::size_t i = 0; i < f.onsets.size(); ++i)
        impulses.push_back({static_cast<std::int64_t>(std::llround(f.onsets[i] * 100)), f.vel[i] / 254.0f + 0.5f});
    std::int64_t lag = 0;
    for (auto _ : state) benchmark::DoNotOptimize(lag = coarse_lag(z, impulses));
    state.counters["lag"] = static_cast<double>(lag);
    state.counters["lags"] = static_cast<double>(z.size() + static_cast<std::size_t>(impulses.back().index));
}
BENCHMARK(SyncCoarseSearch)->Unit(benchmark::kMillisecond);

void SyncSearchAfterDecode(benchmark::State& state) {
    const SyncFixture& f = sync_fixture();
    const DecodedSound sound(f.video);
    SyncResult r;
    for (auto _ : state) r = sync_samples(sound.x, f.onsets, f.vel);
    state.counters["shift_ms"] = r.shift * 1000.0;
    state.counters["strikes"] = static_cast<double>(r.strikes);
}
BENCHMARK(SyncSearchAfterDecode)->Unit(benchmark::kMillisecond);

void SyncWholeJob(benchmark::State& state) {
    const SyncFixture& f = sync_fixture();
    SyncResult r;
    for (auto _ : state) r = sync_video_to_notes(ffmpeg, f.video, f.onsets, f.vel);
    if (!r.why.empty()) state.SkipWithError(("sync failed: " + r.why).c_str());
    state.counters["shift_ms"] = r.shift * 1000.0;
    state.counters["strikes"] = static_cast<double>(r.strikes);
}
BENCHMARK(SyncWholeJob)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
