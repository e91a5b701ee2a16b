// Interval decoding, window events, merging and the final selection of events.
#include "hear/events.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarsel::hear {
namespace {

// Frames of a window run 0..690; one end frame covers 691 begin frames of 90 tracks each, which
// gives the 62190-value stride.
constexpr std::size_t last_frame = frames_per_window - 1;  // 690
constexpr std::size_t end_stride = frames_per_window * track_count;  // 62190 values per end frame
// A frame lasts 1024/44100 seconds, about 23.2 ms, so frame f plus a shift u lies at (f + u) *
// 1024 / 44100 seconds.
constexpr double frame_seconds_num = 1024.0;
constexpr double sample_rate = 44100.0;

float positive_or_zero(float v) { return v > 0.0f ? v : 0.0f; }  // NaN gives 0

// Score of an event on track t that begins at frame b and ends at frame e, in the
// [end][begin][track] layout; e == b is the one-frame score.
float score(const float* s, std::size_t e, std::size_t b, std::size_t t) {
    return s[e * end_stride + b * track_count + t];
}

// The walk over one track's choices `b` (element i at b[i * stride]).
std::vector<Interval> walk(const float* s, std::size_t t, std::uint32_t start, const std::int32_t* b,
                           std::size_t stride) {
    // Follows the recorded choices forward from `start`. A frame with a positive one-frame score
    // gives the interval (at, at). Then a choice c >= 0 gives (at, at + 1 + c) and jumps to its
    // end, while -1 steps one frame. Example: choice 3 at frame 10 gives (10, 14), and the walk
    // resumes at 14, which can add its own one-frame interval. Choices exist only for frames
    // 0..689, so frame 690 is checked after the loop.
    std::vector<Interval> out;
    std::size_t at = start;
    while (at <= last_frame - 1) {
        if (score(s, at, at, t) > 0.0f) {
            out.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at)});
        }
        const std::int32_t choice = b[at * stride];
        if (choice >= 0) {
            const std::size_t end = at + 1 + static_cast<std::size_t>(choice);
            out.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end)});
            at = end;
        } else {
            ++at;
        }
    }
    if (score(s, last_frame, last_frame, t) > 0.0f) {
        out.push_back({static_cast<std::uint32_t>(last_frame), static_cast<std::uint32_t>(last_frame)});
    }
    return out;
}

// Offers one end frame's candidates to one begin frame, all tracks at once, four lanes at a
// time (the compiler turns the plain loop back into branches). A lane whose total is NaN
// compares false and keeps its best.
void offer(const float* a_end, const float* row, float* best, std::int32_t* choice, std::int32_t length) {
    using Floats = float __attribute__((vector_size(16)));
    using Ints = std::int32_t __attribute__((vector_size(16)));
    const Ints lengths = {length, length, length, length};
    std::size_t t = 0;
    for (; t + 4 <= track_count; t += 4) {
        Floats a, r, old;
        Ints old_choice;
        std::memcpy(&a, a_end + t, sizeof a);
        std::memcpy(&r, row + t, sizeof r);
        std::memcpy(&old, best + t, sizeof old);
        std::memcpy(&old_choice, choice + t, sizeof old_choice);
        const Floats c = a + r;
        // A tie goes to the candidate, so among equal totals the one offered last stays.
        const Ints wins = c >= old;
        const Floats new_best = wins ? c : old;
        const Ints new_choice = wins ? lengths : old_choice;
        std::memcpy(best + t, &new_best, sizeof new_best);
        std::memcpy(choice + t, &new_choice, sizeof new_choice);
    }
    // Handles tracks left over after the four-lane loop; with 90 tracks, 88 go four at a time and
    // the last two go here.
    for (; t < track_count; ++t) {
        const float c = a_end[t] + row[t];
        if (c >= best[t]) {
            best[t] = c;
            choice[t] = length;
        }
    }
}

}  // namespace

// Tracks 0 and 1 are the pedals; track k >= 2 is key k + 19, so track 2 gives 21 and track 89
// gives 108.
std::int32_t track_code(std::size_t track) {
    if (track == 0) {
        return -64;
    }
    if (track == 1) {
        return -67;
    }
    return static_cast<std::int32_t>(track) + 19;
}

