// Cost of the call glue (a const int -> int method of the probe extension, called through
// its registered pointer-call and variant-call entries, as the engine calls them) against
// a plain call of the same body, and the cost of clock_now.
// Goals: the glue adds under 50 ns to a pointer call; clock_now under 30 ns.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/clock.h"
#include "stand_in.h"

using namespace tarsel;
using namespace tarsel::test;

namespace {

struct Fixture {
    StandInEngine engine{TARSEL_PROBE_PATH, "probe_init"};
    Obj probe;
    const RegisteredMethod* method = nullptr;
    void* instance = nullptr;

    Fixture() {
        engine.load();
        probe = engine.create("Probe");
        method = &engine.find_class("Probe")->methods.at("shared_int");
        instance = engine.instance_of(probe);
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

__attribute__((noinline)) std::int64_t plain_body(std::int64_t v) { return v; }

void plain_call(benchmark::State& state) {
    std::int64_t (*volatile body)(std::int64_t) = &plain_body;
    std::int64_t v = 5;
    for (auto _ : state) {
        v = body(v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(plain_call);

void glue_pointer_call(benchmark::State& state) {
    Fixture& f = fixture();
    std::int64_t arg = 5;
    std::int64_t result = 0;
    const void* args[] = {&arg};
    for (auto _ : state) {
        f.method->ptrcall(f.method->userdata, f.instance, args, &result);
        benchmark::DoNotOptimize(result);
    }
    if (result != 5) state.SkipWithError("wrong result");
}
BENCHMARK(glue_pointer_call);

void glue_variant_call(benchmark::State& state) {
    Fixture& f = fixture();
    alignas(8) unsigned char arg[24];
    alignas(8) unsigned char result[24];
    StandInEngine::make_variant(Value(std::int64_t{5}), arg);
    StandInEngine::make_variant(Value(), result);
    const void* args[] = {arg};
    gde::CallError error{};
    for (auto _ : state) {
        f.method->call(f.method->userdata, f.instance, args, 1, result, &error);
        benchmark::DoNotOptimize(result);
    }
    if (error.error != 0 || !(StandInEngine::variant_value(result) == Value(std::int64_t{5})))
        state.SkipWithError("wrong result");
    StandInEngine::destroy_variant(arg);
    StandInEngine::destroy_variant(result);
}
BENCHMARK(glue_variant_call);

void clock_now_call(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(clock_now());
}
BENCHMARK(clock_now_call);

}  // namespace

BENCHMARK_MAIN();
