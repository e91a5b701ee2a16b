// Interval decoding, window events, merging and the final selection, on small score arrays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "hear/events.h"

using namespace tarsel::hear;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace tarsel::hear {
// Found by gtest through argument-dependent lookup, so it lives in the events' namespace; failures
// then print events and intervals field by field.
void PrintTo(const HeardEvent& e, std::ostream* os) {
    *os << "{" << e.start << ", " << e.end << ", code " << e.code << ", vel " << e.velocity << ", on "
        << e.onset_real << ", off " << e.offset_real << "}";
}
void PrintTo(const Interval& i, std::ostream* os) { *os << "(" << i.begin << ", " << i.end << ")"; }
}  // namespace tarsel::hear

namespace {

// Planted to check that NaN never wins and that a NaN diagonal counts as zero.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// One window's scores, all zero unless a case sets them; shared because it is 172 MB.
std::vector<float>& scores() {
    // Built once and shared by every test; each test that writes into it zeroes what it touched,
    // so cases never see another's scores.
    static std::vector<float> s(s_values, 0.0f);
    return s;
}
// End frame, then begin frame, then track fastest: 62190 is 691 begin frames times 90 track slots,
// so at(20, 10, 57) is entry 1244757.
float& at(std::size_t e, std::size_t b, std::size_t t) { return scores()[e * 62190 + b * 90 + t]; }

// One planted score at end frame e and begin frame b; e equal to b is a one-frame diagonal score.
struct Set {
    std::size_t e, b;
    float v;
};
// Scores to plant, the frame decoding resumes from, and the (begin, end) intervals it must return.
struct DecodeCase {
    const char* name;
    std::vector<Set> sets;
    std::uint32_t start;
    std::vector<Interval> want;
};

TEST(DecodeTrack, Table) {
    // Only a positive total wins, ties go to the shorter or eventless path, intervals before the
    // start frame are dropped, and a start past frame 690 still yields the last frame's diagonal.
    const std::vector<DecodeCase> cases = {
        {"all non-positive", {{20, 10, -1.0f}, {300, 300, 0.0f}, {5, 5, -2.0f}}, 0, {}},
        {"single diagonal", {{300, 300, 2.0f}}, 0, {{300, 300}}},
        {"diagonal before the start frame", {{300, 300, 2.0f}}, 301, {}},
        {"start beyond the walk keeps the last frame", {{690, 690, 1.0f}, {300, 300, 1.0f}}, 690, {{690, 690}}},
        {"start far beyond", {{690, 690, 1.0f}}, 5000, {{690, 690}}},
        {"one interval", {{20, 10, 3.0f}}, 0, {{10, 20}}},
        {"shorter wins a tie", {{20, 10, 3.0f}, {25, 10, 3.0f}}, 0, {{10, 20}}},
        {"longer wins when higher", {{20, 10, 3.0f}, {25, 10, 3.5f}}, 0, {{10, 25}}},
        {"no event wins a zero tie", {{20, 10, 0.0f}}, 0, {}},
        {"NaN never wins", {{20, 10, nan_f}, {21, 10, nan_f}}, 0, {}},
        {"NaN diagonal counts as zero", {{20, 10, 1.0f}, {10, 10, nan_f}}, 0, {{10, 20}}},
        {"chain shares a frame", {{20, 10, 1.0f}, {30, 20, 1.0f}}, 0, {{10, 20}, {20, 30}}},
        {"diagonal in front of its event", {{20, 10, 1.0f}, {10, 10, 0.5f}}, 0, {{10, 10}, {10, 20}}},
        {"frames inside an event are skipped", {{40, 10, 5.0f}, {20, 20, 0.5f}}, 0, {{10, 40}}},
        {"event to the last frame", {{690, 600, 1.0f}}, 0, {{600, 690}}},
        {"start inside an event walks from there", {{40, 10, 5.0f}, {50, 45, 1.0f}}, 20, {{45, 50}}},
        // Two overlapping candidates: (10, 30) scores 3, (10, 20) + (20, 40) scores 4.
        {"best chain", {{30, 10, 3.0f}, {20, 10, 2.0f}, {40, 20, 2.0f}}, 0, {{10, 20}, {20, 40}}},
    };
    const std::vector<std::size_t> tracks = {0, 57, 89};
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t t : tracks) {
            for (const Set& s : c.sets) {
                at(s.e, s.b, t) = s.v;
            }
            EXPECT_EQ(decode_track(scores().data(), t, c.start), c.want) << "track " << t;
        }
        // All tracks resume from the same frame; the three planted tracks must give the case's
        // intervals and every all-zero track none.
        std::array<std::uint32_t, track_count> resume{};
        resume.fill(c.start);
        const WindowIntervals all = decode_tracks(scores().data(), resume);
        for (std::size_t u = 0; u < track_count; ++u) {
            const bool set = std::find(tracks.begin(), tracks.end(), u) != tracks.end();
            EXPECT_EQ(all[u], set ? c.want : std::vector<Interval>{}) << "track " << u;
        }
        for (std::size_t t : tracks) {
            for (const Set& s : c.sets) {
                at(s.e, s.b, t) = 0.0f;
            }
        }
    }
}

