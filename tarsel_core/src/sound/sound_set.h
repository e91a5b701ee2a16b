// The bodies of the SoundSet, SetStream and SetPlayback engine classes as plain types:
// each public method is one registered method or virtual. SoundSet methods run on the
// engine's main thread (mix, mixed and stop_mix may overlap from other threads);
// SetPlayback::_mix runs on the engine's audio thread. All three share one SoundState.
#pragma once

#include "engine/value.h"
#include "sound/sound_state.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tarsel {

class SetPlayback {
public:
    explicit SetPlayback(std::shared_ptr<SoundState> state) : state_(std::move(state)) {}
    SetPlayback(const SetPlayback& other)
        : state_(other.state_), playing_(other.playing_.load()) {}
    SetPlayback& operator=(const SetPlayback&) = delete;

    void _start(double from_position);
    void _stop();
    bool _is_playing() const;
    std::int32_t _get_loop_count() const;
    double _get_playback_position() const;
    void _seek(double position);
    // Renders `frames` stereo frames (left, right floats) into `buffer`, replacing what it
    // held; returns the frames written. Allocates nothing; takes the state's lock once.
    std::int32_t _mix(float* buffer, float rate_scale, std::int32_t frames);

    const std::shared_ptr<SoundState>& state() const { return state_; }

private:
    std::shared_ptr<SoundState> state_;
    // Set and read by the engine from its main and audio threads; _mix does not use it.
    std::atomic<bool> playing_{false};
};

class SetStream {
public:
    explicit SetStream(std::shared_ptr<SoundState> state) : state_(std::move(state)) {}

    // A new playback of this stream's voices, not playing.
    SetPlayback _instantiate_playback() const;
    std::string _get_stream_name() const;
    double _get_length() const;
    bool _is_monophonic() const;

    const std::shared_ptr<SoundState>& state() const { return state_; }

private:
    std::shared_ptr<SoundState> state_;
};

class SoundSet {
public:
    SoundSet();
    SoundSet(const SoundSet&) = delete;
    SoundSet& operator=(const SoundSet&) = delete;

    // "" or the error code of the load.
    std::string open(const std::string& path, std::int64_t preset);
    PackedStrings presets() const;
    // [samples, regions] of the instrument in use; empty without one.
    PackedInt64 size() const;
    // A new stream of this set's voices; `mix_rate` is the engine's mix rate (Hz), which
    // times and pitches the notes started from now on.
    SetStream stream(double mix_rate) const;
    // The note id (from 1), or 0 when no instrument is loaded. `vel` 0..1, `delay` seconds.
    std::int64_t note_on(std::int64_t key, double vel, double delay, std::int64_t seed) const;
    void note_off(std::int64_t note, double delay) const;
    void all_off() const;
    // Renders rows of (start s, end s, key, velocity 0..1) to a 32-bit float stereo WAV
    // file. Blocks; true only when the whole file was written.
    bool mix(const PackedFloat64& notes, const PackedInt64& seeds, double from, double length,
             double rate, const std::string& path) const;
    // Voices finished by the running or last render. Any thread.
    std::int64_t mixed() const;
    // Makes a running render give up; stays set until the next mix. Any thread.
    void stop_mix() const;

    const std::shared_ptr<SoundState>& state() const { return state_; }

private:
    PackedStrings presets_;
    std::shared_ptr<SoundState> state_;
    mutable std::atomic<std::uint64_t> progress_{0};
    mutable std::atomic<bool> stop_{false};
};

// The default instance made when a script creates a SoundSet.
std::unique_ptr<SoundSet> sound_set_init();

}  // namespace tarsel
