// How late MidiOut's scheduler writes: the time from a message's due instant to its write
// to the device layer, for many delayed messages at once and for delay-0 messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "midi_ports/midi_fake.h"
#include "midi_ports/midi_out.h"

namespace tarsel {
namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// Marker in the two data bytes, so that each write is matched to its send.
int marker(const MidiBytes& b) { return b[1] * 128 + b[2]; }

void report(benchmark::State& state, const std::vector<double>& late_us) {
    state.counters["median_us"] = percentile(late_us, 0.5);
    state.counters["p99_us"] = percentile(late_us, 0.99);
    state.counters["max_us"] = percentile(late_us, 1.0);
}

// 1,000 messages sent at once with delays spread evenly over 0..500 ms, in shuffled order.
void BM_DelayedAccuracy(benchmark::State& state) {
    constexpr int count = 1000;
    std::vector<double> late_us;
    for (auto _ : state) {
        test::FakeMidi fake;
        fake.outputs = {{"Synth", "s"}};
        MidiOut out;
        out.open("Synth");
        std::vector<Clock::time_point> due(count);
        for (int k = 0; k < count; ++k) {
            int i = (k * 389) % count;  // 389 is prime to 1000: every index once
            double delay_ms = 500.0 * i / (count - 1);
            auto sent = Clock::now();
            out.send(delay_ms, 0xA0, i / 128, i % 128);
            due[i] = sent + std::chrono::microseconds(std::int64_t(delay_ms * 1000));
        }
        fake.wait_for([&](const auto& w, int) { return int(w.size()) >= count; },
                      std::chrono::seconds(10));
        for (const test::FakeWrite& w : fake.writes()) {
            if (w.bytes[0] != 0xA0) continue;
            late_us.push_back(
                std::chrono::duration<double, std::micro>(w.at - due[marker(w.bytes)]).count());
        }
        out.close();
        fake.wait_for([](const auto&, int open) { return open == 0; });
    }
    report(state, late_us);
}
BENCHMARK(BM_DelayedAccuracy)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A delay-0 message from `send` to its write, one at a time.
void BM_ImmediateLatency(benchmark::State& state) {
    test::FakeMidi fake;
    fake.outputs = {{"Synth", "s"}};
    MidiOut out;
    out.open("Synth");
    std::vector<double> late_us;
    int i = 0;
    for (auto _ : state) {
        auto sent = Clock::now();
        out.send(0, 0xA0, (i / 128) % 128, i % 128);
        ++i;
        fake.wait_for([&](const auto& w, int) { return int(w.size()) >= i; });
        late_us.push_back(
            std::chrono::duration<double, std::micro>(fake.writes().back().at - sent).count());
    }
    out.close();
    fake.wait_for([](const auto&, int open) { return open == 0; });
    report(state, late_us);
}
BENCHMARK(BM_ImmediateLatency)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tarsel

BENCHMARK_MAIN();
