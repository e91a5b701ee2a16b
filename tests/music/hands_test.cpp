/*
 * Tests split_hands, which returns one code per note, 0 for the right hand and 1 for the left. It
 * is checked on small fixed cases, on the 0.03 s window that groups notes into chords, and on
 * lenient reading of value rows. reference_split is a plain dynamic search over the same groups
 * and costs, and the main test requires split_hands to agree with it on 400 seeded random
 * performances.
 */
#include "music/hands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace tarsel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::int32_t> split(std::vector<HandNote> notes) { return split_hands(notes); }

TEST(Hands, SmallCases) {
    const struct {
        const char* what;
        std::vector<HandNote> notes;
        std::vector<std::int32_t> codes;
    } cases[] = {
        {"nothing", {}, {}},
        {"a high note is right", {{0.0, 1.0, 80}}, {0}},
        {"a low note is left", {{0.0, 1.0, 40}}, {1}},
        {"a wide chord splits", {{0.0, 1.0, 72}, {0.01, 1.0, 48}}, {0, 1}},
        {"notes 0.02 s apart form one group", {{0.0, 1.0, 50}, {0.02, 1.0, 80}}, {1, 0}},
        {"a scale that climbs hands over", {{0, 0.5, 48}, {0.5, 1, 55}, {1, 1.5, 62}, {1.5, 2, 69}, {2, 2.5, 76}},
         {1, 1, 1, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.notes), c.codes) << c.what;
}

// Within 0.03 s two notes are one chord and split between the hands; at 0.03 s they are
// two groups and one hand plays both.
TEST(Hands, GroupWindowDecides) {
    EXPECT_EQ(split({{0.0, 1.0, 64}, {0.02, 1.0, 67}}), (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(split({{0.0, 1.0, 64}, {0.03, 1.0, 67}}), (std::vector<std::int32_t>{1, 1}));
    // A NaN start never compares as within the window, so only the count of codes is checked here.
    EXPECT_EQ(split({{kNaN, 1.0, 64}, {0.0, 1.0, 67}, {0.01, 1.0, 40}}).size(), 3u);
}

TEST(Hands, ReadsRowsLeniently) {
    // Integers count as numbers; a non-row, a missing field or a non-numeric field reads as 0, and
    // fields past the third are ignored. Every row still yields a note.
    const ValueArray rows = {
        ValueArray{0.0, 1.0, 80.0},
        ValueArray{std::int64_t{0}, std::int64_t{1}, std::int64_t{40}},
        Value("not a row"),
        ValueArray{0.5},
        ValueArray{0.5, 1.0, "70", 9.0},
    };
    const std::vector<HandNote> notes = read_note_rows(rows);
    ASSERT_EQ(notes.size(), 5u);
    const double want[5][3] = {{0, 1, 80}, {0, 1, 40}, {0, 0, 0}, {0.5, 0, 0}, {0.5, 1, 0}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(notes[i].start, want[i][0]) << i;
        EXPECT_EQ(notes[i].end, want[i][1]) << i;
        EXPECT_EQ(notes[i].key, want[i][2]) << i;
    }
    EXPECT_EQ(hands_split(rows).size(), 5u);
    EXPECT_TRUE(hands_split({}).empty());
}

// A literal search: full held lists copied into every state, pruned at every group. The
// real search keeps only the held keys that can still matter; both must choose alike.
std::vector<std::int32_t> reference_split(const std::vector<HandNote>& notes) {
    struct Held { double end, key; };
    // cost is the total so far; pos_* is each hand's last centre key and time_* the start of the
    // last group it played, with -10 making the first group see a long gap.
    struct State {
        std::vector<Held> right, left;
        double cost = 0, pos_r = 72.17, pos_l = 43.1, time_r = -10, time_l = -10;
    };
    auto max0 = [](double x) { return x > 0 ? x : 0.0; };
    // Gives a double an integer whose order matches numeric order. For a negative value the
    // sign-derived mask flips every bit but the sign, so -2.0 sorts below -1.0 and every negative
    // sorts below every positive.
    auto order_key = [](double d) {
        const auto bits = std::bit_cast<std::int64_t>(d);
        return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    // A strictly lower cost wins, and any number beats a NaN best; on a tie the earlier state is
    // kept.
    auto cheaper = [](double c, double best) { return c < best || (std::isnan(best) && !std::isnan(c)); };
    const std::size_t n_notes = notes.size();
    std::vector<std::int32_t> codes(n_notes, 0);
    if (n_notes == 0) return codes;
    std::vector<State> states(1);
    std::vector<std::vector<std::size_t>> group_rows;
    std::vector<std::vector<std::size_t>> group_preds;
    for (std::size_t i = 0; i < n_notes;) {
        const double j = notes[i].start;
        std::vector<std::size_t> rows = {i++};
        while (i < n_notes && notes[i].start - j < 0.03) rows.push_back(i++);
        // With keys ascending, split index i_split gives the i_split lowest keys to the left hand
        // and the rest to the right.
        std::stable_sort(rows.begin(), rows.end(),
                         [&](std::size_t a, std::size_t b) { return order_key(notes[a].key) < order_key(notes[b].key); });
        const std::size_t n = rows.size();
        std::vector<double> k(n);
        for (std::size_t m = 0; m < n; ++m) k[m] = notes[rows[m]].key;
        struct Range { double low, high; };
        std::vector<Range> right(states.size()), left(states.size());
        for (std::size_t si = 0; si < states.size(); ++si) {
            for (auto* held : {&states[si].right, &states[si].left}) {
                // Held notes ending no later than 0.02 s after the group starts are dropped, and
                // so are NaN ends, because the comparison fails.
                std::erase_if(*held, [&](const Held& h) { return !(h.end > j + 0.02); });
                // {200, -1} is neutral for fmax and fmin when a hand holds no non-NaN key.
                Range r{200.0, -1.0};
                bool any = false;
                for (const Held& h : *held) {
                    if (std::isnan(h.key)) continue;
                    r = any ? Range{std::min(r.low, h.key), std::max(r.high, h.key)} : Range{h.key, h.key};
                    any = true;
                }
                (held == &states[si].right ? right : left)[si] = r;
            }
        }
        std::vector<State> next(n + 1);
        std::vector<std::size_t> preds(n + 1);
        for (std::size_t i_split = 0; i_split <= n; ++i_split) {
            double best = 0;
            for (std::size_t si = 0; si < states.size(); ++si) {
                const State& s = states[si];
                double side = 0;
                // Side cost: left keys above 66.76 plus right keys below it.
                for (std::size_t m = 0; m < i_split; ++m) side += max0(k[m] - 66.76);
                for (std::size_t m = i_split; m < n; ++m) side += max0(66.76 - k[m]);
                double c = s.cost + 0.57 * side;
                // Adds 6.84 per key of span past 7, plus movement of the hand's centre beyond 5.12
                // keys, capped at 25.69 and discounted by the time since that hand last played.
                auto hand = [&](double a, double b, Range r, double p, double t) {
                    const double span = std::fmax(b, r.high) - std::fmin(a, r.low);
                    if (span > 7.0) c += (span - 7.0) * 6.84;
                    c += 0.57 * std::min(max0(std::fabs((a + b) * 0.5 - p) - 5.12), 25.69) / (1 + 5.81 * max0(j - t));
                };
                if (i_split < n) hand(k[i_split], k[n - 1], right[si], s.pos_r, s.time_r);
                if (i_split > 0) hand(k[0], k[i_split - 1], left[si], s.pos_l, s.time_l);
                // Crossing penalties: the left hand's top key comes within 4.76 of the right
                // hand's position, or the right hand's bottom key within 4.76 of the left's.
                if (i_split > 0 && k[i_split - 1] > s.pos_r - 4.76)
                    c += (k[i_split - 1] - s.pos_r + 4.76) * 2.35 / (1 + 0.33 * max0(j - s.time_r));
                if (i_split < n && k[i_split] < s.pos_l + 4.76)
                    c += (s.pos_l + 4.76 - k[i_split]) * 2.35 / (1 + 0.33 * max0(j - s.time_l));
                // best starts at 0, so state 0 always seeds it.
                if (si == 0 || cheaper(c, best)) {
                    best = c;
                    preds[i_split] = si;
                }
            }
            State t = states[preds[i_split]];
            t.cost = best;
            if (i_split < n) {
                t.pos_r = (k[i_split] + k[n - 1]) * 0.5;
                t.time_r = j;
                // Ends are rounded through float before they are kept.
                for (std::size_t m = i_split; m < n; ++m) t.right.push_back({double(float(notes[rows[m]].end)), k[m]});
            }
            if (i_split > 0) {
                t.pos_l = (k[0] + k[i_split - 1]) * 0.5;
                t.time_l = j;
                for (std::size_t m = 0; m < i_split; ++m) t.left.push_back({double(float(notes[rows[m]].end)), k[m]});
            }
            next[i_split] = std::move(t);
        }
        states = std::move(next);
        group_rows.push_back(std::move(rows));
        group_preds.push_back(std::move(preds));
    }
    // Picks the cheapest final state, then walks back through each group's predecessors; in each
    // group, state x sends its x lowest keys to the left hand.
    std::size_t x = 0;
    for (std::size_t i = 1; i < states.size(); ++i)
        if (cheaper(states[i].cost, states[x].cost)) x = i;
    for (std::size_t g = group_rows.size(); g-- > 0;) {
        for (std::size_t m = 0; m < group_rows[g].size(); ++m) codes[group_rows[g][m]] = m < x ? 1 : 0;
        x = group_preds[g][x];
    }
    return codes;
}

// Random performances of several shapes, including unsorted rows, long and NaN ends,
// fractional, infinite and huge keys, dense chords and runs of chords.
TEST(Hands, AgreesWithTheLiteralSearch) {
    // The fixed seed makes every trial repeatable.
    std::mt19937 rng(1234);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    for (int trial = 0; trial < 400; ++trial) {
        const int shape = trial % 5;
        const int count = 1 + static_cast<int>(rng() % 60);
        std::vector<HandNote> notes;
        double t = 0;
        for (int i = 0; i < count; ++i) {
            // Shape 3 may step backwards, giving unsorted rows; shape 4 mostly steps under 0.004
            // s, giving dense chords and runs of chords; the other shapes mix in-window and
            // separate steps.
            t += shape == 3   ? uniform(-0.05, 0.2)
                 : shape == 4 ? uniform(0, rng() % 8 == 0 ? 0.1 : 0.004)
                 : (rng() % 3 == 0 ? uniform(0, 0.025) : uniform(0.03, 0.6));
            HandNote n;
            n.start = t;
            n.end = t + (shape == 1 ? uniform(0, 30) : uniform(0.01, 1.5));
            n.key = shape == 2 ? uniform(15, 115) : static_cast<double>(21 + rng() % 88);
            if (shape == 2 && rng() % 20 == 0) n.end = kNaN;
            if (shape == 2 && rng() % 25 == 0) n.key = kNaN;
            if (shape == 2 && rng() % 40 == 0) n.key = (rng() % 2 ? 1.0 : -1.0) * (rng() % 2 ? kInf : 1e300);
            if (shape == 3 && rng() % 30 == 0) n.start = kNaN;
            notes.push_back(n);
        }
        ASSERT_EQ(split(notes), reference_split(notes)) << "trial " << trial;
    }
}

}  // namespace
}  // namespace tarsel