// Every track decoded at once gives what one track at a time gives, on scores with many
// ties, NaNs and negative values.
TEST(DecodeTrack, AllTracksMatchOneTrack) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(-8, 3);
    std::vector<float>& s = scores();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const int v = pick(rng);
        // Values −8 to 2 become −2.0 to 0.5 in quarter steps and 3 becomes NaN, one draw in
        // twelve: a coarse grid full of exact ties.
        s[i] = v == 3 ? nan_f : static_cast<float>(v) * 0.25f;
    }
    std::array<std::uint32_t, track_count> resume{};
    for (std::size_t t = 0; t < track_count; ++t) {
        // Resume frames cover 0 to 719, some past the last frame 690; track 19 resumes at 703.
        resume[t] = static_cast<std::uint32_t>((t * 37) % 720);
    }
    const WindowIntervals all = decode_tracks(s.data(), resume);
    std::size_t total = 0;
    for (std::size_t t = 0; t < track_count; t += 11) {
        EXPECT_EQ(all[t], decode_track(s.data(), t, resume[t])) << "track " << t;
        total += all[t].size();
    }
    EXPECT_GT(total, 10u);
    std::fill(s.begin(), s.end(), 0.0f);
}

TEST(TimeShift, KnownValues) {
    EXPECT_EQ(time_shift(0.0f), 0.0f);
    // Clamped at ±0.5: for a = 200 the mean below is almost 1, and (1 − 0.5) / 0.99 ≈ 0.505.
    EXPECT_EQ(time_shift(200.0f), 0.5f);
    EXPECT_EQ(time_shift(-200.0f), -0.5f);
    EXPECT_TRUE(std::isnan(time_shift(nan_f)));
    // Mean of the density e^(a x) on [0, 1], less 0.5, over 0.99: the series and the closed
    // form meet near a = 0.
    for (float a : {-6.0f, -1.0f, -0.002f, 0.003f, 0.5f, 3.0f}) {
        // For a = −1 this is about 0.418, so the expected shift is (0.418 − 0.5) / 0.99 ≈ −0.083;
        // near a = 0 its terms cancel, which the 2e-4 tolerance allows for.
        const double mean = 1.0 / (1.0 - std::exp(-double(a))) - 1.0 / a;
        EXPECT_NEAR(time_shift(a), std::clamp((mean - 0.5) / 0.99, -0.5, 0.5), 2e-4) << a;
    }
    EXPECT_LT(time_shift(-1.0f), 0.0f);
    EXPECT_EQ(time_shift(1.0f), -time_shift(-1.0f));
}

