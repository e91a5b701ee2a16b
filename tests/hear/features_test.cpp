// Features of one window checked against an independent computation by numpy, plus the
// window layout, the mel matrix's sparse rows and the FFT's sign and scale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <algorithm>

#include "hear/features.h"
#include "hear/test_files.h"

using namespace tarsel::hear;
using ::testing::ElementsAre;

namespace {

TEST(Windows, Layout) {
    // The padded length is the audio plus two pads: 22050 + 2 × 352800 = 727650.
    EXPECT_EQ(window_count(22050), 3u);  // L = 727650
    EXPECT_EQ(window_count(60 * 44100), 10u);
    EXPECT_EQ(window_count(0), 2u);
    std::vector<float> samples(60 * 44100);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Samples run 1 to 1000, never 0, so any zero in a window is padding.
        samples[i] = static_cast<float>(i % 1000 + 1);
    }
    std::vector<float> w(window_samples);
    window_audio(samples, 0, w.data());
    EXPECT_EQ(w[pad_samples - 1], 0.0f);
    EXPECT_EQ(w[pad_samples], 1.0f);
    window_audio(samples, 8, w.data());
    // Window 8 starts at padded sample 8 * 353280; the audio ends at padded 352800 + 2646000.
    const std::size_t last = pad_samples + samples.size() - 1 - 8 * hop_samples;
    EXPECT_EQ(w[last], samples.back());
    EXPECT_EQ(w[last + 1], 0.0f);
    // Window 9 starts at padded sample 3179520, past the audio's end at 2998800, so it is all
    // padding.
    window_audio(samples, 9, w.data());
    EXPECT_EQ(std::count(w.begin(), w.end(), 0.0f), static_cast<std::ptrdiff_t>(window_samples));
}

TEST(SparseMelRows, NonzeroWeightsInBandOrder) {
    std::vector<float> mel(mel_matrix_values, 0.0f);
    mel[0 * 229 + 5] = 0.5f;
    // Negative zero equals zero and is dropped; the NaN, unequal to zero, is kept.
    mel[0 * 229 + 2] = -0.0f;
    mel[0 * 229 + 228] = std::numeric_limits<float>::quiet_NaN();
    mel[2048 * 229 + 0] = 2.0f;
    // Set out of band order in row 7, yet stored as band 3 then band 9.
    mel[7 * 229 + 9] = 1.0f;
    mel[7 * 229 + 3] = -1.0f;
    const SparseMel sm = make_sparse_mel(mel);
    ASSERT_EQ(sm.row_start.size(), fft_bins + 1);
    // row_start gives each bin's first entry: bins 1 to 6 are empty, so row_start[1] and
    // row_start[7] are both 2; the last bin, 2048, adds the fifth entry.
    EXPECT_EQ(sm.row_start[1], 2u);
    EXPECT_THAT(std::vector<std::uint16_t>(sm.band.begin(), sm.band.begin() + 2), ElementsAre(5, 228));
    EXPECT_EQ(sm.row_start[7], 2u);
    EXPECT_EQ(sm.row_start[8], 4u);
    EXPECT_EQ(sm.band[2], 3);
    EXPECT_EQ(sm.weight[2], -1.0f);
    EXPECT_EQ(sm.band[3], 9);
    EXPECT_EQ(sm.row_start[fft_bins], 5u);
    EXPECT_EQ(sm.band[4], 0);
}

TEST(Fft, EveryBinOfSeveralLengths) {
    FftPlanner planner;
    auto fft = planner.plan(fft_length);
    // Plans are cached by length: asking again returns the same plan and makes none.
    EXPECT_EQ(planner.plan(fft_length), fft);
    EXPECT_EQ(planner.plans_made(), 1u);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // 4096 and 16 end in a radix-2 stage, 8 and 512 do not.
    for (std::size_t n : {std::size_t{8}, std::size_t{16}, std::size_t{512}, fft_length}) {
        std::vector<float> x(n);
        for (float& v : x) {
            v = u(rng);
        }
        std::vector<std::complex<float>> out(n / 2 + 1);
        planner.plan(n)->forward(x.data(), out.data());
        double worst = 0.0;
        for (std::size_t k = 0; k <= n / 2; ++k) {
            std::complex<double> want = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                // Direct DFT in double with kernel e^(−2πijk/n) and no scaling; reducing j·k mod n
                // keeps the angle small and exact.
                want += double(x[j]) * std::polar(1.0, -2.0 * std::numbers::pi * double(j * k % n) / double(n));
            }
            worst = std::max(worst, std::abs(std::complex<double>(out[k]) - want));
        }
        // The allowed error grows with n: about 0.008 at 4096.
        EXPECT_LT(worst, 2e-6 * double(n)) << n;
    }
    EXPECT_EQ(planner.plans_made(), 4u);
    EXPECT_THROW(RealFftPlan(12), std::invalid_argument);
}

