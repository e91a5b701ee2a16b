// The engine classes SoundSet, SetStream and SetPlayback: their method tables and audio
// virtuals over the plain bodies of sound/sound_set.h.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "engine/binding.h"
#include "engine/services.h"
#include "sound/sound_set.h"

namespace tarsel {
namespace {

static_assert(sizeof(StereoFrame) == 2 * sizeof(float), "the mixing buffer is interleaved left, right floats");

// Every virtual is registered const so that the engine's audio thread (_mix) and main thread
// (_start, _is_playing, ...) hold the object shared and never wait for each other: the
// playback's own state is an atomic flag and the SoundState behind its one lock.
class SetPlaybackInstance {
public:
    explicit SetPlaybackInstance(SetPlayback body) : body_(std::move(body)) {}

    void start(double from_position) const { body_._start(from_position); }
    void stop() const { body_._stop(); }
    bool is_playing() const { return body_._is_playing(); }
    std::int32_t loop_count() const { return body_._get_loop_count(); }
    double playback_position() const { return body_._get_playback_position(); }
    void seek(double position) const { body_._seek(position); }
    // Engine audio thread. `frames` comes as a 64-bit int; a block beyond the 32-bit range
    // renders its first 2^31 - 1 frames and says so in the result.
    std::int64_t mix(StereoFrame* buffer, float rate_scale, std::int64_t frames) const {
        const auto n = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(frames, 0, std::numeric_limits<std::int32_t>::max()));
        return body_._mix(reinterpret_cast<float*>(buffer), rate_scale, n);
    }

private:
    mutable SetPlayback body_;
};

class SetStreamInstance : public SetStream {
public:
    explicit SetStreamInstance(SetStream body) : SetStream(std::move(body)) {}

    NewObject<SetPlaybackInstance> instantiate_playback() const {
        return make_object(SetPlaybackInstance(_instantiate_playback()));
    }
};

class SoundSetInstance : public SoundSet {
public:
    // The stream takes the engine's mix rate.
    NewObject<SetStreamInstance> engine_stream() const {
        return make_object(SetStreamInstance(stream(audio_mix_rate())));
    }
};

const ClassDef sound_set = define_class<SoundSetInstance>("SoundSet", "RefCounted", Stage::core)
    .method("open", &SoundSet::open, {"path", "preset"})
    .const_method("presets", &SoundSet::presets, {})
    .const_method("size", &SoundSet::size, {})
    .const_method("stream", &SoundSetInstance::engine_stream, {})
    .const_method("note_on", &SoundSet::note_on, {"key", "vel", "delay", "seed"})
    .const_method("note_off", &SoundSet::note_off, {"note", "delay"})
    .const_method("all_off", &SoundSet::all_off, {})
    .const_method("mix", &SoundSet::mix, {"notes", "seeds", "from", "length", "rate", "path"})
    .const_method("mixed", &SoundSet::mixed, {})
    .const_method("stop_mix", &SoundSet::stop_mix, {});

const ClassDef set_stream = define_class<SetStreamInstance>("SetStream", "AudioStream", Stage::scene)
    .virtual_method<&SetStreamInstance::instantiate_playback>("_instantiate_playback")
    .virtual_method<&SetStream::_get_stream_name>("_get_stream_name")
    .virtual_method<&SetStream::_get_length>("_get_length")
    .virtual_method<&SetStream::_is_monophonic>("_is_monophonic");

const ClassDef set_playback = define_class<SetPlaybackInstance>("SetPlayback", "AudioStreamPlayback", Stage::scene)
    .virtual_method<&SetPlaybackInstance::start>("_start")
    .virtual_method<&SetPlaybackInstance::stop>("_stop")
    .virtual_method<&SetPlaybackInstance::is_playing>("_is_playing")
    .virtual_method<&SetPlaybackInstance::loop_count>("_get_loop_count")
    .virtual_method<&SetPlaybackInstance::playback_position>("_get_playback_position")
    .virtual_method<&SetPlaybackInstance::seek>("_seek")
    .virtual_method<&SetPlaybackInstance::mix>("_mix");

}  // namespace
}  // namespace tarsel
