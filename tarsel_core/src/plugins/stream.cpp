/*
 * Gives the PluginPlayback bodies: the transport methods only flip an atomic flag, while _mix
 * copies rendered frames from the session ring and pads any shortfall with silence.
 */
#include "plugins/stream.h"

#include <algorithm>

namespace tarsel::plugins {

void PluginPlayback::_start(double) const { playing_ = true; }
void PluginPlayback::_stop() const { playing_ = false; }
bool PluginPlayback::_is_playing() const { return playing_; }
std::int32_t PluginPlayback::_get_loop_count() const { return 0; }
double PluginPlayback::_get_playback_position() const { return 0.0; }
void PluginPlayback::_seek(double) const {}

std::int32_t PluginPlayback::_mix(float* buffer, float, std::int32_t frames) const {
    if (frames <= 0 || !buffer) return 0;
    PluginSession& s = *session_->core;
    const auto n = static_cast<std::uint64_t>(frames);
    const std::uint64_t p = s.position.fetch_add(n);
    std::lock_guard guard(s.ring_lock);
    const std::size_t got = s.ring.take(buffer, n);
    std::fill(buffer + 2 * got, buffer + 2 * n, 0.0f);
    // If the ring ran dry before p + n (say p = 1000, n = 256, written 1100), its end jumps to
    // 1256, so the next frame appended lines up with the play position.
    if (s.ring.written() < p + n) s.ring.reset(p + n);
    s.feeder_waker.wake();  // room for more blocks
    return frames;
}

}  // namespace tarsel::plugins
