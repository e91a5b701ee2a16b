#include "sound/sound_set.h"

#include "os/files.h"
#include "sound/loading.h"
#include "sound/render.h"
#include "sound/wav.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarsel {

namespace {

// The rate new notes are timed and pitched for; NaN counts as the floor.
float note_rate(float rate) { return rate >= 8000.0f ? rate : 8000.0f; }

std::uint64_t delay_frames(float rate, double delay) {
    return frames_of(static_cast<double>(rate) * (delay > 0.0 ? delay : 0.0));
}

}  // namespace

void SetPlayback::_start(double) { playing_ = true; }
void SetPlayback::_stop() { playing_ = false; }
bool SetPlayback::_is_playing() const { return playing_; }
std::int32_t SetPlayback::_get_loop_count() const { return 0; }
double SetPlayback::_get_playback_position() const { return 0.0; }
void SetPlayback::_seek(double) {}

std::int32_t SetPlayback::_mix(float* buffer, float, std::int32_t frames) {
    if (!buffer || frames < 1) {
        return 0;
    }
    const auto n = static_cast<std::uint64_t>(frames);
    StateLock s(*state_);
    std::fill_n(buffer, 2 * n, 0.0f);
    if (s->broken) {
        return frames;
    }
    if (s->instrument) {
        const SoundInstrument& instrument = *s->instrument;
        auto& voices = s->voices;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < voices.size(); ++i) {
            if (render_voice(voices[i], instrument, buffer, n)) {
                if (kept != i) {
                    voices[kept] = voices[i];
                }
                ++kept;
            }
        }
        voices.resize(kept);
    }
    s->clock = saturating_add(s->clock, n);
    return frames;
}

SetPlayback SetStream::_instantiate_playback() const { return SetPlayback(state_); }
std::string SetStream::_get_stream_name() const { return "set"; }
double SetStream::_get_length() const { return 0.0; }
bool SetStream::_is_monophonic() const { return true; }

SoundSet::SoundSet() : state_(std::make_shared<SoundState>()) {}

std::unique_ptr<SoundSet> sound_set_init() { return std::make_unique<SoundSet>(); }

std::string SoundSet::open(const std::string& path, std::int64_t preset) {
    InstrumentLoad load = load_instrument(path, preset);
    if (load.presets) {
        presets_ = std::move(*load.presets);
    }
    if (!load.instrument) {
        return load.error.empty() ? "open" : load.error;
    }
    std::shared_ptr<const SoundInstrument> old;
    {
        StateLock s(*state_);
        s->voices.clear();
        s->held.clear();
        old = std::exchange(s->instrument, std::move(load.instrument));
    }
    // The old instrument (and its file maps) is let go outside the lock.
    return "";
}

PackedStrings SoundSet::presets() const { return presets_; }

PackedInt64 SoundSet::size() const {
    StateLock s(*state_);
    return instrument_size(s->instrument.get());
}

SetStream SoundSet::stream(double mix_rate) const {
    {
        StateLock s(*state_);
        s->rate = static_cast<float>(mix_rate);
    }
    return SetStream(state_);
}

std::int64_t SoundSet::note_on(std::int64_t key, double vel, double delay,
                               std::int64_t seed) const {
    StateLock s(*state_);
    if (!s->instrument) {
        return 0;
    }
    const float rate = note_rate(s->rate);
    const std::int32_t velocity = velocity_of(vel);
    const std::uint64_t d = delay_frames(rate, delay);
    const std::int32_t k = key_of(key);
    const std::uint64_t id = ++s->next_id;
    std::vector<SoundVoice> voices =
        voices_for_note_on(*s->instrument, k, velocity, seed, id, d, rate);
    s->held[id] = HeldNote{seed, saturating_add(s->clock, d), k, velocity};
    add_voices(s->voices, voices);
    return static_cast<std::int64_t>(id);
}

void SoundSet::note_off(std::int64_t note, double delay) const {
    StateLock s(*state_);
    if (!s->instrument) {
        return;
    }
    const auto found = s->held.find(static_cast<std::uint64_t>(note));
    if (found == s->held.end()) {
        return;
    }
    const HeldNote held = found->second;
    s->held.erase(found);
    const float rate = note_rate(s->rate);
    const std::uint64_t d = delay_frames(rate, delay);
    for (SoundVoice& v : s->voices) {
        if (v.note == static_cast<std::uint64_t>(note) && v.stage <= stage_sustain) {
            v.release = d > v.wait ? d - v.wait : 0;
        }
    }
    const std::uint64_t now = saturating_add(d, s->clock);
    const std::uint64_t held_frames = now > held.start ? now - held.start : 0;
    const float held_seconds = static_cast<float>(held_frames) / rate;
    add_voices(s->voices,
               voices_for_note_off(*s->instrument, held.key, held.velocity,
                                   held.seed ^ release_seed_mix, held_seconds, d, rate));
}

void SoundSet::all_off() const {
    StateLock s(*state_);
    s->held.clear();
    for (SoundVoice& v : s->voices) {
        if (v.stage <= stage_sustain) {
            v.release = 0;
        }
    }
}

bool SoundSet::mix(const PackedFloat64& notes, const PackedInt64& seeds, double from,
                   double length, double rate, const std::string& path) const {
    std::shared_ptr<const SoundInstrument> instrument;
    {
        StateLock s(*state_);
        if (s->broken || !s->instrument) {
            return false;
        }
        instrument = s->instrument;
    }
    progress_.store(0);
    stop_.store(false);
    MixRequest request{notes, seeds, from, length, rate, mix_workers(os::processor_count())};
    const std::optional<std::vector<float>> frames =
        render_mix(*instrument, request, progress_, stop_);
    if (!frames || stop_.load()) {
        return false;
    }
    return write_wav_float_stereo(path, rate, *frames);
}

std::int64_t SoundSet::mixed() const { return static_cast<std::int64_t>(progress_.load()); }

void SoundSet::stop_mix() const { stop_.store(true); }

}  // namespace tarsel