// Inverts track_code for the codes it makes. Any other negative code wraps through code - 19 to a
// huge size_t, which merge_window_events skips by comparing with track_count.
std::size_t code_track(std::int32_t code) {
    if (code == -64) {
        return 0;
    }
    if (code == -67) {
        return 1;
    }
    return static_cast<std::size_t>(code - 19);
}

std::vector<Interval> decode_track(const float* s, std::size_t t, std::uint32_t start_frame) {
    // a[i] is the best total from frame i to 690. b[i] is the chosen length for an event beginning
    // at i, or -1 when none beats skipping frame i. Frame 690 needs no entry, since no longer
    // event can begin there.
    std::vector<float> a(frames_per_window);
    std::vector<std::int32_t> b(last_frame);
    // The last frame can only hold its own one-frame event, counted only when its score is
    // positive.
    a[last_frame] = positive_or_zero(score(s, last_frame, last_frame, t));
    for (std::size_t i = last_frame; i-- > 0;) {
        // Starting from a[i + 1] means no longer event begins at i. A candidate must beat it
        // strictly, so ties keep "none", and scanning e upward keeps the earliest end among equal
        // totals. Example: if ending at 14 is best for i = 10, choice is 3.
        float best = a[i + 1];
        std::int32_t choice = -1;
        for (std::size_t e = i + 1; e <= last_frame; ++e) {
            const float c = a[e] + score(s, e, i, t);
            if (c > best) {
                best = c;
                choice = static_cast<std::int32_t>(e - i - 1);
            }
        }
        // The one-frame score is added after the choice is made and is never negative, so it
        // cannot change the choice; walk emits it separately.
        a[i] = best + positive_or_zero(score(s, i, i, t));
        b[i] = choice;
    }
    return walk(s, t, start_frame, b.data(), 1);
}

WindowIntervals decode_tracks(const float* s, const std::array<std::uint32_t, track_count>& resume_frame) {
    // The same maxima as decode_track, with `s` read front to back: end frames run from
    // 690 down, and each offers its candidates to every earlier begin frame at once. For a
    // begin frame i the candidates then arrive latest end first and "no event" last, so
    // taking a candidate that is >= the best so far leaves the earliest of equal totals, as
    // the ascending scan with > does; a NaN total still never wins.
    // a[e][t]: best total of frames e..690; best and choice per begin frame and track.
    std::vector<float> a(frames_per_window * track_count);
    // best starts at -infinity, so any non-NaN candidate replaces it; choice -1 means "no event".
    std::vector<float> best(frames_per_window * track_count, -std::numeric_limits<float>::infinity());
    std::vector<std::int32_t> choice(frames_per_window * track_count, -1);
    // No end frame comes after 690 to offer it anything, so its best is 0 and a[690] is just its
    // positive one-frame score, as in decode_track.
    std::fill_n(&best[last_frame * track_count], track_count, 0.0f);
    for (std::size_t e = last_frame + 1; e-- > 0;) {
        float* ae = &a[e * track_count];
        float* be = &best[e * track_count];
        std::int32_t* ce = &choice[e * track_count];
        const float* diag = s + e * end_stride + e * track_count;
        if (e < last_frame) {
            const float* next = &a[(e + 1) * track_count];
            for (std::size_t t = 0; t < track_count; ++t) {
                // Every later end has already offered to begin frame e, so only the "no event"
                // option a[e + 1] is left to compare; with >=, it wins ties.
                const bool none = next[t] >= be[t];
                be[t] = none ? next[t] : be[t];
                ce[t] = none ? -1 : ce[t];
            }
        }
        for (std::size_t t = 0; t < track_count; ++t) {
            // As in decode_track, the one-frame score is added on top of the winner.
            ae[t] = be[t] + positive_or_zero(diag[t]);
        }
        const float* row = s + e * end_stride;
        // row starts at s[e][0][0] and advances 90 floats per begin frame, so the reads run
        // through `s` in memory order.
        for (std::size_t b = 0; b < e; ++b, row += track_count) {
            offer(ae, row, &best[b * track_count], &choice[b * track_count], static_cast<std::int32_t>(e - b - 1));
        }
    }
    WindowIntervals out;
    for (std::size_t t = 0; t < track_count; ++t) {
        // Choices are stored [begin][track], so track t's choice for frame i sits at i * 90 + t.
        out[t] = walk(s, t, resume_frame[t], choice.data() + t, track_count);
    }
    return out;
}

