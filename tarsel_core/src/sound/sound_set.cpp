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

// The release-trigger voices of a held note released `delay` seconds after `clock`.
std::vector<SoundVoice> trigger_voices(const SoundInstrument& instrument, const HeldNote& held,
                                       std::uint64_t clock, float rate, double delay) {
    const std::uint64_t d = delay_frames(rate, delay);
    const std::uint64_t now = saturating_add(d, clock);
    const std::uint64_t held_frames = now > held.start ? now - held.start : 0;
    const float held_seconds = static_cast<float>(held_frames) / rate;
    return voices_for_note_off(instrument, held.key, held.velocity, held.seed ^ release_seed_mix,
                               held_seconds, d, rate);
}

// Releases a held note's voices and adds its release-trigger voices: `built` when given
// (made for this state's instrument, clock and rate), else built here. Under the lock.
void release_note(SoundState& s, std::int64_t note, double delay,
                  const std::vector<SoundVoice>* built) {
    const auto found = s.held.find(static_cast<std::uint64_t>(note));
    const HeldNote held = found->second;
    s.held.erase(found);
    const float rate = note_rate(s.rate);
    const std::uint64_t d = delay_frames(rate, delay);
    for (SoundVoice& v : s.voices) {
        if (v.note == static_cast<std::uint64_t>(note) && v.stage <= stage_sustain) {
            v.release = d > v.wait ? d - v.wait : 0;
        }
    }
    if (built) {
        add_voices(s.voices, *built);
    } else {
        add_voices(s.voices, trigger_voices(*s.instrument, held, s.clock, rate, delay));
    }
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

// Voices are built (each with its onset pre-roll) outside the state's lock, so that the
// audio thread's _mix never waits for that work; the lock is taken again only to add them.
// A note counts as played at that moment, so its voices must have been built for the
// instrument then in use: when open() swapped it meanwhile they are built again.
std::int64_t SoundSet::note_on(std::int64_t key, double vel, double delay,
                               std::int64_t seed) const {
    std::shared_ptr<const SoundInstrument> instrument;
    float rate;
    std::uint64_t id;
    {
        StateLock s(*state_);
        if (!s->instrument) {
            return 0;
        }
        instrument = s->instrument;
        rate = note_rate(s->rate);
        id = ++s->next_id;
    }
    const std::int32_t velocity = velocity_of(vel);
    const std::int32_t k = key_of(key);
    while (true) {
        const std::uint64_t d = delay_frames(rate, delay);
        std::vector<SoundVoice> voices =
            voices_for_note_on(*instrument, k, velocity, seed, id, d, rate);
        std::shared_ptr<const SoundInstrument> replaced;  // let go outside the lock
        StateLock s(*state_);
        if (s->instrument == instrument) {
            s->held[id] = HeldNote{seed, saturating_add(s->clock, d), k, velocity};
            add_voices(s->voices, voices);
            return static_cast<std::int64_t>(id);
        }
        replaced = std::exchange(instrument, s->instrument);
        rate = note_rate(s->rate);
    }
}

// The release-trigger voices depend on the time the note was held, so they are built
// outside the lock for the playback clock read there, and the note-off is carried out
// only if neither the clock nor the instrument moved meanwhile; otherwise they are built
// again. After a few tries (the audio thread advanced each time) the voices are built
// under the lock, as the last resort that always ends.
void SoundSet::note_off(std::int64_t note, double delay) const {
    constexpr int tries = 4;
    for (int attempt = 1;; ++attempt) {
        std::shared_ptr<const SoundInstrument> instrument;
        HeldNote held;
        std::uint64_t clock;
        float rate;
        {
            StateLock s(*state_);
            const auto found = s->held.find(static_cast<std::uint64_t>(note));
            if (!s->instrument || found == s->held.end()) {
                return;
            }
            if (attempt == tries) {
                release_note(*s, note, delay, nullptr);
                return;
            }
            instrument = s->instrument;
            held = found->second;
            clock = s->clock;
            rate = note_rate(s->rate);
        }
        std::vector<SoundVoice> voices = trigger_voices(*instrument, held, clock, rate, delay);
        StateLock s(*state_);
        if (s->instrument == instrument && s->clock == clock && note_rate(s->rate) == rate &&
            s->held.count(static_cast<std::uint64_t>(note)) != 0) {
            release_note(*s, note, delay, &voices);
            return;
        }
    }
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
    const std::optional<MixFrames> frames =
        render_mix(*instrument, request, progress_, stop_);
    if (!frames || stop_.load()) {
        return false;
    }
    return write_wav_float_stereo(path, rate, *frames);
}

std::int64_t SoundSet::mixed() const { return static_cast<std::int64_t>(progress_.load()); }

void SoundSet::stop_mix() const { stop_.store(true); }

}  // namespace tarsel
