#include "music/hands.h"

#include "music/total_order.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarsel {

namespace {

constexpr double kStartRight = 72.17;
constexpr double kStartLeft = 43.1;
constexpr double kStartTime = -10.0;
constexpr double kGroupWindow = 0.03;
constexpr double kHoldWindow = 0.02;
constexpr double kSidePivot = 66.76;
constexpr double kSideFactor = 0.57;
constexpr double kFreeSpan = 7.0;
constexpr double kSpanFactor = 6.84;
constexpr double kFreeMove = 5.12;
constexpr double kMoveCap = 25.69;
constexpr double kMoveFactor = 0.57;
constexpr double kMoveDecay = 5.81;
constexpr double kCrossMargin = 4.76;
constexpr double kCrossFactor = 2.35;
constexpr double kCrossDecay = 0.33;
constexpr double kNoLow = 200.0;
constexpr double kNoHigh = -1.0;

double max0(double x) { return x > 0.0 ? x : 0.0; }  // NaN gives 0

// A held key that can still decide a hand's lowest or highest key: `death` is the first
// group at which it is no longer held. Which keys are let go at a group depends only on
// the note's end and the group starts, never on the path of the search, so it is known
// in advance.
struct HeldEntry {
    double key;
    std::int32_t death;
};

// The keys a hand holds, reduced to those that can still be its lowest (or highest) key:
// in preference order (lowest first, or highest first) with deaths strictly increasing.
// A key that a better-or-equal key outlives can never be the answer and is not kept, so
// the list is bounded by the distinct keys held, not by the notes.
using Stair = std::vector<HeldEntry>;

struct LowFirst { bool operator()(double a, double b) const { return a < b; } };
struct HighFirst { bool operator()(double a, double b) const { return a > b; } };

template <class Better, class ItA, class ItB>
void merge_stairs(ItA a, ItA a_end, ItB b, ItB b_end, Stair& out) {
    Better better;
    out.clear();
    out.reserve(static_cast<std::size_t>((a_end - a) + (b_end - b)));
    std::int32_t best_death = std::numeric_limits<std::int32_t>::min();
    auto keep = [&](const HeldEntry& e) {
        if (e.death > best_death) {
            out.push_back(e);
            best_death = e.death;
        }
    };
    while (a != a_end || b != b_end) {
        bool take_a;
        if (a == a_end) take_a = false;
        else if (b == b_end) take_a = true;
        else if (better(a->key, b->key)) take_a = true;
        else if (better(b->key, a->key)) take_a = false;
        else take_a = a->death >= b->death;
        keep(take_a ? *a++ : *b++);
    }
}

// Index of the first entry alive at `group`.
std::size_t alive_from(const Stair& s, std::int32_t group) {
    std::size_t i = 0;
    while (i < s.size() && s[i].death <= group) ++i;
    return i;
}

struct HandState {
    Stair low_right, high_right, low_left, high_left;
    double cost = 0.0;
    double position_right = kStartRight;
    double position_left = kStartLeft;
    double time_right = kStartTime;
    double time_left = kStartTime;
    // Filled at each group: where the alive part of each stair begins, and the results.
    std::size_t from_low_right = 0, from_high_right = 0, from_low_left = 0, from_high_left = 0;
    double low_r = kNoLow, high_r = kNoHigh, low_l = kNoLow, high_l = kNoHigh;
};

void prune(HandState& s, std::int32_t group) {
    s.from_low_right = alive_from(s.low_right, group);
    s.from_high_right = alive_from(s.high_right, group);
    s.from_low_left = alive_from(s.low_left, group);
    s.from_high_left = alive_from(s.high_left, group);
    s.low_r = s.from_low_right < s.low_right.size() ? s.low_right[s.from_low_right].key : kNoLow;
    s.high_r = s.from_high_right < s.high_right.size() ? s.high_right[s.from_high_right].key : kNoHigh;
    s.low_l = s.from_low_left < s.low_left.size() ? s.low_left[s.from_low_left].key : kNoLow;
    s.high_l = s.from_high_left < s.high_left.size() ? s.high_left[s.from_high_left].key : kNoHigh;
}

// New keys a..b widen a hand past its free span; NaN keys drop out of the min and max.
double span_cost(double a, double b, double low, double high) {
    const double span = std::fmax(b, high) - std::fmin(a, low);
    return span > kFreeSpan ? (span - kFreeSpan) * kSpanFactor : 0.0;
}

// Before the division by the time decay.
double move_cost(double a, double b, double position) {
    return kMoveFactor * std::min(max0(std::fabs((a + b) * 0.5 - position) - kFreeMove), kMoveCap);
}

struct StateView {
    double cost, low_r, high_r, low_l, high_l, position_r, position_l;
    double move_decay_r, move_decay_l, cross_decay_r, cross_decay_l;
    std::int32_t index;  // in the state list
};

bool cheaper(double c, double best) { return c < best || (std::isnan(best) && !std::isnan(c)); }

// First group after each note's own group at which its hand lets it go; `groups` when never.
std::vector<std::int32_t> death_groups(std::span<const HandNote> notes, const std::vector<std::size_t>& begin,
                                       const std::vector<double>& group_start) {
    const auto group_count = static_cast<std::int32_t>(group_start.size());
    std::vector<std::int32_t> death(notes.size(), group_count);
    // Records of the later groups' release thresholds: stack top is the nearest group, and
    // thresholds grow toward the bottom, so the first group whose threshold reaches an end
    // is found by bisection.
    std::vector<std::pair<double, std::int32_t>> records;
    for (std::int32_t g = group_count - 1; g >= 0; --g) {
        for (std::size_t i = begin[g]; i < begin[g + 1]; ++i) {
            const double end = static_cast<float>(notes[i].end);
            if (std::isnan(end)) {
                death[i] = g + 1;
                continue;
            }
            // records[0..p) have thresholds >= end; the nearest of them is p - 1.
            const auto p = std::partition_point(records.begin(), records.end(),
                                                [&](const auto& r) { return r.first >= end; }) - records.begin();
            if (p > 0) death[i] = records[static_cast<std::size_t>(p - 1)].second;
        }
        double threshold = group_start[g] + kHoldWindow;
        if (std::isnan(threshold)) threshold = std::numeric_limits<double>::infinity();
        while (!records.empty() && records.back().first <= threshold) records.pop_back();
        records.emplace_back(threshold, g);
    }
    return death;
}

}  // namespace

