// The sync search on synthetic envelopes and sounds, and median.
#include "video/sync_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "core/median.h"

namespace tarsel {
namespace {

using ::testing::ElementsAre;

// Empty input gives 0; an even count gives the upper of the two middle values ({1, 2, 3, 4} gives
// 3).
TEST(Median, UpperMiddleAndEmpty) {
    EXPECT_EQ(median({}), 0.0);
    EXPECT_EQ(median({5.0}), 5.0);
    EXPECT_EQ(median({4.0, 1.0}), 4.0);
    EXPECT_EQ(median({3.0, -1.0, 2.0}), 2.0);
    EXPECT_EQ(median({1.0, 2.0, 3.0, 4.0}), 3.0);
}

// Recomputes the envelope: squared first differences, prefix sums p, and for frame k the window
// around k * hop, clipped at both ends, averaged, plus 1e-10 and logged. The float result must
// match exactly. 1001 samples at hop 16 give 62 frames; the odd window 7 uses half-width 3.
TEST(SyncSearch, EnvelopeMatchesItsDefinition) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> x(1001);
    for (float& v : x) v = sample(random);
    for (auto [hop, window] : {std::pair<std::size_t, std::size_t>{16, 32}, {160, 320}, {10, 7}}) {
        const std::vector<float> e = log_energy_envelope(x, hop, window);
        ASSERT_EQ(e.size(), x.size() / hop);
        std::vector<double> p(x.size() + 1, 0.0);
        for (std::size_t j = 0; j < x.size(); ++j) {
            const float dx = j == 0 ? 0.0f : x[j] - x[j - 1];
            p[j + 1] = p[j] + static_cast<double>(dx) * dx;
        }
        for (std::size_t k = 0; k < e.size(); ++k) {
            // For hop 16 and window 32, frame 0 covers [0, 16) and frame 1 covers [0, 32).
            const std::size_t c = k * hop, lo = c - std::min(c, window / 2), hi = std::min(x.size(), c + window / 2);
            const double want = std::log((p[hi] - p[lo]) / static_cast<double>(std::max<std::size_t>(hi - lo, 1)) + 1e-10);
            ASSERT_EQ(e[k], static_cast<float>(want)) << hop << " " << k;
        }
    }
    // 16-bit samples read in place at an odd address give the envelope of their floats.
    std::vector<unsigned char> bytes(1 + 2 * 997);
    std::vector<float> as_floats;
    for (std::size_t i = 0; i < 997; ++i) {
        const auto s = static_cast<std::int16_t>(i * 7919 % 65536 - 32768);
        bytes[1 + 2 * i] = static_cast<unsigned char>(s & 0xff);
        bytes[2 + 2 * i] = static_cast<unsigned char>((s >> 8) & 0xff);
        as_floats.push_back(static_cast<float>(s) / 32768.0f);
    }
    EXPECT_EQ(log_energy_envelope(Pcm16Samples{bytes.data() + 1, 997}, 16, 32), log_energy_envelope(as_floats, 16, 32));
    // 15 samples are fewer than one hop of 16, so there are no frames.
    EXPECT_TRUE(log_energy_envelope(std::vector<float>(15, 1.0f), 16, 32).empty());
    // Silence: ln(1e-10).
    EXPECT_FLOAT_EQ(log_energy_envelope(std::vector<float>(32, 0.5f), 16, 32)[1], std::log(1e-10f));
}

TEST(SyncSearch, StrikeIsTheFirstValueAboveHalfTheRise) {
    std::vector<float> e1(300, -10.0f);
    // The attack climbs 1 per index from 105 (-9, -8, -7) to -6 at 108, holds until 159, then
    // falls back to -10; one envelope index stands for 1 ms of the given time.
    for (std::size_t j = 105; j < 160; ++j) e1[j] = -10.0f + 4.0f * std::min<float>(1.0f, (j - 104) / 4.0f);
    // Rise 4 from -10: level -8, first exceeded at 107 (-10 + 3 = -7).
    EXPECT_EQ(find_strike(e1, 0.100), 0.107);
    EXPECT_EQ(find_strike(e1, 0.1004), 0.107);
    EXPECT_EQ(find_strike(e1, 0.076), 0.107);
    // At 61 ms only the attack's first step (a rise of 1) lies in the peak window.
    EXPECT_EQ(find_strike(e1, 0.061), std::nullopt);
    // With 106 (-8) in the window the rise is 2, the level -9, and 106 is the first value strictly
    // above it; 105 sits exactly at -9 and does not count.
    EXPECT_EQ(find_strike(e1, 0.062), 0.106);
    // A rise below 1.5 is no strike.
    std::vector<float> low(e1);
    // All raised values become -8.6: a rise of 1.4.
    for (float& v : low) v = v > -10.0f ? -8.6f : v;
    EXPECT_EQ(find_strike(low, 0.100), std::nullopt);
    // Too near either end of the envelope.
    EXPECT_EQ(find_strike(e1, 0.059), std::nullopt);
    // 0.059 is too close to the start, and 0.255 too close to the end of the 300 values.
    EXPECT_EQ(find_strike(e1, 0.255), std::nullopt);
    EXPECT_EQ(find_strike(e1, std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(find_strike(e1, 1e300), std::nullopt);
    EXPECT_EQ(find_strike(e1, -1e300), std::nullopt);
}

TEST(SyncSearch, IsolatedOnsets) {
    const std::vector<double> list = {1.0, 1.07, 1.2, 1.5, 1.55};
    std::vector<bool> isolated;
    for (std::size_t i = 0; i < list.size(); ++i) isolated.push_back(is_isolated_onset(list, i));
    // 1.0: next 0.07 later (> 0.06); 1.07: only 0.07 after 1.0; 1.2: 0.13 after, 0.3 before;
    // 1.5: next 0.05 later; 1.55: 0.05 after 1.5.
    EXPECT_THAT(isolated, ElementsAre(true, false, true, false, false));
    // A lone onset has no neighbours and counts as isolated.
    EXPECT_TRUE(is_isolated_onset({3.0}, 0));
}

// The coarse search exactly as written: every lag, float sums over the impulses in order.
std::int64_t coarse_lag_by_definition(const std::vector<float>& z, const std::vector<NoteImpulse>& impulses) {
    const auto n = static_cast<std::int64_t>(z.size());
    std::int64_t largest = 0;
    if (!impulses.empty()) {
        largest = impulses[0].index;
        for (const auto& p : impulses) largest = std::max(largest, p.index);
    }
    auto at = [&](std::int64_t j) { return j >= 0 && j < n ? z[static_cast<std::size_t>(j)] : 0.0f; };
    float best = std::numeric_limits<float>::lowest();
    std::int64_t best_lag = 0;
    // Lags start at -largest, where the largest index meets z[0], and run to n - 1; z reads as 0
    // outside its range.
    for (std::int64_t lag = -largest; lag < n; ++lag) {
        float score = 0.0f;
        for (const auto& p : impulses) {
            const std::int64_t j = p.index + lag;
            score += (at(j) + 0.5f * (at(j - 1) + at(j + 1))) * p.weight;
        }
        // Strictly greater keeps the earliest of equal scores; best starts at the lowest float, so
        // the first lag always wins over it.
        if (score > best) {
            best = score;
            best_lag = lag;
        }
    }
    return best_lag;
}

// Cases place impulses beyond z, before it, entirely before it, and with negative weights (scale
// -1); the fast search must pick the same lag as the float sums taken in order.
TEST(SyncSearch, CoarseLagMatchesTheExhaustiveSearch) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    struct Case {
        std::size_t n;
        std::int64_t low, high;  // impulse index range
        int count;
        float scale;  // of the weights; negative weights too
    } cases[] = {{500, 0, 480, 40, 1.0f}, {1000, -300, 150000, 30, 1.0f}, {200, 150, 170, 5, -1.0f},
                 {300, -5000, -10, 12, 1.0f}, {70000, 0, 140000, 20, 0.7f}};
    for (const Case& c : cases) {
        std::vector<float> z(c.n);
        for (float& v : z) v = noise(random);
        std::uniform_int_distribution<std::int64_t> index(c.low, c.high);
        std::vector<NoteImpulse> impulses;
        for (int i = 0; i < c.count; ++i) impulses.push_back({index(random), c.scale * (0.5f + noise(random) * 0.2f)});
        EXPECT_EQ(coarse_lag(z, impulses), coarse_lag_by_definition(z, impulses)) << c.n << " " << c.high;
    }
}

TEST(SyncSearch, CoarseLagTiesAndEdges) {
    // Two equal peaks: the earlier lag wins.
    std::vector<float> z(100, 0.0f);
    // Impulse 10 scores 5 at lags 20 and 50 (2.5 at their neighbours); the tie keeps 20.
    z[30] = z[60] = 5.0f;
    const std::vector<NoteImpulse> one = {{10, 1.0f}};
    EXPECT_EQ(coarse_lag(z, one), 20);
    // Every score negative but an untouched lag scores 0.
    std::vector<float> negative(100, -1.0f);
    EXPECT_EQ(coarse_lag(negative, one), coarse_lag_by_definition(negative, one));
    // No impulses: lags 0.. all score 0, so lag 0.
    EXPECT_EQ(coarse_lag(z, {}), 0);
    // All impulses before the start: the first lag is already past the end.
    EXPECT_EQ(coarse_lag(z, std::vector<NoteImpulse>{{-200, 1.0f}}), 0);
    // Indices far out end quickly with a result; here the near impulse matches best.
    const auto before = std::chrono::steady_clock::now();
    const std::vector<NoteImpulse> far = {{10, 1.0f}, {std::numeric_limits<std::int64_t>::max(), 0.5f},
                                          {std::numeric_limits<std::int64_t>::min(), 0.5f}};
    // The exhaustive loop would start at -INT64_MAX; coarse_lag must still finish within 2 s and
    // pick the near impulse's lag, 20.
    EXPECT_EQ(coarse_lag(z, far), 20);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

TEST(SyncSearch, NonFiniteInputsAreDropped) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<double> onsets = {1.0, nan, 2.0, 3.0, inf, 5.0, nan};
    std::vector<float> vel = {10.0f, 20.0f, std::numeric_limits<float>::infinity(), 40.0f, 50.0f};
    // An onset that is not finite is dropped together with the velocity at its index, and a
    // non-finite velocity drops its onset too. Here 2.0 goes with its infinite velocity, and 5.0
    // stays although no velocity matches it.
    drop_non_finite(onsets, vel);
    EXPECT_THAT(onsets, ElementsAre(1.0, 3.0, 5.0));
    EXPECT_THAT(vel, ElementsAre(10.0f, 40.0f));
}

// 16 kHz sound: faint noise with a short loud noise burst at each of `hits` (s).
std::vector<float> clicks(double seconds, const std::vector<double>& hits) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
    for (float& v : x) v = 0.001f * noise(random);
    for (double hit : hits) {
        const auto start = static_cast<std::size_t>(std::lround(hit * 16000));
        for (std::size_t i = start; i < std::min(x.size(), start + 800); ++i)
            x[i] = 0.5f * noise(random) * std::exp(-static_cast<float>(i - start) / 400.0f);
    }
    return x;
}

TEST(SyncSearch, ClicksGiveTheShiftAndFigures) {
    std::vector<double> onsets;
    // 20 onsets 0.37 s apart, each moved by 0, 0.05 or 0.1 s by i % 3, so the spacing is uneven.
    for (int i = 0; i < 20; ++i) onsets.push_back(1.0 + 0.37 * i + 0.05 * (i % 3));
    std::vector<float> vel(onsets.size(), 80.0f);
    for (double shift : {0.25, -0.6}) {
        std::vector<double> hits;
        for (double t : onsets) hits.push_back(t + shift);
        const SyncResult r = sync_samples(clicks(10.0, hits), onsets, vel);
        EXPECT_EQ(r.why, "");
        EXPECT_NEAR(r.shift, shift, 0.002);
        EXPECT_EQ(r.strikes, 20);
        EXPECT_EQ(r.length, 10.0);
        EXPECT_LT(r.p90, 2.0);
        // The kept strikes split into parts of ceil(20 / 3) = 7; each part's time is the onset at
        // its upper middle (indices 0..6 give onsets[3], 14..19 give onsets[17]).
        ASSERT_EQ(r.parts.size(), 3u);
        EXPECT_EQ(r.parts[0].count, 7);
        EXPECT_EQ(r.parts[1].count, 7);
        EXPECT_EQ(r.parts[2].count, 6);
        EXPECT_EQ(r.parts[0].time, onsets[3]);
        EXPECT_EQ(r.parts[2].time, onsets[17]);
    }
}

TEST(SyncSearch, FewKeptStrikesAreReportedWithTheirFigures) {
    // 8 onsets, only 4 (or 7) of them heard: "strikes" with every figure filled in.
    std::vector<double> onsets = {1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5};
    std::vector<float> vel(onsets.size(), 64.0f);
    struct Case {
        int heard;
        std::vector<std::int64_t> counts;
    } cases[] = {{4, {2, 2}}, {5, {2, 2, 1}}, {7, {3, 3, 1}}, {1, {1}}};
    for (const Case& c : cases) {
        std::vector<double> hits(onsets.begin(), onsets.begin() + c.heard);
        const SyncResult r = sync_samples(clicks(6.0, hits), onsets, vel);
        EXPECT_EQ(r.why, "strikes");
        EXPECT_EQ(r.strikes, c.heard);
        EXPECT_EQ(r.length, 6.0);
        std::vector<std::int64_t> counts;
        for (const SyncPart& p : r.parts) counts.push_back(p.count);
        EXPECT_EQ(counts, c.counts) << c.heard;
        EXPECT_LT(r.p90, 5.0);
    }
}

TEST(SyncSearch, TooLittleSoundOrTooFewNotes) {
    const std::vector<double> seven = {1, 2, 3, 4, 5, 6, 7};
    // 15999 samples are under one second at 16 kHz, so the sound is rejected before the onsets are
    // looked at, and the length stays 0.
    const SyncResult short_sound = sync_samples(std::vector<float>(15999, 0.0f), seven, {});
    EXPECT_EQ(short_sound.why, "sound");
    EXPECT_EQ(short_sound.length, 0.0);
    // Seven onsets are too few; the velocities may be empty.
    const SyncResult few = sync_samples(std::vector<float>(16000, 0.0f), seven, {});
    EXPECT_EQ(few.why, "notes");
    EXPECT_EQ(few.length, 0.0);
    EXPECT_TRUE(few.parts.empty());
    // Eight onsets proceed (silence: no strikes); a NaN among them does not count.
    std::vector<double> eight = seven;
    eight.push_back(8);
    const SyncResult silent = sync_samples(std::vector<float>(16000, 0.0f), eight, {});
    EXPECT_EQ(silent.why, "strikes");
    EXPECT_EQ(silent.length, 1.0);
    EXPECT_EQ(silent.strikes, 0);
    // Non-finite onsets are dropped before counting, so the NaN leaves seven and the result is
    // "notes" again.
    eight.back() = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(sync_samples(std::vector<float>(16000, 0.0f), eight, {}).why, "notes");
}

}  // namespace
}  // namespace tarsel
