// The work of an offline render in voice-frames (frames during which a voice sounds, summed
// over the voices), for per-voice-frame costs. Each voice is run on its own in blocks of
// 16 frames, so the count is high by at most 16 frames a voice.
#pragma once

#include "sound/render.h"
#include "sound/voices.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarsel::testing {

inline std::uint64_t voice_frames(const SoundInstrument& inst, const std::vector<double>& rows,
                                  double length, float rate) {
    const std::uint64_t window = mix_frame_count(rate, length);
    std::uint64_t total = 0;
    float scratch[2 * 16];
    const auto run = [&](SoundVoice v, std::int64_t start) {
        for (auto f = static_cast<std::uint64_t>(start); f < window; f += 16) {
            std::fill_n(scratch, 32, 0.0f);
            total += std::min<std::uint64_t>(16, window - f);
            if (!render_voice(v, inst, scratch, 16)) {
                break;
            }
        }
    };
    for (std::size_t i = 0; i + 4 <= rows.size(); i += 4) {
        const std::int64_t s = signed_frames_of(rows[i] * rate);
        const std::int64_t e = signed_frames_of(rows[i + 1] * rate);
        const std::int64_t held = e - s >= 1 ? e - s : 0;
        const std::int32_t key = key_of(rows[i + 2]);
        const std::int32_t velocity = velocity_of(rows[i + 3]);
        for (SoundVoice v : voices_for_note_on(inst, key, velocity, 0, 0, 0, rate)) {
            if (v.stage < stage_release) {
                v.release = static_cast<std::uint64_t>(held);
            }
            run(v, s);
        }
        const auto held_seconds = static_cast<float>(std::max(rows[i + 1] - rows[i], 0.0));
        for (SoundVoice v : voices_for_note_off(inst, key, velocity, release_seed_mix,
                                                held_seconds, 0, rate)) {
            run(v, s + held);
        }
    }
    return total;
}

}  // namespace tarsel::testing