// A stand-in for the second network: fixed rows per interval, checking the feature rows.
struct Heads {
    // Rows shorter than 128 are padded with −1; intervals past the given rows get an all-zero row,
    // and past the given offset rows {0, 0, −1, −1}.
    std::vector<std::vector<float>> velocity;  // per interval (128 or fewer values)
    std::vector<std::array<float, 4>> of;
    std::vector<float> seen_feat;
    std::size_t seen_z = 0;
    int runs = 0;
    HeadsRun run() {
        return [this](std::vector<float>& feat, std::size_t z) {
            ++runs;
            seen_feat = feat;
            seen_z = z;
            HeadsOutput out;
            for (std::size_t i = 0; i < z; ++i) {
                std::vector<float> row = i < velocity.size() ? velocity[i] : std::vector<float>(128, 0.0f);
                row.resize(128, -1.0f);
                out.velocity.insert(out.velocity.end(), row.begin(), row.end());
                const std::array<float, 4> o = i < of.size() ? of[i] : std::array<float, 4>{0, 0, -1, -1};
                out.of.insert(out.of.end(), o.begin(), o.end());
            }
            return out;
        };
    }
};

std::vector<float> row_peak(std::size_t k) {
    std::vector<float> row(128, 0.0f);
    row[k] = 1.0f;
    return row;
}

TEST(WindowEvents, FeaturesTimesFlagsAndNext) {
    std::vector<float> ctx(ctx_values);
    for (std::size_t i = 0; i < ctx.size(); ++i) {
        // Each value depends on its position, so a row read from the wrong track or frame differs.
        ctx[i] = static_cast<float>(i % 1000) * 0.001f;
    }
    WindowIntervals iv;
    iv[0] = {{0, 100}};              // sustain pedal from the window's start
    iv[41] = {{10, 20}, {20, 30}};   // key 60
    iv[89] = {{300, 689}, {400, 688}};  // key 108 (order kept as given)
    Heads heads;
    heads.velocity = {row_peak(5), row_peak(80), std::vector<float>(128, 2.0f), std::vector<float>(128, nan_f),
                      row_peak(127)};
    // Values of 200 shift (10, 20) late by time_shift(200) = 0.5 frame at both ends; −200 moves
    // the start of (20, 30) half a frame early; a positive fourth value makes the end of (300,
    // 689) a real offset.
    heads.of = {{0, 0, -1, -1}, {200, 200, -1, -1}, {-200, 0, -1, -1}, {0, 0, -1, 1}, {0, 0, -1, -1}};
    WindowEvents out;
    ASSERT_EQ(window_events(iv, ctx.data(), heads.run(), out), std::nullopt);
    // Five intervals in one run: the pedal's, two on track 41, two on track 89.
    ASSERT_EQ(heads.seen_z, 5u);
    // Row of (20, 30) of track 41: ctx at frame 20, at frame 30, their products.
    const float* row = &heads.seen_feat[2 * 768];
    // Rows are 768 = 3 × 256 values; context holds 256 values per frame and 691 frames per track,
    // so frame 20 of track 41 starts at (41·691 + 20)·256.
    const std::size_t on = (41 * 691 + 20) * 256, off = (41 * 691 + 30) * 256;
    for (std::size_t k : {0u, 100u, 255u}) {
        EXPECT_EQ(row[k], ctx[on + k]);
        EXPECT_EQ(row[256 + k], ctx[off + k]);
        EXPECT_EQ(row[512 + k], ctx[on + k] * ctx[off + k]);
    }
    ASSERT_EQ(out.events.size(), 5u);
    const double f = 1024.0 / 44100.0;
    const HeardEvent& pedal = out.events[0];
    // Track 0 is code −64; the pedal, starting at the window's first frame, has no real onset,
    // while its end at frame 100 is a real offset.
    EXPECT_EQ(pedal.code, -64);
    EXPECT_EQ(pedal.velocity, 5);
    EXPECT_FALSE(pedal.onset_real);
    EXPECT_TRUE(pedal.offset_real);
    EXPECT_DOUBLE_EQ(pedal.end, 100 * f);
    // (10, 20) shifted late by half a frame each; (20, 30) shifted early, so its start is
    // held at the previous end.
    EXPECT_EQ(out.events[1].code, 60);
    EXPECT_EQ(out.events[1].velocity, 80);
    EXPECT_DOUBLE_EQ(out.events[1].start, 10.5 * f);
    EXPECT_DOUBLE_EQ(out.events[1].end, 20.5 * f);
    EXPECT_EQ(out.events[2].velocity, 0);  // equal scores everywhere
    EXPECT_DOUBLE_EQ(out.events[2].start, out.events[1].end);
    EXPECT_DOUBLE_EQ(out.events[2].end, 30 * f);
    EXPECT_TRUE(out.events[2].onset_real);
    // Ends at 689: open unless the network says present; at 688: closed.
    EXPECT_EQ(out.events[3].velocity, 0);  // NaN row
    EXPECT_TRUE(out.events[3].offset_real);
    EXPECT_TRUE(out.events[4].offset_real);
    EXPECT_EQ(out.events[4].velocity, 127);
    // (400, 688) begins inside (300, 689), so its start is held at 689·f; its end, 688·f, falls
    // before that, so it becomes the start plus 1e-8 s.
    EXPECT_DOUBLE_EQ(out.events[4].start, out.events[3].end);  // prev carries
    EXPECT_DOUBLE_EQ(out.events[4].end, out.events[4].start + 1e-8);
    // Per track a frame taken from its intervals' ends: 100, 30 and 688 here, and 0 for a track
    // with none; it stays 688 when the end at 689 turns open below.
    EXPECT_EQ(out.next[0], 100u);
    EXPECT_EQ(out.next[41], 30u);
    EXPECT_EQ(out.next[89], 688u);
    EXPECT_EQ(out.next[2], 0u);

    // Same output reused: events are replaced, and with a fourth value of −1 the end at 689 is no
    // longer a real offset.
    heads.of[3] = {0, 0, -1, -1};
    ASSERT_EQ(window_events(iv, ctx.data(), heads.run(), out), std::nullopt);
    EXPECT_FALSE(out.events[3].offset_real);
    EXPECT_EQ(out.next[89], 688u);
}

