// Feeds arbitrary notes, time changes and key changes (NaN, infinities and huge values
// included) through notes_to_score and the dictionary conversion.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "score/from_midi/notes_to_score.h"
#include "score/score_dictionary.h"

namespace {

// Mostly positions on a fine grid; now and then any bit pattern at all.
double position(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    return in.ConsumeIntegralInRange<int>(-200, 20000) / 48.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<tarsel::TimeChangeRow> times(in.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (auto& t : times) {
        t.beat = position(in);
        t.beats = in.ConsumeIntegralInRange<std::int64_t>(-3, 70);
        t.beat_type = in.ConsumeIntegralInRange<std::int64_t>(-3, 70);
    }
    std::vector<tarsel::KeyChangeRow> keys(in.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (auto& k : keys) {
        k.beat = position(in);
        k.fifths = in.ConsumeIntegralInRange<std::int64_t>(-10, 10);
        k.minor = in.ConsumeBool();
    }
    std::vector<tarsel::PerformedNote> notes;
    while (in.remaining_bytes() > 0 && notes.size() < 4000) {
        tarsel::PerformedNote n;
        n.start = position(in);
        n.end = in.ConsumeBool() ? position(in) : n.start + in.ConsumeIntegralInRange<int>(1, 400) / 96.0;
        n.key = in.ConsumeIntegralInRange<std::int64_t>(-5, 135);
        n.hand = in.ConsumeIntegralInRange<std::int64_t>(-1, 2);
        notes.push_back(n);
    }

    // Held chords over thousands of measures reach the note cap; a lower cap than the
    // library's keeps such runs short and takes the same path.
    const tarsel::Score score = tarsel::notes_to_score(notes, times, keys, 100'000);
    if (score.staves != 2 || score.measures.size() > 20000) std::abort();
    for (const tarsel::ScoreNote& n : score.notes) {
        if (n.measure < 0 || static_cast<std::size_t>(n.measure) >= score.measures.size()) std::abort();
        if (n.type < -1 || n.type > 7 || n.dots < 0 || n.dots > 2 || n.key > 127) std::abort();
        if (n.key >= 0 && (n.alter < -1 || n.alter > 1 || n.step < 0 || n.step > 6)) std::abort();
    }
    const tarsel::ValueDict d = tarsel::score_to_dictionary(score);
    if (d.size() != 5) std::abort();
    return 0;
}