std::vector<std::int32_t> split_hands(std::span<const HandNote> notes) {
    const std::size_t n_notes = notes.size();
    std::vector<std::int32_t> codes(n_notes, 0);
    if (n_notes == 0) return codes;

    std::vector<std::size_t> begin;
    std::vector<double> group_start;
    for (std::size_t i = 0; i < n_notes;) {
        const double j = notes[i].start;
        begin.push_back(i);
        group_start.push_back(j);
        ++i;
        while (i < n_notes && notes[i].start - j < kGroupWindow) ++i;
    }
    begin.push_back(n_notes);
    const auto group_count = static_cast<std::int32_t>(group_start.size());
    const std::vector<std::int32_t> death = death_groups(notes, begin, group_start);

    std::vector<std::size_t> order(n_notes);          // per group, row indices by key
    std::vector<std::int32_t> preds;                   // per group, n + 1 chosen predecessors
    std::vector<std::size_t> pred_begin;
    std::vector<HandState> states(1), next;
    std::vector<StateView> view;
    std::vector<double> keys, side, costs;
    std::vector<std::int32_t> chosen;
    Stair fresh_low, fresh_high;                       // held keys the group itself adds

    for (std::int32_t g = 0; g < group_count; ++g) {
        const std::size_t first = begin[g], n = begin[g + 1] - first;
        const double j = group_start[g];
        for (std::size_t m = 0; m < n; ++m) order[first + m] = first + m;
        std::stable_sort(order.begin() + first, order.begin() + first + n, [&](std::size_t a, std::size_t b) {
            return total_order_key(notes[a].key) < total_order_key(notes[b].key);
        });
        keys.resize(n);
        for (std::size_t m = 0; m < n; ++m) keys[m] = notes[order[first + m]].key;

        for (HandState& s : states) prune(s, g);

        // Side term of each split: the left notes above the pivot and the right notes below.
        side.assign(n + 1, 0.0);
        {
            std::vector<double> left(n + 1, 0.0), right(n + 1, 0.0);
            for (std::size_t m = 0; m < n; ++m) left[m + 1] = left[m] + max0(keys[m] - kSidePivot);
            for (std::size_t m = n; m-- > 0;) right[m] = right[m + 1] + max0(kSidePivot - keys[m]);
            for (std::size_t i = 0; i <= n; ++i) side[i] = kSideFactor * (left[i] + right[i]);
        }

        chosen.assign(n + 1, 0);
        costs.assign(n + 1, 0.0);
        // What each candidate reads of a state, packed, with the time decays that do not
        // depend on the split worked out once; cheapest first (NaN costs last), so that
        // the scan of each split can stop at the first state too dear to win.
        view.resize(states.size());
        double magnitude = 0.0;
        for (std::size_t si = 0; si < states.size(); ++si) {
            const HandState& s = states[si];
            view[si] = {s.cost, s.low_r, s.high_r, s.low_l, s.high_l, s.position_right, s.position_left,
                        1.0 + kMoveDecay * max0(j - s.time_right), 1.0 + kMoveDecay * max0(j - s.time_left),
                        1.0 + kCrossDecay * max0(j - s.time_right), 1.0 + kCrossDecay * max0(j - s.time_left),
                        static_cast<std::int32_t>(si)};
            magnitude = std::max({magnitude, std::fabs(s.position_right), std::fabs(s.position_left)});
        }
        for (const double k : keys) magnitude = std::max(magnitude, std::fabs(k));
        std::sort(view.begin(), view.end(), [](const StateView& a, const StateView& b) {
            const bool a_nan = std::isnan(a.cost), b_nan = std::isnan(b.cost);
            if (a_nan != b_nan) return b_nan;
            if (!a_nan && a.cost != b.cost) return a.cost < b.cost;
            return a.index < b.index;
        });
        // Every term added to a state's cost is at least 0, except that a crossing term may
        // come out a few rounding steps below 0; `slack` covers that many times over. With
        // infinite or NaN keys or positions nothing is skipped.
        const bool may_skip = std::isfinite(magnitude);
        const double slack = 1e-9 * (1.0 + magnitude);
        for (std::size_t i = 0; i <= n; ++i) {
            double best = 0.0;
            std::int32_t pick = -1;
            for (const StateView& s : view) {
                if (pick >= 0 && !std::isnan(best) &&
                    (std::isnan(s.cost) || (may_skip && s.cost + side[i] > best + slack)))
                    break;
                double c = s.cost + side[i];
                if (i < n) {
                    const double a = keys[i], b = keys[n - 1];
                    c += span_cost(a, b, s.low_r, s.high_r);
                    c += move_cost(a, b, s.position_r) / s.move_decay_r;
                }
                if (i > 0) {
                    const double a = keys[0], b = keys[i - 1];
                    c += span_cost(a, b, s.low_l, s.high_l);
                    c += move_cost(a, b, s.position_l) / s.move_decay_l;
                }
                if (i > 0) {
                    const double top = keys[i - 1];
                    if (top > s.position_r - kCrossMargin)
                        c += (top - s.position_r + kCrossMargin) * kCrossFactor / s.cross_decay_r;
                }
                if (i < n) {
                    const double bottom = keys[i];
                    if (bottom < s.position_l + kCrossMargin)
                        c += (s.position_l + kCrossMargin - bottom) * kCrossFactor / s.cross_decay_l;
                }
                // The cheapest, the first in state order among equals (NaN equal to NaN).
                const bool same = c == best || (std::isnan(c) && std::isnan(best));
                if (pick < 0 || cheaper(c, best) || (same && s.index < pick)) {
                    best = c;
                    pick = s.index;
                }
            }
            chosen[i] = pick;
            costs[i] = best;
        }

        next.assign(n + 1, HandState{});
        for (std::size_t i = 0; i <= n; ++i) {
            const HandState& s = states[chosen[i]];
            HandState& t = next[i];
            t.cost = costs[i];
            t.position_right = s.position_right;
            t.position_left = s.position_left;
            t.time_right = s.time_right;
            t.time_left = s.time_left;
            if (i < n) {
                t.position_right = (keys[i] + keys[n - 1]) * 0.5;
                t.time_right = j;
            }
            if (i > 0) {
                t.position_left = (keys[0] + keys[i - 1]) * 0.5;
                t.time_left = j;
            }
        }

        // Held keys that outlast the next group start. Left hand: split i adds keys[0..i-1],
        // built up with i; right hand: keys[i..n-1], built down from i = n.
        auto held = [&](std::size_t m, HeldEntry& e) {
            const double key = keys[m];
            const std::int32_t d = death[order[first + m]];
            if (std::isnan(key) || d <= g + 1) return false;
            e = {key, d};
            return true;
        };
        fresh_low.clear();   // lowest first, grows at its worst end
        fresh_high.clear();  // stack: highest (best) at the back
        for (std::size_t i = 0; i <= n; ++i) {
            HeldEntry e;
            if (i > 0 && held(i - 1, e)) {
                if (fresh_low.empty() || e.death > fresh_low.back().death) fresh_low.push_back(e);
                while (!fresh_high.empty() && fresh_high.back().death <= e.death) fresh_high.pop_back();
                fresh_high.push_back(e);
            }
            const HandState& s = states[chosen[i]];
            merge_stairs<LowFirst>(s.low_left.begin() + static_cast<std::ptrdiff_t>(s.from_low_left), s.low_left.end(),
                                   fresh_low.begin(), fresh_low.end(), next[i].low_left);
            merge_stairs<HighFirst>(s.high_left.begin() + static_cast<std::ptrdiff_t>(s.from_high_left),
                                    s.high_left.end(), fresh_high.rbegin(), fresh_high.rend(), next[i].high_left);
        }
        fresh_low.clear();   // stack: lowest (best) at the back
        fresh_high.clear();  // highest first, grows at its worst end
        for (std::size_t i = n + 1; i-- > 0;) {
            HeldEntry e;
            if (i < n && held(i, e)) {
                while (!fresh_low.empty() && fresh_low.back().death <= e.death) fresh_low.pop_back();
                fresh_low.push_back(e);
                if (fresh_high.empty() || e.death > fresh_high.back().death) fresh_high.push_back(e);
            }
            const HandState& s = states[chosen[i]];
            merge_stairs<LowFirst>(s.low_right.begin() + static_cast<std::ptrdiff_t>(s.from_low_right),
                                   s.low_right.end(), fresh_low.rbegin(), fresh_low.rend(), next[i].low_right);
            merge_stairs<HighFirst>(s.high_right.begin() + static_cast<std::ptrdiff_t>(s.from_high_right),
                                    s.high_right.end(), fresh_high.begin(), fresh_high.end(), next[i].high_right);
        }

        pred_begin.push_back(preds.size());
        preds.insert(preds.end(), chosen.begin(), chosen.end());
        states.swap(next);
    }

    std::size_t x = 0;
    for (std::size_t i = 1; i < states.size(); ++i)
        if (cheaper(states[i].cost, states[x].cost)) x = i;
    for (std::int32_t g = group_count - 1; g >= 0; --g) {
        const std::size_t first = begin[g], n = begin[g + 1] - first;
        for (std::size_t m = 0; m < n; ++m) codes[order[first + m]] = m < x ? 1 : 0;
        x = static_cast<std::size_t>(preds[pred_begin[g] + x]);
    }
    return codes;
}

std::vector<HandNote> read_note_rows(const ValueArray& rows) {
    std::vector<HandNote> notes;
    notes.reserve(rows.size());
    for (const Value& row : rows) {
        double v[3] = {0.0, 0.0, 0.0};
        if (const auto* items = row.get_if<ValueArray>()) {
            for (std::size_t k = 0; k < 3 && k < items->size(); ++k) {
                const Value& item = (*items)[k];
                if (const auto* d = item.get_if<double>()) v[k] = *d;
                else if (const auto* i = item.get_if<std::int64_t>()) v[k] = static_cast<double>(*i);
            }
        }
        notes.push_back({v[0], v[1], v[2]});
    }
    return notes;
}

PackedInt32 hands_split(const ValueArray& rows) {
    const std::vector<HandNote> notes = read_note_rows(rows);
    return split_hands(notes);
}

}  // namespace tarsel

#include "engine/binding.h"

namespace tarsel {
namespace {

struct HandsInstance {};

const ClassDef hands_class = define_class<HandsInstance>("Hands", "RefCounted", Stage::core)
    .static_method("split", &hands_split, {"rows"});

}  // namespace
}  // namespace tarsel
