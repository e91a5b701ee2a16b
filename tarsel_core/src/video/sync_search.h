// The search of the video sync: where a list of played notes lines up with a video's
// sound. Works on 16 kHz mono samples as floats; pure functions, any thread.
//
// Steps: a 10 ms log-energy envelope gives an onset strength; velocity-weighted note
// impulses are correlated with it at every 10 ms lag (the coarse shift); the attack times
// ("strikes") of isolated notes, found on a 1 ms envelope, refine it and give the figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarsel {

inline constexpr double sync_sample_rate = 16000.0;

// A group of consecutive kept strikes.
struct SyncPart {
    double time = 0.0;    // s, notes' axis: onset of the group's middle strike
    double median = 0.0;  // ms, median signed residual
    double p90 = 0.0;     // ms, 90th percentile of the absolute residuals
    std::int64_t count = 0;
};

struct SyncResult {
    std::string why;     // "" on success, else "sound", "notes" or "strikes"
    double shift = 0.0;  // s: a note at t sounds at t + shift in the video
    std::int64_t strikes = 0;
    double length = 0.0;  // s of decoded sound; 0 for "sound" and "notes"
    double p90 = 0.0;     // ms
    std::vector<SyncPart> parts;
};

// 16-bit little-endian mono samples as the decoder wrote them, read as sample / 32768
// where they lie (any byte alignment), so the sound is never copied whole into floats.
struct Pcm16Samples {
    const unsigned char* bytes = nullptr;
    std::size_t count = 0;
    std::size_t size() const { return count; }
    float operator[](std::size_t i) const {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
        return static_cast<float>(sample) * (1.0f / 32768.0f);
    }
};

// A note's 10 ms frame index and its weight.
struct NoteImpulse {
    std::int64_t index = 0;
    float weight = 0.0f;
};

// ln of the mean squared sample-to-sample difference over a window of `window` samples
// centred on k * hop (cut at both ends of the sound), 1e-10 added inside the log; one value
// per whole hop. Prefix sums of the squares are kept in doubles.
std::vector<float> log_energy_envelope(std::span<const float> x, std::size_t hop, std::size_t window);
std::vector<float> log_energy_envelope(const Pcm16Samples& x, std::size_t hop, std::size_t window);

// The attack time (s, sound's axis) of a note expected near `time` (s) on the 1 ms
// envelope: the first value above half-way from the baseline (35 values from 60 ms to
// 26 ms before) to the peak (30 ms before to 44 ms after), when the rise is 1.5 or more.
std::optional<double> find_strike(std::span<const float> e1, double time);

// Whether list[i] stands apart: more than 0.1 s after the one before and more than 0.06 s
// before the one after (each only when there is one).
bool is_isolated_onset(const std::vector<double>& list, std::size_t i);

// The standardised onset strength of a 10 ms envelope: the rise over 20 ms, floored at 0.
std::vector<float> onset_strength(std::span<const float> e10);

// The lag (in 10 ms frames) at which the impulses best match `z`, searched over every lag
// from -(largest index) to len(z) - 1; the earliest of equal scores, 0 when no lag is
// searched. Scores are float sums over the impulses in their order. Work and memory are
// bounded by the impulses times len(z), whatever their indices.
std::int64_t coarse_lag(std::span<const float> z, std::span<const NoteImpulse> impulses);

// Onsets (s) and velocities (0..127) as the job uses them: pairs with a non-finite onset
// or velocity, and non-finite onsets beyond the velocities, are dropped; the pairing of
// the rest is kept.
void drop_non_finite(std::vector<double>& onsets, std::vector<float>& vel);

// The job after decoding: the result for 16 kHz samples `x` (as sample / 32768) and the
// notes. "sound" below one second, "notes" below 8 onsets, "strikes" below 8 kept strikes.
SyncResult sync_samples(std::span<const float> x, std::vector<double> onsets, std::vector<float> vel);
SyncResult sync_samples(const Pcm16Samples& x, std::vector<double> onsets, std::vector<float> vel);

}  // namespace tarsel