TEST(WindowEvents, NoIntervalsRunNothingAndShortOutputsFail) {
    std::vector<float> ctx(ctx_values, 0.0f);
    Heads heads;
    WindowEvents out;
    out.next.fill(9);
    // Without intervals the network never runs, the events stay empty and every next entry is
    // reset from 9 to 0.
    ASSERT_EQ(window_events(WindowIntervals{}, ctx.data(), heads.run(), out), std::nullopt);
    EXPECT_EQ(heads.runs, 0);
    EXPECT_THAT(out.events, IsEmpty());
    EXPECT_EQ(out.next, (std::array<std::uint32_t, track_count>{}));

    WindowIntervals iv;
    iv[3] = {{1, 2}, {4, 5}};
    // Velocity output one value short of z·128, and below offset output one short of z·4, must
    // each come back as an error.
    const HeadsRun short_velocity = [](std::vector<float>&, std::size_t z) {
        return HeadsOutput{std::nullopt, std::vector<float>(z * 128 - 1), std::vector<float>(z * 4)};
    };
    const HeadsRun short_of = [](std::vector<float>&, std::size_t z) {
        return HeadsOutput{std::nullopt, std::vector<float>(z * 128), std::vector<float>(z * 4 - 1)};
    };
    const HeadsRun failing = [](std::vector<float>&, std::size_t) {
        return HeadsOutput{std::string("run failed: reason"), {}, {}};
    };
    EXPECT_NE(window_events(iv, ctx.data(), short_velocity, out), std::nullopt);
    EXPECT_NE(window_events(iv, ctx.data(), short_of, out), std::nullopt);
    EXPECT_EQ(window_events(iv, ctx.data(), failing, out), std::string("run failed: reason"));
}

HeardEvent ev(double s, double e, std::int32_t code, bool on, bool off, std::int32_t vel = 50) {
    return HeardEvent{s, e, code, vel, on, off};
}

