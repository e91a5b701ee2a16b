// Speed of the transcription: features of one 16 s window (our FFT, and the same transforms
// by FFTW as a peer), the interval decoding of one window, and a whole job on 60 s of audio
// with the stand-in models (TARSEL_ORT_LIB names the ONNX Runtime library), reporting the
// share of time spent outside the two networks.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <random>

#include "hear/events.h"
#include "hear/features.h"
#include "hear/hearing.h"
#include "hear/onnx_runtime.h"
#include "hear/test_files.h"
#include "os/process.h"

using namespace tarsel::hear;

namespace {

// Computes a window's real-to-complex transform with FFTW's single-precision planner, as a peer to
// our own transform; forward runs the stored plan on the caller's arrays, which FFTW requires to
// keep the alignment of the arrays the plan was made on.
class FftwTransform final : public RealTransform {
public:
    FftwTransform() {
        in_ = fftwf_alloc_real(fft_length);
        out_ = fftwf_alloc_complex(fft_bins);
        // FFTW_MEASURE times several algorithms and overwrites in_ and out_ while planning, so
        // construction is slow and must finish before any data goes in; that is why the arrays are
        // only scratch for the plan.
        plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(fft_length), in_, out_, FFTW_MEASURE);
    }
    ~FftwTransform() override {
        fftwf_destroy_plan(plan_);
        fftwf_free(in_);
        fftwf_free(out_);
    }
    void forward(const float* in, std::complex<float>* out) const override {
        fftwf_execute_dft_r2c(plan_, const_cast<float*>(in), reinterpret_cast<fftwf_complex*>(out));
    }

private:
    float* in_;
    fftwf_complex* out_;
    fftwf_plan plan_;
};

// Builds, with fixed seeds, the same window of input for every features run: a sine plus Gaussian
// noise (standard deviation 0.1), a table of spectral_windows copies of a periodic Hann window
// over 4096 points, and a sparse mel bank.
struct WindowInputs {
    std::vector<float> audio = std::vector<float>(window_samples);
    std::vector<float> windows = std::vector<float>(window_table_values);
    SparseMel mel;
    WindowInputs() {
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            audio[i] = 0.3f * std::sin(0.0627f * static_cast<float>(i)) + noise(rng);
        }
        for (std::size_t w = 0; w < spectral_windows; ++w) {
            for (std::size_t c = 0; c < fft_length; ++c) {
                windows[w * fft_length + c] = 0.5f - 0.5f * std::cos(6.2831853f * float(c) / 4096.0f);
            }
        }
        // A triangular mel bank: each bin feeds two neighbouring bands, as a real one does.
        std::vector<float> matrix(mel_matrix_values, 0.0f);
        for (std::size_t b = 0; b < fft_bins; ++b) {
            // Bins map logarithmically onto bands and split their weight between band m and m + 1,
            // so each pair of weights sums to 1; bin 1 gives pos = ln 2 / ln 2049 * 228 ≈ 20.73,
            // about 0.27 to band 20 and 0.73 to band 21, and bin 2048 lands wholly on band 228.
            // The matrix is bin-major, mel_bands values per bin.
            const double pos = std::log1p(double(b)) / std::log1p(2048.0) * 228.0;
            const std::size_t m = static_cast<std::size_t>(pos);
            matrix[b * mel_bands + m] = static_cast<float>(1.0 - (pos - double(m)));
            if (m + 1 < mel_bands) {
                matrix[b * mel_bands + m + 1] = static_cast<float>(pos - double(m));
            }
        }
        mel = make_sparse_mel(matrix);
    }
};

// Times window_features on one fixed input; the buffers and the output vector are reused by every
// iteration.
void features_with(benchmark::State& state, const RealTransform& fft) {
    // Built on the first call and shared, so our transform and the FFTW peer see identical audio,
    // windows and mel bank.
    static const WindowInputs in;
    FeatureBuffers buffers;
    std::vector<float> features;
    for (auto _ : state) {
        window_features(in.audio.data(), in.windows, in.mel, fft, buffers, features);
        benchmark::DoNotOptimize(features.data());
    }
}

void BM_WindowFeatures_ours(benchmark::State& state) {
    FftPlanner planner;
    features_with(state, *planner.plan(fft_length));
}
BENCHMARK(BM_WindowFeatures_ours)->Unit(benchmark::kMillisecond);

