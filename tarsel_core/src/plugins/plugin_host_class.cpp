// The engine classes PluginHost, PluginStream and PluginPlayback: method tables and audio
// virtuals over the bodies of plugins/plugin_host.h and plugins/stream.h.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/binding.h"
#include "engine/services.h"
#include "plugins/plugin_host.h"

namespace tarsel {
namespace {

using plugins::PluginHost;
using plugins::PluginPlayback;
using plugins::PluginStream;

// mix relies on this to read the engine's buffer of n frames as 2n interleaved floats.
static_assert(sizeof(StereoFrame) == 2 * sizeof(float), "the mixing buffer is interleaved left, right floats");

// Every virtual is const so that the engine's audio thread (_mix) and main thread never
// wait for each other's hold: the playback's state is an atomic flag and the session ring.
class PluginPlaybackInstance : public PluginPlayback {
public:
    explicit PluginPlaybackInstance(PluginPlayback body) : PluginPlayback(std::move(body)) {}

    // Engine audio thread. `frames` comes as a 64-bit int; more than 2^31 - 1 frames are cut there.
    std::int64_t mix(StereoFrame* buffer, float rate_scale, std::int64_t frames) const {
        // Negative counts become 0; for example 3,000,000,000 frames asks _mix for 2,147,483,647.
        const auto n = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(frames, 0, std::numeric_limits<std::int32_t>::max()));
        return _mix(reinterpret_cast<float*>(buffer), rate_scale, n);
    }
};

class PluginStreamInstance : public PluginStream {
public:
    // Wraps the stream body, which holds the host's session handle, so every stream and the
    // playbacks it makes share the PluginHost's session.
    explicit PluginStreamInstance(PluginStream body) : PluginStream(std::move(body)) {}

    // The playback body is wrapped in PluginPlaybackInstance so the engine's _mix reaches the
    // frame clamp in mix.
    NewObject<PluginPlaybackInstance> instantiate_playback() const {
        return make_object(PluginPlaybackInstance(_instantiate_playback()));
    }
};

// Turns one scan result into a dictionary whose five keys are the names scripts read.
ValueDict scan_entry(const plugins::ScanEntry& e) {
    ValueDict d;
    d.set("bundle", e.bundle);
    d.set("cid", e.cid);
    d.set("name", e.name);
    d.set("vendor", e.vendor);
    d.set("sub", e.sub);
    return d;
}

class PluginHostInstance : public PluginHost {
public:
    // Diagnostics go to print_engine_line, and audio_mix_rate is asked for the rate at each start.
    PluginHostInstance() : PluginHost(&print_engine_line, &audio_mix_rate) {}

    // Static: it needs no instance or session, only the helper path, the bundles and the time
    // limit.
    static ValueArray engine_scan(const std::string& helper, const PackedStrings& bundles, double seconds) {
        ValueArray out;
        for (const plugins::ScanEntry& e : PluginHost::scan(helper, bundles, seconds)) out.emplace_back(scan_entry(e));
        return out;
    }
    // Returns an engine object over a fresh stream body that shares this host's session.
    NewObject<PluginStreamInstance> engine_stream() const { return make_object(PluginStreamInstance(stream())); }
};

// Registered as a RefCounted class at core stage; each entry names the method scripts call and its
// argument names, in parameter order. Most bind straight to PluginHost members, since the instance
// adds no state; scan and stream go through the instance to hand back engine values.
const ClassDef plugin_host = define_class<PluginHostInstance>("PluginHost", "RefCounted", Stage::core)
    .static_method("scan", &PluginHostInstance::engine_scan, {"helper", "bundles", "seconds"})
    .const_method("start", &PluginHost::start, {"helper", "bundle", "cid", "state"})
    .const_method("ready", &PluginHost::ready, {})
    .const_method("lead", &PluginHost::lead, {})
    .const_method("alive", &PluginHost::alive, {})
    .const_method("takes_pedal", &PluginHost::takes_pedal, {})
    .const_method("show_window", &PluginHost::show_window, {})
    .const_method("window_closed", &PluginHost::window_closed, {})
    .const_method("stop", &PluginHost::stop, {})
    .const_method("stream", &PluginHostInstance::engine_stream, {})
    .const_method("note_on", &PluginHost::note_on, {"key", "vel", "delay"})
    .const_method("note_off", &PluginHost::note_off, {"note", "key", "delay"})
    .const_method("pedal", &PluginHost::pedal, {"down", "delay"})
    .const_method("all_off", &PluginHost::all_off, {})
    .const_method("state", &PluginHost::state, {})
    .const_method("render", &PluginHost::render,
                  {"helper", "bundle", "cid", "state", "notes", "pedals", "from", "length", "rate", "path"})
    .const_method("rendered", &PluginHost::rendered, {})
    .const_method("stop_render", &PluginHost::stop_render, {});

// An AudioStream subclass at scene stage; _instantiate_playback goes through the instance wrapper
// so playbacks come back as engine objects, while the other three virtuals bind to PluginStream.
const ClassDef plugin_stream = define_class<PluginStreamInstance>("PluginStream", "AudioStream", Stage::scene)
    .virtual_method<&PluginStreamInstance::instantiate_playback>("_instantiate_playback")
    .virtual_method<&PluginStream::_get_stream_name>("_get_stream_name")
    .virtual_method<&PluginStream::_get_length>("_get_length")
    .virtual_method<&PluginStream::_is_monophonic>("_is_monophonic");

// Only _mix binds to the instance, for the count clamp and buffer cast; the other virtuals go
// straight to PluginPlayback.
const ClassDef plugin_playback = define_class<PluginPlaybackInstance>("PluginPlayback", "AudioStreamPlayback", Stage::scene)
    .virtual_method<&PluginPlayback::_start>("_start")
    .virtual_method<&PluginPlayback::_stop>("_stop")
    .virtual_method<&PluginPlayback::_is_playing>("_is_playing")
    .virtual_method<&PluginPlayback::_get_loop_count>("_get_loop_count")
    .virtual_method<&PluginPlayback::_get_playback_position>("_get_playback_position")
    .virtual_method<&PluginPlayback::_seek>("_seek")
    .virtual_method<&PluginPlaybackInstance::mix>("_mix");

}  // namespace
}  // namespace tarsel
