// Log-mel features of 16-second windows of mono 44.1 kHz audio: the window layout over the
// padded audio, the per-window normalisation, 691 frames seen through six spectral windows
// by a 4096-point real FFT, the sparse mel projection and the log compression.
// Runs on the transcription job's thread; the FFT planner and buffers belong to the job.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "hear/real_fft.h"

namespace tarsel::hear {

inline constexpr std::size_t pad_samples = 352800;          // 8 s of silence each side
inline constexpr std::size_t window_samples = 705600;       // 16 s
inline constexpr std::size_t hop_samples = 353280;          // 345 frame steps
inline constexpr std::uint32_t hop_frames = 345;
inline constexpr std::size_t frame_step = 1024;
inline constexpr std::size_t fft_length = 4096;
inline constexpr std::size_t fft_bins = fft_length / 2 + 1;  // 2049
inline constexpr std::size_t frame_buffer_samples = 2048 + window_samples + 3008;  // 710656
inline constexpr std::size_t mel_bands = 229;
inline constexpr std::size_t spectral_windows = 6;
inline constexpr std::size_t window_table_values = spectral_windows * fft_length;  // 24576
inline constexpr std::size_t mel_matrix_values = fft_bins * mel_bands;              // 469221
inline constexpr std::size_t feature_values = 691 * mel_bands * spectral_windows;

// A mel weight that takes part in the projection: unequal to 0.0 (NaN included).
bool mel_weight_nonzero(float weight);

// The nonzero weights of the mel matrix, bin by bin, bands ascending within a bin.
struct SparseMel {
    std::vector<std::uint32_t> row_start;  // fft_bins + 1 offsets into band and weight
    std::vector<std::uint16_t> band;
    std::vector<float> weight;
};
// `mel` is bin-major: the weight of bin b for band m at b * 229 + m; needs mel_matrix_values.
SparseMel make_sparse_mel(const std::vector<float>& mel);

// A forward real transform of one length: X_k = sum_j x_j e^(-2 pi i j k / n), k = 0..n/2,
// unscaled. `in` holds n values, `out` n/2 + 1.
class RealTransform {
public:
    virtual ~RealTransform() = default;
    virtual void forward(const float* in, std::complex<float>* out) const = 0;
};

// The FFT of the job: our plan for one power-of-two length.
class RealFft final : public RealTransform {
public:
    explicit RealFft(std::size_t n) : plan_(n) {}
    std::size_t length() const { return plan_.length(); }
    void forward(const float* in, std::complex<float>* out) const override { plan_.forward(in, out); }

private:
    RealFftPlan plan_;
};

// Plans by length, made on first use and kept for the planner's life.
class FftPlanner {
public:
    std::shared_ptr<RealFft> plan(std::size_t n);
    std::size_t plans_made() const { return made_; }

private:
    std::map<std::size_t, std::shared_ptr<RealFft>> cache_;
    std::size_t made_ = 0;
};

// W, the number of windows over `samples` samples of audio.
std::size_t window_count(std::size_t samples);
// The 705600 samples of window `k` of the padded audio (zeros past its end).
void window_audio(const std::vector<float>& samples, std::size_t k, float* out);

struct Normalisation {
    double mean = 0.0;
    double std = 1e-8;  // the deviation plus 1e-8
};
// Over every sample of every one of the 691 frames of `frame_buffer` (710656 samples).
Normalisation window_normalisation(const float* frame_buffer);

// Buffers of one window, made once and reused across its transforms.
struct FeatureBuffers {
    std::vector<float> frames = std::vector<float>(frame_buffer_samples);
    std::vector<float> normalised = std::vector<float>(frame_buffer_samples);
    std::vector<float> in = std::vector<float>(fft_length);
    std::vector<std::complex<float>> spectrum = std::vector<std::complex<float>>(fft_bins);
    std::vector<float> power = std::vector<float>(fft_bins);
};

// The feature tensor [691][229][6] of one window of 705600 samples. `windows` holds the six
// spectral windows (24576 values); `fft` transforms 4096 values.
void window_features(const float* window, const std::vector<float>& windows, const SparseMel& mel, const RealTransform& fft,
                     FeatureBuffers& buffers, std::vector<float>& features);

}  // namespace tarsel::hear
