// The window loop of a transcription.
#include "hear/transcribe.h"

namespace tarsel::hear {

Transcription transcribe(HearingModel& model, const std::vector<float>& samples, ProgressSlot& progress,
                         const std::function<bool()>& abandoned) {
    Transcription result;
    const std::size_t windows = window_count(samples.size());
    MergedLists merged;
    std::array<std::uint32_t, track_count> resume_frame;
    // Every track starts from frame 344 of the first window; decode_tracks reads these frames.
    resume_frame.fill(344);
    std::size_t started = 0;
    for (std::size_t k = 0; k < windows; ++k) {
        // Asked only between windows, so a running window always finishes; on abandonment all
        // events so far are dropped.
        if (abandoned && abandoned()) {
            result.error = "transcription abandoned";
            return result;
        }
        ++started;
        std::shared_ptr<RealFft> fft = model.planner.plan(fft_length);
        std::vector<float> features;
        {
            // audio and buffers are freed at the block's end, before the network runs; only the
            // features survive.
            std::vector<float> audio(window_samples);
            window_audio(samples, k, audio.data());
            FeatureBuffers buffers;
            window_features(audio.data(), model.windows, model.mel, *fft, buffers, features);
        }
        NetOutputs net;
        if (auto error = model.networks->run_net(features, net)) {
            result.error = std::move(error);
            return result;
        }
        // The features are released once the network has consumed them. The network outputs stay
        // alive through `hold` until net is reset below.
        features = {};
        // Both lengths are checked before decode_tracks and window_events read fixed counts from
        // them.
        if (!net.s || net.s_len < s_values) {
            result.error = "transkun-net.onnx: output S holds fewer values than a window needs";
            return result;
        }
        if (!net.ctx || net.ctx_len < ctx_values) {
            result.error = "transkun-net.onnx: output ctx holds fewer values than a window needs";
            return result;
        }
        const WindowIntervals intervals = decode_tracks(net.s, resume_frame);
        WindowEvents events;
        const HeadsRun heads = [&model](std::vector<float>& feat, std::size_t z) {
            return model.networks->run_heads(feat, z);
        };
        if (auto error = window_events(intervals, net.ctx, heads, events)) {
            result.error = std::move(error);
            return result;
        }
        net = {};
        for (std::size_t t = 0; t < track_count; ++t) {
            // The next window starts hop_frames later, so each track's resume frame moves back by
            // that much. A value below hop_frames clamps to 0 rather than wrapping around.
            resume_frame[t] = events.next[t] >= hop_frames ? events.next[t] - hop_frames : 0;
        }
        // k * hop_samples / 44100.0 - 8.0, passed as the window's offset to merge_window_events.
        const double k_seconds = static_cast<double>(k * hop_samples) / 44100.0 - 8.0;
        merge_window_events(merged, events.events, k_seconds);
        // Example: after 3 of 12 windows the published value is 0.25.
        progress.store(static_cast<double>(started) / static_cast<double>(windows));
    }
    result.events = finish_events(merged);
    return result;
}

}  // namespace tarsel::hear