// p is the sigmoid of the logit, and g maps p in 0..1 onto 0..1. Both terms of the closed form
// blow up near p = 0.5, so a cubic in d = p - 0.5 is used between 0.499 and 0.501. Example: logit
// 0 gives p 0.5, g 0.5 and shift 0.
float time_shift(float logit) {
    const float p = 1.0f / (1.0f + std::exp(-logit));
    float g;
    if (p > 0.499f && p <= 0.501f) {
        const float d = p - 0.5f;
        g = (0.35555556f * d * d + 0.33333334f) * d + 0.5f;
    } else {
        g = 1.0f / (std::log(1.0f - p) - std::log(p)) + p / (2.0f * p - 1.0f);
    }
    // Dividing by 0.99 lets a saturated g pass the bounds: p rounding to 1 makes the log term
    // -infinity, g 1 and the shift about 0.505, clamped to 0.5. NaN fails both tests and passes
    // through.
    float shift = (g - 0.5f) / 0.99f;
    if (shift < -0.5f) {
        shift = -0.5f;
    }
    if (shift > 0.5f) {
        shift = 0.5f;
    }
    return shift;
}

std::optional<std::string> window_events(const WindowIntervals& intervals, const float* ctx, const HeadsRun& heads,
                                         WindowEvents& out) {
    out.events.clear();
    out.next.fill(0);
    // Intervals of all tracks are counted first so that their feature rows go to the heads as one
    // batch.
    std::size_t z_count = 0;
    for (const auto& list : intervals) {
        z_count += list.size();
    }
    if (z_count == 0) {
        return std::nullopt;
    }
    std::vector<float> feat(z_count * feat_width);
    std::size_t z = 0;
    for (std::size_t t = 0; t < track_count; ++t) {
        for (const Interval& iv : intervals[t]) {
            // Each row holds the begin frame's 256 context values, the end frame's, and their
            // elementwise product. Rows go in track order, then interval order, and output row z
            // is read back in the same order.
            const float* on = ctx + (t * frames_per_window + iv.begin) * ctx_width;
            const float* off = ctx + (t * frames_per_window + iv.end) * ctx_width;
            float* row = &feat[z * feat_width];
            for (std::size_t k = 0; k < ctx_width; ++k) {
                row[k] = on[k];
                row[ctx_width + k] = off[k];
                row[2 * ctx_width + k] = on[k] * off[k];
            }
            ++z;
        }
    }
    HeadsOutput heads_out = heads(feat, z_count);
    if (heads_out.error) {
        return heads_out.error;
    }
    // Sizes are checked in whole rows; any extra rows are ignored.
    if (heads_out.velocity.size() / velocity_width < z_count) {
        return std::string("transkun-heads.onnx: output velocity holds fewer rows than the intervals");
    }
    if (heads_out.of.size() / of_width < z_count) {
        return std::string("transkun-heads.onnx: output of holds fewer rows than the intervals");
    }
    out.events.reserve(z_count);
    z = 0;
    for (std::size_t t = 0; t < track_count; ++t) {
        double prev = 0.0;
        for (const Interval& iv : intervals[t]) {
            const float* vel = &heads_out.velocity[z * velocity_width];
            // Velocity is the index of the largest of the 128 scores, the first one on ties, and
            // stays 0 if every score is NaN.
            float best = std::numeric_limits<float>::lowest();
            std::int32_t velocity = 0;
            for (std::size_t k = 0; k < velocity_width; ++k) {
                if (vel[k] > best) {
                    best = vel[k];
                    velocity = static_cast<std::int32_t>(k);
                }
            }
            const float* of = &heads_out.of[z * of_width];
            const float u_on = time_shift(of[0]);
            const float u_off = time_shift(of[1]);
            // Example: begin frame 100 with shift 0.25 gives 100.25 * 1024 / 44100, about 2.328 s
            // from the window start.
            const double on_time = (iv.begin + static_cast<double>(u_on)) * frame_seconds_num / sample_rate;
            // prev is the end of this track's previous event, so a track's events never overlap; a
            // NaN onset time falls back to prev.
            const double start = on_time > prev ? on_time : prev;
            const double off_time = (iv.end + static_cast<double>(u_off)) * frame_seconds_num / sample_rate;
            // Every event lasts at least 1e-8 s; a NaN offset time falls back to that too.
            const double shortest = start + 1e-8;
            const double end = off_time > shortest ? off_time : shortest;
            prev = end;
            HeardEvent ev;
            ev.start = start;
            ev.end = end;
            ev.code = track_code(t);
            ev.velocity = velocity;
            // An interval starting at frame 0, or ending at 689 or later, may continue across the
            // window edge. Its onset or offset counts as real only when the presence logit of[2]
            // or of[3] is positive.
            ev.onset_real = iv.begin != 0 || of[2] > 0.0f;
            ev.offset_real = iv.end < last_frame - 1 || of[3] > 0.0f;
            out.events.push_back(ev);
            if (ev.offset_real) {
                // next keeps, per track, the end frame of the last interval with a real offset,
                // and 0 when there is none.
                out.next[t] = iv.end;
            }
            ++z;
        }
    }
    return std::nullopt;
}

