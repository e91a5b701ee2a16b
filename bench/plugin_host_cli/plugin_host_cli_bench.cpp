// The host program's speed: "render" of 60 s with 2,000 notes against real time, the
// host's own share of an offline render (everything but the plug-in's process call), and
// the serve round trip of a 512-frame "B" over the real pipes, seen from the bridge side.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bundle.h"
#include "commands.h"
#include "instrument.h"
#include "os/process.h"
#include "os/streams.h"
#include "render_input.h"
#include "test_instrument.h"

namespace tarsel::host {
namespace {

using Clock = std::chrono::steady_clock;
// The program and bundle paths come from build-time macros.
const std::string kProgram = TARSEL_PLUGIN_HOST_PROGRAM;
const std::string kBundle = TARSEL_TEST_INSTRUMENT_BUNDLE;
constexpr double kSeconds = 60;
constexpr int kNotes = 2000;

// Seed 7 gives the same 2,000 notes every run, as a JSON array of [start, end, key, velocity].
// Starts stay below 59 s and lengths at most 1 s, so every note ends within 60 s.
std::string notes_text() {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> start(0, kSeconds - 1), length(0.05, 1), velocity(0.1, 1);
    std::uniform_int_distribution<int> key(21, 108);
    std::ostringstream out;
    out << "[";
    for (int i = 0; i < kNotes; ++i) {
        const double s = start(random);
        // A comma is written before every element except the first.
        out << (i ? "," : "") << "[" << s << "," << s + length(random) << "," << key(random) << "," << velocity(random) << "]";
    }
    out << "]";
    return out.str();
}

std::string temp_path(const std::string& name) {
    // Adds the process id so that concurrent runs keep separate files.
    return (std::filesystem::temp_directory_path() / ("tarsel_bench_" + std::to_string(::getpid()) + "_" + name)).string();
}

// The whole command as the user runs it: process start, loading, rendering, the WAV file.
void BM_RenderCommand(benchmark::State& state) {
    const std::string notes = temp_path("notes.json"), wav = temp_path("out.wav");
    // The notes file is written once, outside the timed loop.
    std::ofstream(notes) << notes_text();
    for (auto _ : state) {
        // A nonzero exit status skips the benchmark with the child's captured error text.
        const auto r = os::run_collect(kProgram, {"render", kBundle, "0", notes, wav});
        if (r.status != 0) state.SkipWithError(r.err.c_str());
    }
    // Counts 3 s of sound after the 60 s of notes, the same tail as the 3 * rate in
    // render_host_share. As a kIsRate counter it is divided by the elapsed time, giving seconds
    // rendered per second of real time.
    const double seconds_rendered = kSeconds + 3;
    state.counters["x_real_time"] = benchmark::Counter(seconds_rendered * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
    std::filesystem::remove(notes);
    std::filesystem::remove(wav);
}
// Real time, because the work happens in a child process whose CPU time this process does not see.
BENCHMARK(BM_RenderCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Times the plug-in's process calls, forwarding everything to the real processor.
class TimedProcessor final : public vst3::IAudioProcessor {
public:
    explicit TimedProcessor(Ref<vst3::IAudioProcessor> real) : real_(std::move(real)) {}
    vst3::tresult TARSEL_VST_CALL queryInterface(const vst3::TUID iid, void** obj) override { return real_->queryInterface(iid, obj); }
    // Reference counting does nothing here. The object lives on render_host_share's stack, so
    // these calls never free it.
    vst3::uint32 TARSEL_VST_CALL addRef() override { return 2; }
    vst3::uint32 TARSEL_VST_CALL release() override { return 1; }
    vst3::tresult TARSEL_VST_CALL setBusArrangements(vst3::SpeakerArrangement* in, vst3::int32 ni, vst3::SpeakerArrangement* out, vst3::int32 no) override {
        return real_->setBusArrangements(in, ni, out, no);
    }
    vst3::tresult TARSEL_VST_CALL getBusArrangement(vst3::int32 dir, vst3::int32 index, vst3::SpeakerArrangement& arr) override {
        return real_->getBusArrangement(dir, index, arr);
    }
    vst3::tresult TARSEL_VST_CALL canProcessSampleSize(vst3::int32 size) override { return real_->canProcessSampleSize(size); }
    vst3::uint32 TARSEL_VST_CALL getLatencySamples() override { return real_->getLatencySamples(); }
    vst3::tresult TARSEL_VST_CALL setupProcessing(vst3::ProcessSetup& setup) override { return real_->setupProcessing(setup); }
    vst3::tresult TARSEL_VST_CALL setProcessing(vst3::TBool on) override { return real_->setProcessing(on); }
    // Only the forwarded process call is timed; inside adds up across every iteration of the
    // benchmark.
    vst3::tresult TARSEL_VST_CALL process(vst3::ProcessData& data) override {
        const auto t0 = Clock::now();
        const vst3::tresult r = real_->process(data);
        inside += Clock::now() - t0;
        return r;
    }
    vst3::uint32 TARSEL_VST_CALL getTailSamples() override { return real_->getTailSamples(); }

    Clock::duration inside{};
    // Public so that render_host_share can move the real processor back at the end.
    Ref<vst3::IAudioProcessor> real_;
};

// The render loop in process, with the plug-in's own time taken out: the test instrument
// (whose process call does almost nothing) and a real plug-in with real work per block
// (zam-plugins' reverb, an effect that takes the same events and blocks).
void render_host_share(benchmark::State& state, const std::string& bundle, const std::string& cid) {
    const double rate = 48000;
    const auto events = notes_file_events(notes_text(), rate);
    // Frames to render: the last event's frame plus 3 s. At 48,000 Hz, a last event at frame
    // 2,880,000 gives 3,024,000.
    const auto total = static_cast<std::size_t>(events.back().frame + 3 * rate);
    std::string error;
    auto instrument = open_instrument(bundle, parse_class_id(cid), rate, 512, true, error);
    if (!instrument) {
        state.SkipWithError(error.c_str());
        return;
    }
    TimedProcessor timed(instrument->processor);
    // From here on, render_steps reaches the plug-in through the timing wrapper.
    instrument->processor = Ref<vst3::IAudioProcessor>::adopt(&timed);
    std::vector<float> sound(total * 2);
    Clock::duration all{};
    for (auto _ : state) {
        // Each iteration starts from a silent buffer.
        std::fill(sound.begin(), sound.end(), 0.0f);
        const auto t0 = Clock::now();
        render_steps(*instrument, events, sound);
        all += Clock::now() - t0;
    }
    // The host's percentage is (all - inside) / all. For example, 2.0 s in all with 0.5 s inside
    // the plug-in gives 75.
    state.counters["host_share_pct"] = 100.0 * std::chrono::duration<double>(all - timed.inside).count() /
                                       std::chrono::duration<double>(all).count();
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(total) / rate * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
    // Puts the real processor back before timed goes out of scope, so the instrument no longer
    // refers to a stack object.
    instrument->processor = std::move(timed.real_);
}

void BM_RenderHostShare_TestInstrument(benchmark::State& state) {
    render_host_share(state, kBundle, test_instrument::kind_hex(test_instrument::kInstrument));
}
BENCHMARK(BM_RenderHostShare_TestInstrument)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_RenderHostShare_ZamVerb(benchmark::State& state) {
    render_host_share(state, "/usr/lib/vst3/ZamVerb.vst3", "2046504473616C634252565A00000000");
}
BENCHMARK(BM_RenderHostShare_ZamVerb)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Frames a message as a 4-byte little-endian length that counts the tag and the payload, then the
// tag byte, then the payload. An 8-byte payload gives the length bytes 09 00 00 00.
std::string packet(char tag, const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
    return out + tag + payload;
}

// The body includes the tag byte. The function returns false if either read comes up short.
bool read_packet(os::InStream& in, std::string& body) {
    unsigned char head[4];
    if (!os::read_exact(in, head, 4)) return false;
    // head[3] is widened before the shift by 24, so the top byte never lands in the sign bit of an
    // int.
    const std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t{head[3]} << 24);
    body.resize(n);
    return os::read_exact(in, body.data(), n);
}

// "B" of 512 frames with a note on and off, answered by the live test instrument; the
// latency of each round trip as the bridge sees it.
void BM_ServeRoundTrip(benchmark::State& state) {
    auto child = os::ChildProcess::spawn(kProgram, {"serve"}, {os::Stdio::pipe, os::Stdio::pipe, os::Stdio::null});
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    // The 'O' packet opens the bundle and class id; its reply is read and thrown away.
    const std::string open = packet('O', "{\"bundle\":\"" + kBundle + "\",\"cid\":\"" +
                                             test_instrument::kind_hex(test_instrument::kInstrument) + "\"}");
    in->write_all(open.data(), open.size());
    std::string body;
    read_packet(*out, body);
    // The request body starts with the frame count and the event count, 4 bytes each in host byte
    // order, followed by one 16-byte record per event.
    std::string request(8, '\0');
    const std::uint32_t frames = 512, count = 2;
    std::memcpy(request.data(), &frames, 4);
    std::memcpy(request.data() + 4, &count, 4);
    for (int k = 0; k < 2; ++k) {
        unsigned char record[16] = {};
        // Bytes 0 to 3 hold the event's frame (100, then 200), byte 4 takes k, byte 6 the key 60,
        // and bytes 8 to 11 the float velocity.
        record[0] = static_cast<unsigned char>(100 * (k + 1));
        record[4] = static_cast<unsigned char>(k);
        record[6] = 60;
        const float velocity = 0.5f;
        std::memcpy(record + 8, &velocity, 4);
        request.append(reinterpret_cast<char*>(record), 16);
    }
    const std::string b = packet('B', request);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        in->write_all(b.data(), b.size());
        // The expected reply is the tag byte plus 8 bytes for each of the 512 frames, 4,097 bytes
        // in all.
        if (!read_packet(*out, body) || body.size() != 1 + 512 * 8) state.SkipWithError("bad reply");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        // With the 20,000 samples of this benchmark, the median is index 10,000 and p99 is index
        // 19,800; the min keeps the index in range for short runs.
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        state.counters["max_us"] = micros.back();
    }
    // 'Q' asks the child to finish, and wait reaps it.
    const std::string quit = packet('Q', "");
    in->write_all(quit.data(), quit.size());
    child->wait();
}
// A fixed iteration count, so every run's percentiles rest on the same number of samples.
BENCHMARK(BM_ServeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20000);

}  // namespace
}  // namespace tarsel::host

BENCHMARK_MAIN();
