// notes_to_score on long performances: two hands of runs, chords and held notes played
// with human timing (so ends are snapped), with trills, grace notes and staccato runs.
// Goal: a 10,000-note performance in under 50 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "score/from_midi/notes_to_score.h"

namespace {

std::vector<tarsel::PerformedNote> performance(int count) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_real_distribution<double> jitter(-0.03, 0.03);
    std::vector<tarsel::PerformedNote> notes;
    double right = 0.0, left = 0.0;
    while (static_cast<int>(notes.size()) < count) {
        const int kind = pick(rng);
        if (kind < 5) {  // a trill of 32nds
            for (int i = 0; i < 8; ++i)
                notes.push_back({right + i * 0.125, right + (i + 1) * 0.125 - 0.02, i % 2 ? 74 : 72, 0});
            right += 1.0;
        } else if (kind < 10) {  // a grace note before a late main note
            notes.push_back({right, right + 0.1, 66, 0});
            notes.push_back({right + 0.1, right + 1.0, 67, 0});
            right += 1.0;
        } else if (kind < 20) {  // detached eighths
            for (int i = 0; i < 4; ++i) notes.push_back({right + i * 0.5, right + i * 0.5 + 0.2, 76, 0});
            right += 2.0;
        } else {  // melody with the odd chord
            const double len = (kind % 4 + 1) * 0.25;
            const std::int64_t key = 60 + kind % 24;
            notes.push_back({right + jitter(rng), right + len + jitter(rng), key, 0});
            if (kind % 3 == 0) notes.push_back({right, right + len, key - 4, 0});
            right += len;
        }
        while (left < right) {  // left hand: held bass and broken chords
            const std::int64_t bass = 36 + pick(rng) % 12;
            notes.push_back({left + jitter(rng), left + 2.0 + jitter(rng), bass, 1});
            for (int i = 0; i < 4; ++i)
                notes.push_back({left + i * 0.5, left + i * 0.5 + 0.45, bass + 7 + (i % 2) * 5, 1});
            left += 2.0;
        }
    }
    notes.resize(static_cast<std::size_t>(count));
    return notes;
}

void BM_NotesToScore(benchmark::State& state) {
    const std::vector<tarsel::PerformedNote> notes = performance(static_cast<int>(state.range(0)));
    const std::vector<tarsel::TimeChangeRow> times = {{0, 4, 4}, {64, 3, 4}, {160, 6, 8}, {400, 4, 4}};
    const std::vector<tarsel::KeyChangeRow> keys = {{0, 2, false}, {200, -3, true}};
    for (auto _ : state) {
        tarsel::Score score = tarsel::notes_to_score(notes, times, keys);
        benchmark::DoNotOptimize(score.notes.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    const tarsel::Score score = tarsel::notes_to_score(notes, times, keys);
    state.counters["measures"] = static_cast<double>(score.measures.size());
    state.counters["score_notes"] = static_cast<double>(score.notes.size());
}
BENCHMARK(BM_NotesToScore)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