void merge_window_events(MergedLists& lists, const std::vector<HeardEvent>& events, double k_seconds) {
    for (const HeardEvent& ev : events) {
        // A NaN or negative start becomes 0 and the end is raised to at least the start, so merged
        // times are never NaN and never run backwards.
        double s = ev.start + k_seconds;
        if (!(s >= 0.0)) {
            s = 0.0;
        }
        double e = ev.end + k_seconds;
        if (!(e >= s)) {
            e = s;
        }
        const std::size_t track = code_track(ev.code);
        if (track >= track_count) {
            continue;
        }
        std::vector<HeardEvent>& list = lists[track];
        // Stored events always carry onset_real true; only offset_real varies.
        const HeardEvent fresh{s, e, ev.code, ev.velocity, true, ev.offset_real};
        // An event that starts before the list's last event ends overlaps it. A real onset
        // replaces that event; otherwise the event continues it, extending its end and taking its
        // offset flag. Example: last ends at 10.3 and a continuing event spans 10.1..12.0, so last
        // now ends at 12.0.
        if (!list.empty() && list.back().end > s) {
            HeardEvent& last = list.back();
            if (ev.onset_real) {
                last = fresh;
            } else {
                if (e > last.end) {
                    last.end = e;
                }
                last.offset_real = ev.offset_real;
            }
        } else if (ev.onset_real) {
            list.push_back(fresh);
        }
    }
}

void sort_heard_events(std::vector<HeardEvent>& events) {
    std::stable_sort(events.begin(), events.end(), [](const HeardEvent& x, const HeardEvent& y) {
        if (x.start != y.start) {
            return x.start < y.start;
        }
        if (x.end != y.end) {
            return x.end < y.end;
        }
        return x.code < y.code;
    });
}

std::vector<HeardEvent> finish_events(const MergedLists& lists) {
    std::vector<HeardEvent> out;
    for (const auto& list : lists) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            HeardEvent ev = list[i];
            // The last event of each list is kept even when its offset was never seen.
            if (i + 1 == list.size()) {
                ev.offset_real = true;
            }
            if (ev.offset_real) {
                out.push_back(ev);
            }
        }
    }
    sort_heard_events(out);
    // Codes run from -67 to 108; the most recent event of each, by position in `out`.
    constexpr std::int32_t lowest_code = -67;
    // SIZE_MAX marks a code with no event yet; the 256 slots cover codes -67..188.
    std::vector<std::size_t> recent(256, SIZE_MAX);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int32_t slot = out[i].code - lowest_code;
        if (slot < 0 || slot >= 256) {
            continue;
        }
        std::size_t& j = recent[static_cast<std::size_t>(slot)];
        // Since out is sorted by start, the earlier event of the same code is cut where this one
        // starts. Example: code 60 on 1.0..2.5, then 2.0..3.0, becomes 1.0..2.0.
        if (j != SIZE_MAX && out[j].end > out[i].start) {
            out[j].end = out[i].start;
        }
        j = i;
    }
    return out;
}

}  // namespace tarsel::hear
