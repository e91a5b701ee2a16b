// Interval decoding of the first network's scores and the note and pedal events built from
// it: per-track semi-Markov decoding, the events of one 16-second window (with the second
// network's velocities and shifts), their merge across windows, and the final selection.
// Everything here runs on the transcription job's thread and touches only its data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::hear {

inline constexpr std::size_t frames_per_window = 691;
inline constexpr std::size_t track_count = 90;
inline constexpr std::size_t ctx_width = 256;
// Values of the first network's outputs one window needs.
inline constexpr std::size_t s_values = frames_per_window * frames_per_window * track_count;
inline constexpr std::size_t ctx_values = track_count * frames_per_window * ctx_width;
inline constexpr std::size_t feat_width = 3 * ctx_width;
inline constexpr std::size_t velocity_width = 128;
inline constexpr std::size_t of_width = 4;

// One decoded event. Times are seconds: window-relative out of `window_events`, from the
// start of the audio once merged.
struct HeardEvent {
    double start = 0.0;
    double end = 0.0;
    std::int32_t code = 0;  // 21..108 a key, -64 sustain pedal, -67 soft pedal
    std::int32_t velocity = 0;  // 0..127
    bool onset_real = false;
    bool offset_real = false;
    bool operator==(const HeardEvent&) const = default;
};

std::int32_t track_code(std::size_t track);
// The merged list an event of `code` belongs to.
std::size_t code_track(std::int32_t code);

// (begin frame, end frame) of one track in one window, begin <= end <= 690.
struct Interval {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool operator==(const Interval&) const = default;
};

using WindowIntervals = std::array<std::vector<Interval>, track_count>;

// The intervals of track `t` from `start_frame` on. `s` holds at least `s_values` floats,
// laid out [end][begin][track]. Reads one track with a stride; the job decodes all tracks
// at once with `decode_tracks`, which gives the same intervals.
std::vector<Interval> decode_track(const float* s, std::size_t t, std::uint32_t start_frame);

// Every track's intervals, reading `s` in its memory order (the 90 tracks of one (end,
// begin) pair together). `resume_frame` holds one start frame per track.
WindowIntervals decode_tracks(const float* s, const std::array<std::uint32_t, track_count>& resume_frame);

// A shift logit to a shift in frames, -0.5..0.5 (NaN stays NaN). 32-bit arithmetic.
float time_shift(float logit);

// What the second network gives for a batch of Z intervals: at least Z x 128 velocity
// scores and Z x 4 shift and presence logits, or an error text.
struct HeadsOutput {
    std::optional<std::string> error;
    std::vector<float> velocity;
    std::vector<float> of;
};
// Runs the second network on `feat` (Z rows of 768 values).
using HeadsRun = std::function<HeadsOutput(std::vector<float>& feat, std::size_t z)>;

struct WindowEvents {
    std::vector<HeardEvent> events;
    std::array<std::uint32_t, track_count> next{};  // per track, the end frame of its last closed event
};

// The window's events; the heads run only when there is an interval. `ctx` holds at least
// `ctx_values` floats laid out [track][frame][256]. Gives the run's error text unchanged, or
// a text of ours when an output is too short.
std::optional<std::string> window_events(const WindowIntervals& intervals, const float* ctx, const HeadsRun& heads,
                                         WindowEvents& out);

using MergedLists = std::array<std::vector<HeardEvent>, track_count>;

// Adds a window's events, shifted by `k_seconds`, to the merged per-track lists.
void merge_window_events(MergedLists& lists, const std::vector<HeardEvent>& events, double k_seconds);

// Stable sort by start, then end, then code, ascending.
void sort_heard_events(std::vector<HeardEvent>& events);

// The events whose offset was seen (and the last of each track), sorted, with each event
// cut where the next event of its code starts.
std::vector<HeardEvent> finish_events(const MergedLists& lists);

}  // namespace tarsel::hear