TEST(Merge, ContinueReplaceAppendDrop) {
    MergedLists lists;
    // The −8.0 offset moves the event to 10.0 to 12.4; its offset is not real, so it stays open.
    merge_window_events(lists, {ev(18.0, 20.4, 60, true, false)}, -8.0);  // 10.0 .. 12.4, open
    // No real onset, so it continues the open event: start 10.0, velocity 50 and real onset are
    // kept, end 12.9 and the real offset are taken.
    merge_window_events(lists, {ev(9.9, 12.9, 60, false, true, 90)}, 0.0);
    // Lists are indexed by track: key 60 is track 41, key 21 track 2, code −64 track 0.
    ASSERT_THAT(lists[41], ElementsAre(ev(10.0, 12.9, 60, true, true)));

    MergedLists replaced;
    merge_window_events(replaced, {ev(10.0, 12.4, 60, true, false)}, 0.0);
    // A real onset at 12.0, inside the open 10.0 to 12.4 event, replaces it.
    merge_window_events(replaced, {ev(12.0, 13.0, 60, true, false, 70)}, 0.0);
    EXPECT_THAT(replaced[41], ElementsAre(ev(12.0, 13.0, 60, true, false, 70)));

    // A continuation with nothing to continue is dropped; one that ends earlier keeps the end.
    MergedLists other;
    merge_window_events(other, {ev(1.0, 2.0, -64, false, true)}, 0.0);
    EXPECT_THAT(other[0], IsEmpty());
    merge_window_events(other, {ev(1.0, 5.0, -64, true, false), ev(6.0, 7.0, -64, true, true)}, 0.0);
    merge_window_events(other, {ev(6.5, 6.8, -64, false, false)}, 0.0);
    EXPECT_THAT(other[0], ElementsAre(ev(1.0, 5.0, -64, true, false), ev(6.0, 7.0, -64, true, false)));

    // Times below zero and NaN times are raised.
    MergedLists low;
    merge_window_events(low, {ev(-3.0, -1.0, 21, true, true), ev(std::nan(""), std::nan(""), 22, true, true)}, 0.0);
    EXPECT_THAT(low[2], ElementsAre(ev(0.0, 0.0, 21, true, true)));
    EXPECT_THAT(low[3], ElementsAre(ev(0.0, 0.0, 22, true, true)));
}

TEST(Finish, SelectSortTrim) {
    MergedLists lists;
    // (1, 2.5) is trimmed to the next start, 2.0; the open (2, 3), last in its list, is kept and
    // closed.
    lists[41] = {ev(1.0, 2.5, 60, true, true), ev(2.0, 3.0, 60, true, false)};
    // An open event followed by another in its list is dropped.
    lists[42] = {ev(0.5, 0.7, 61, true, false), ev(5.0, 6.0, 61, true, false)};  // first never closed
    lists[0] = {ev(0.0, 4.0, -64, true, true), ev(3.0, 8.0, -64, true, false)};
    lists[40] = {ev(1.0, 2.5, 59, true, true)};
    lists[43] = {ev(1.0, 2.5, 62, true, true)};
    lists[1] = {ev(1.0, 2.5, -67, true, true)};
    const std::vector<HeardEvent> got = finish_events(lists);
    // Sorted before the trim, so the trimmed key 60 keeps its place among equal starts.
    EXPECT_THAT(got, ElementsAre(ev(0.0, 3.0, -64, true, true), ev(1.0, 2.5, -67, true, true),
                                 ev(1.0, 2.5, 59, true, true), ev(1.0, 2.0, 60, true, true),
                                 ev(1.0, 2.5, 62, true, true), ev(2.0, 3.0, 60, true, true),
                                 ev(3.0, 8.0, -64, true, true), ev(5.0, 6.0, 61, true, true)));
}

TEST(Finish, SortIsStable) {
    std::vector<HeardEvent> v = {ev(1, 2, 60, true, true, 1), ev(1, 2, 60, true, true, 2),
                                 ev(1, 1.5, 70, true, true, 3), ev(0.5, 9, 80, true, true, 4),
                                 ev(1, 2, 50, true, true, 5)};
    // Start, then end, then code: (0.5, 9), then (1, 1.5), then code 50 before the two code-60
    // events, which keep their input order 1, 2.
    sort_heard_events(v);
    std::vector<std::int32_t> order;
    for (const HeardEvent& e : v) {
        order.push_back(e.velocity);
    }
    EXPECT_THAT(order, ElementsAre(4, 3, 5, 1, 2));
}

}  // namespace
