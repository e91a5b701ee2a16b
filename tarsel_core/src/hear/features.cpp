// Window layout, normalisation, FFT features, mel projection and log compression.
#include "hear/features.h"

#include <algorithm>
#include <cmath>

namespace tarsel::hear {

// -0.0 counts as zero; a NaN weight counts as nonzero and is kept.
bool mel_weight_nonzero(float weight) { return weight != 0.0f; }

// Keeps only the nonzero weights of the dense [bin][band] matrix, in compressed rows. Bin b's
// entries lie from row_start[b] up to row_start[b + 1], so row_start ends with one extra entry
// holding the total.
SparseMel make_sparse_mel(const std::vector<float>& mel) {
    SparseMel out;
    out.row_start.reserve(fft_bins + 1);
    for (std::size_t b = 0; b < fft_bins; ++b) {
        out.row_start.push_back(static_cast<std::uint32_t>(out.band.size()));
        for (std::size_t m = 0; m < mel_bands; ++m) {
            const float w = mel[b * mel_bands + m];
            if (mel_weight_nonzero(w)) {
                out.band.push_back(static_cast<std::uint16_t>(m));
                out.weight.push_back(w);
            }
        }
    }
    out.row_start.push_back(static_cast<std::uint32_t>(out.band.size()));
    return out;
}

// Each size is built once and shared, and later calls with the same n get the same object; made_
// counts constructions only.
std::shared_ptr<RealFft> FftPlanner::plan(std::size_t n) {
    auto found = cache_.find(n);
    if (found != cache_.end()) {
        return found->second;
    }
    auto made = std::make_shared<RealFft>(n);
    ++made_;
    cache_.emplace(n, made);
    return made;
}

std::size_t window_count(std::size_t samples) {
    const std::size_t padded = samples + 2 * pad_samples;
    // Hops needed to cover the audio with pad_samples of silence on each side, rounded up, so a
    // partial last hop still gets a window.
    return (padded + hop_samples - 1) / hop_samples;
}

void window_audio(const std::vector<float>& samples, std::size_t k, float* out) {
    // Padded position p holds samples[p - pad] for pad <= p < pad + n, else 0.
    const std::size_t from = k * hop_samples;
    for (std::size_t i = 0; i < window_samples; ++i) {
        const std::size_t p = from + i;
        // p - pad_samples is evaluated only after p >= pad_samples holds, so the unsigned
        // subtraction cannot wrap.
        out[i] = (p >= pad_samples && p - pad_samples < samples.size()) ? samples[p - pad_samples] : 0.0f;
    }
}

Normalisation window_normalisation(const float* frame_buffer) {
    constexpr std::size_t frames = 691;
    double sum = 0.0;
    double squares = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = frame_buffer + f * frame_step;
        for (std::size_t c = 0; c < fft_length; ++c) {
            const double x = frame[c];
            sum += x;
            squares += x * x;
        }
    }
    // Overlapping frames count a shared sample once per frame it lies in; 691 frames of 4096
    // samples give this count.
    constexpr double count = static_cast<double>(frames * fft_length);  // 2830336
    Normalisation n;
    n.mean = sum / count;
    // Sample variance from the two sums; rounding can make it slightly negative, hence the clamp,
    // and 1e-8 keeps the divisor nonzero for silent audio.
    const double variance = (squares - n.mean * count * n.mean) / (count - 1.0);
    n.std = std::sqrt(std::max(variance, 0.0)) + 1e-8;
    return n;
}

void window_features(const float* window, const std::vector<float>& windows, const SparseMel& mel, const RealTransform& fft,
                     FeatureBuffers& buf, std::vector<float>& features) {
    constexpr std::size_t frames = 691;
    // The frame buffer holds 2048 zeros, then the window, then zeros to its end.
    std::fill_n(buf.frames.begin(), 2048, 0.0f);
    std::copy_n(window, window_samples, buf.frames.begin() + 2048);
    std::fill(buf.frames.begin() + 2048 + window_samples, buf.frames.end(), 0.0f);
    const Normalisation norm = window_normalisation(buf.frames.data());
    // The normalised value of a sample is the same in every frame and spectral window.
    for (std::size_t i = 0; i < frame_buffer_samples; ++i) {
        buf.normalised[i] = static_cast<float>((static_cast<double>(buf.frames[i]) - norm.mean) / norm.std);
    }
    features.assign(feature_values, 0.0f);
    // Scaling the real and imaginary parts by 1/64 divides each power by 4096.
    constexpr float scale = 1.0f / 64.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        const float* x = &buf.normalised[f * frame_step];
        float* row = &features[f * mel_bands * spectral_windows];
        for (std::size_t w = 0; w < spectral_windows; ++w) {
            const float* win = &windows[w * fft_length];
            for (std::size_t c = 0; c < fft_length; ++c) {
                buf.in[c] = x[c] * win[c];
            }
            fft.forward(buf.in.data(), buf.spectrum.data());
            for (std::size_t k = 0; k < fft_bins; ++k) {
                const float re = buf.spectrum[k].real() * scale;
                const float im = buf.spectrum[k].imag() * scale;
                buf.power[k] = re * re + im * im;
            }
            for (std::size_t k = 0; k < fft_bins; ++k) {
                const float p = buf.power[k];
                for (std::uint32_t j = mel.row_start[k]; j < mel.row_start[k + 1]; ++j) {
                    // A frame's features are laid out [band][spectral window]; each bin adds its
                    // weighted power to every band it touches.
                    row[mel.band[j] * spectral_windows + w] += mel.weight[j] * p;
                }
            }
        }
    }
    for (float& v : features) {
        // 11.512925 is -ln(1e-5), so a zero value maps to 0 and a value of 1 to about 1.
        v = (std::log(v + 1e-5f) + 11.512925f) / 11.512925f;
    }
}

}  // namespace tarsel::hear