// Spectral windows and a mel matrix that differ window by window and band by band.
void model_tables(std::vector<float>& windows, std::vector<float>& mel) {
    windows.assign(window_table_values, 0.0f);
    for (std::size_t w = 0; w < spectral_windows; ++w) {
        // Lengths 512, 1024, 2048 and 4096 cycle with w, each scaled by w + 1, so no two of the
        // six windows are alike.
        const std::size_t len = 512u << (w % 4);  // centred Hann windows of several lengths
        for (std::size_t c = 0; c < len && c < fft_length; ++c) {
            windows[w * fft_length + (fft_length - len) / 2 + c] =
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(c) / double(len))) * float(w + 1);
        }
    }
    mel.assign(mel_matrix_values, 0.0f);
    for (std::size_t b = 1; b < fft_bins; ++b) {
        // Bin b weights band (7b) mod 229 and the next one, wrapping; for b = 33 that is bands 2
        // and 3 with weights 1/8 and 0.25. Bin 0 stays empty.
        const std::size_t m = (b * 7) % mel_bands;
        mel[b * mel_bands + m] = 1.0f / float(b % 13 + 1);
        mel[b * mel_bands + (m + 1) % mel_bands] = 0.25f;
    }
}

// Features of one window from fresh buffers and a fresh plan.
std::vector<float> compute(const std::vector<float>& audio, const std::vector<float>& windows,
                           const std::vector<float>& mel) {
    FftPlanner planner;
    FeatureBuffers buffers;
    std::vector<float> features;
    window_features(audio.data(), windows, make_sparse_mel(mel), *planner.plan(fft_length), buffers, features);
    return features;
}

TEST(Features, SilenceIsLogOfTheFloor) {
    std::vector<float> windows, mel;
    model_tables(windows, mel);
    const std::vector<float> features = compute(std::vector<float>(window_samples, 0.0f), windows, mel);
    ASSERT_EQ(features.size(), feature_values);
    // With silence every power is 0, so each value is (log(1e-5) + 11.512925) / 11.512925, which
    // is 0 within 1e-6.
    const float floor = (std::log(1e-5f) + 11.512925f) / 11.512925f;
    EXPECT_NEAR(floor, 0.0f, 1e-6f);
    for (float v : features) {
        ASSERT_EQ(v, floor);
    }
}

// A tone plus a click, compared value by value with numpy's float64 FFT of the same frames.
TEST(Features, ToneMatchesNumpy) {
    TARSEL_LINUX_ONLY("compares with numpy through python3");
    std::vector<float> windows, mel;
    model_tables(windows, mel);
    std::vector<float> audio(window_samples, 0.0f);
    for (std::size_t i = 100000; i < 500000; ++i) {
        // A 440 Hz tone of amplitude 0.4 with a 0.01 offset from sample 100000 to 500000, then a
        // click at sample 600000.
        audio[i] = 0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 44100.0)) + 0.01f;
    }
    audio[600000] = 0.9f;
    const std::vector<float> features = compute(audio, windows, mel);

    TempDir dir;
    write_floats(dir.path("audio.f32"), audio);
    write_floats(dir.path("windows.f32"), windows);
    write_floats(dir.path("mel.f32"), mel);
    // The script rebuilds the expected features: 2048 zeros before the window and 3008 after, 691
    // frames of 4096 at a hop of 1024, normalized by the mean and the n − 1 standard deviation of
    // all frames plus 1e-8, then for each spectral window a power spectrum divided by 4096,
    // projected on the mel matrix and log-scaled, laid out as frame, band, window.
    const std::string script = R"(
import sys, numpy as np
d = sys.argv[1]
audio = np.fromfile(d + '/audio.f32', '<f4')
win = np.fromfile(d + '/windows.f32', '<f4').reshape(6, 4096)
mel = np.fromfile(d + '/mel.f32', '<f4').reshape(2049, 229)
buf = np.concatenate([np.zeros(2048, np.float32), audio, np.zeros(3008, np.float32)])
idx = np.arange(691)[:, None] * 1024 + np.arange(4096)[None, :]
frames = buf[idx].astype(np.float64)
mean = frames.sum() / frames.size
std = np.sqrt(max(((frames ** 2).sum() - mean * frames.size * mean) / (frames.size - 1), 0)) + 1e-8
norm = ((frames - mean) / std).astype(np.float32)
out = np.zeros((691, 229, 6))
for w in range(6):
    x = (norm * win[w][None, :]).astype(np.float32).astype(np.float64)
    p = np.abs(np.fft.rfft(x, axis=1)) ** 2 / 4096
    out[:, :, w] = p @ mel.astype(np.float64)
out = (np.log(out + 1e-5) + 11.512925) / 11.512925
out.astype('<f4').tofile(d + '/want.f32')
)";
    ASSERT_EQ(run_python(script, {dir.path()}), 0);
    const std::vector<float> want = read_floats(dir.path("want.f32"));
    ASSERT_EQ(want.size(), features.size());
    double worst = 0.0;
    std::size_t loud = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(double(want[i]) - double(features[i])));
        loud += want[i] > 0.5f;
    }
    // 1e-4 is the largest difference allowed between the float32 features and numpy's float64
    // reference.
    EXPECT_LT(worst, 1e-4);
    EXPECT_GT(loud, 1000u);  // the tone shows, so the comparison is not of silence alone
}

}  // namespace
