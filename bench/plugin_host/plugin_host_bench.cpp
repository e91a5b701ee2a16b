// process_block of 512 frames with 64 events through the test instrument: the time per
// block (the host's own work plus the instrument's small marking pass) and the heap
// allocations per block after the first, counted by a replaced operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "instrument.h"
#include "test_instrument.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

// The replacements pair malloc with free; g++ cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarsel::host;

std::vector<TimedEvent> block_events() {
    std::vector<TimedEvent> events;
    for (int i = 0; i < 60; ++i) {
        TimedEvent e;
        e.frame = i * 8;
        e.kind = i % 2 ? TimedEvent::kNoteOff : TimedEvent::kNoteOn;
        e.pitch = std::int16_t(36 + i);
        e.velocity = 0.7f;
        e.note_id = i;
        events.push_back(e);
    }
    for (int i = 0; i < 4; ++i) {
        TimedEvent e;
        e.frame = 100 * i;
        e.kind = TimedEvent::kPedal;
        e.down = i % 2 == 0;
        events.push_back(e);
    }
    return events;
}

void BM_ProcessBlock(benchmark::State& state) {
    std::string error;
    const auto cid = parse_class_id(tarsel::test_instrument::kind_hex(tarsel::test_instrument::kInstrument));
    auto inst = open_instrument(TARSEL_TEST_INSTRUMENT_BUNDLE, cid, 48000, 512, state.range(0) == 0, error,
                                [](std::string_view) {});
    if (!inst) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto events = block_events();
    std::vector<float> out(2 * 512);
    // The first block sizes the lists; a plug-in edit each block exercises the edit swap.
    inst->handler->performEdit(2, 0.5);
    process_block(*inst, out.data(), 512, events);
    // Counted from inside the loop, so the framework's own start and stop are left out.
    std::uint64_t before = 0, after = 0, blocks = 0;
    for (auto _ : state) {
        if (blocks == 0) before = g_allocations.load(std::memory_order_relaxed);
        inst->handler->performEdit(2, 0.5);
        process_block(*inst, out.data(), 512, events);
        benchmark::DoNotOptimize(out.data());
        ++blocks;
        after = g_allocations.load(std::memory_order_relaxed);
    }
    const std::uint64_t allocations = after - before;
    state.counters["allocs_per_block"] = double(allocations) / double(blocks ? blocks : 1);
    state.counters["allocs_in_run"] = double(allocations);
}
// Argument: 0 live (statistics), 1 offline.
BENCHMARK(BM_ProcessBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