void BM_WindowFeatures_fftw_peer(benchmark::State& state) {
    FftwTransform fft;
    features_with(state, fft);
}
BENCHMARK(BM_WindowFeatures_fftw_peer)->Unit(benchmark::kMillisecond);

// Scores are drawn with mean -1 and standard deviation 1, so about 84% of them are negative.
void BM_DecodeTracks(benchmark::State& state) {
    std::vector<float> s(s_values);
    std::mt19937 rng(9);
    std::normal_distribution<float> score(-1.0f, 1.0f);
    for (float& v : s) {
        v = score(rng);
    }
    std::array<std::uint32_t, track_count> resume{};
    for (auto _ : state) {
        WindowIntervals iv = decode_tracks(s.data(), resume);
        benchmark::DoNotOptimize(iv.data());
    }
}
BENCHMARK(BM_DecodeTracks)->Unit(benchmark::kMillisecond);

// Times the networks inside a transcription.
class TimedNetworks final : public HearingNetworks {
public:
    TimedNetworks(std::unique_ptr<HearingNetworks> inner, double& seconds) : inner_(std::move(inner)), seconds_(seconds) {}
    std::optional<std::string> run_net(std::vector<float>& mel, NetOutputs& out) override {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = inner_->run_net(mel, out);
        seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r;
    }
    HeadsOutput run_heads(std::vector<float>& feat, std::size_t z) override {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = inner_->run_heads(feat, z);
        seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r;
    }

private:
    std::unique_ptr<HearingNetworks> inner_;
    double& seconds_;
};

// Skips unless TARSEL_ORT_LIB is set, then makes the models and a 60 s 440 Hz WAV; each iteration
// times the whole job, then runs the transcription again in this process with timed networks, to
// split the time inside the networks from the rest.
void BM_WholeJobPerMinuteOfAudio(benchmark::State& state) {
    const char* lib = std::getenv("TARSEL_ORT_LIB");
    if (lib == nullptr) {
        state.SkipWithError("skipped: TARSEL_ORT_LIB names no ONNX Runtime library");
        return;
    }
    TempDir dir;
    const std::string model = dir.path("model");
    std::filesystem::create_directories(model);
    tarsel::os::run_collect("/usr/bin/python3", {std::string(TARSEL_HEAR_TESTS) + "/make_models.py", model});
    const std::string audio = dir.path("minute.wav");
    tarsel::os::run_collect("ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=44100:duration=60", "-c:a", "pcm_s16le", audio});
    OnnxRuntime rt;
    std::string error;
    rt.api = load_onnx_runtime(lib, error);
    // The environment is made only once the library loaded; a failure at either step skips the
    // benchmark with the message left in error.
    rt.env = rt.api ? onnx_environment(*rt.api, error) : nullptr;
    if (!rt.env) {
        state.SkipWithError(error.c_str());
        return;
    }
    double job_seconds = 0.0, transcribe_seconds = 0.0, network_seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ProgressSlot progress;
        HearResult r = run_hearing_job({"ffmpeg", audio, model, lib}, progress);
        job_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A non-empty reason marks a failed job, and nothing after it would be meaningful.
        if (!r.why.empty()) {
            state.SkipWithError(r.why.c_str());
            return;
        }
        // The same transcription again with the networks timed.
        HearingModel m;
        m.windows = *read_f32_file(model + "/windows.f32");
        m.mel = make_sparse_mel(*read_f32_file(model + "/mel.f32"));
        auto net = load_model_session(rt, model, "transkun-net.onnx", error);
        auto heads = load_model_session(rt, model, "transkun-heads.onnx", error);
        m.networks = std::make_unique<TimedNetworks>(onnx_networks(rt, std::move(net), std::move(heads)), network_seconds);
        // The same tone is made in memory, 60 * 44100 = 2,646,000 samples, so the timed
        // transcription excludes reading and decoding the file.
        std::vector<float> samples(60 * 44100);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = 0.4f * std::sin(6.2831853f * 440.0f * float(i) / 44100.0f);
        }
        const auto t1 = std::chrono::steady_clock::now();
        transcribe(m, samples, progress);
        transcribe_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["job_s_per_audio_min"] = job_seconds / n;
    state.counters["transcribe_s"] = transcribe_seconds / n;
    // With a 2.0 s transcription of which 1.5 s was in the networks, the share is 1 - 1.5 / 2.0 =
    // 0.25.
    state.counters["share_outside_networks"] = 1.0 - network_seconds / transcribe_seconds;
}
BENCHMARK(BM_WholeJobPerMinuteOfAudio)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
