// The bodies of the PluginStream and PluginPlayback engine classes: the live session's
// sound as an engine audio stream. _mix runs on the engine's audio thread and only copies
// from the session's ring (one atomic addition, the ring's lock, a copy); the rest on the
// main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "plugins/session.h"

namespace tarsel::plugins {

class PluginPlayback {
public:
    explicit PluginPlayback(SessionHandle session) : session_(std::move(session)) {}
    PluginPlayback(const PluginPlayback& other) : session_(other.session_), playing_(other.playing_.load()) {}
    PluginPlayback& operator=(const PluginPlayback&) = delete;

    // const: the engine's main and audio threads hold the playback shared; `playing_` is atomic.
    void _start(double from_position) const;
    void _stop() const;
    bool _is_playing() const;
    std::int32_t _get_loop_count() const;
    double _get_playback_position() const;
    void _seek(double position) const;
    // Fills `frames` interleaved stereo frames of `buffer` from the ring, silence where it
    // runs short (and then moves the ring's end up to the new play position); advances the
    // session's position. Gives the frames written (0 for frames <= 0 or no buffer).
    std::int32_t _mix(float* buffer, float rate_scale, std::int32_t frames) const;

    const SessionHandle& session() const { return session_; }

private:
    SessionHandle session_;
    mutable std::atomic<bool> playing_{false};
};

class PluginStream {
public:
    explicit PluginStream(SessionHandle session) : session_(std::move(session)) {}

    PluginPlayback _instantiate_playback() const { return PluginPlayback(session_); }
    std::string _get_stream_name() const { return "plugin"; }
    double _get_length() const { return 0.0; }
    bool _is_monophonic() const { return true; }

    const SessionHandle& session() const { return session_; }

private:
    SessionHandle session_;
};

}  // namespace tarsel::plugins
