// The body of the PluginHost engine class: one live session of the host program, shared
// with the streams it makes, and the render state of its one-shot renders. Every method is
// const (the session's own locks and atomics keep concurrent calls apart), so render may
// block on one thread while another calls rendered or stop_render.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/value.h"
#include "plugins/host_runs.h"
#include "plugins/session.h"
#include "plugins/stream.h"

namespace tarsel::plugins {

class PluginHost {
public:
    // `print` shows the host program's diagnostics; `mix_rate` gives the engine's mix rate
    // (Hz) when a session starts.
    PluginHost(PrintLine print, std::function<double()> mix_rate);

    static std::vector<ScanEntry> scan(const std::string& helper, const PackedStrings& bundles, double seconds);
    // "" when the instrument plays; else "helper", "slow", "gone", "too large" (the saved state
    // does not fit one packet; nothing changes) or the host's error text.
    std::string start(const std::string& helper, const std::string& bundle, const std::string& cid,
                      const PackedBytes& state) const;
    std::int64_t ready() const;
    double lead() const;
    bool alive() const;
    bool takes_pedal() const;
    std::string show_window() const;
    bool window_closed() const;
    void stop() const;
    PluginStream stream() const { return PluginStream(session_); }
    std::int64_t note_on(std::int64_t key, double vel, double delay) const;
    void note_off(std::int64_t note, std::int64_t key, double delay) const;
    void pedal(bool down, double delay) const;
    void all_off() const;
    PackedBytes state() const;
    bool render(const std::string& helper, const std::string& bundle, const std::string& cid, const PackedBytes& state,
                const PackedFloat64& notes, const PackedFloat64& pedals, double from, double length, double rate,
                const std::string& path) const;
    std::int64_t rendered() const;
    void stop_render() const;

    const SessionHandle& session() const { return session_; }

private:
    PluginSession& core() const { return *session_->core; }

    SessionHandle session_;
    RenderControl render_;
    PrintLine print_;
    std::function<double()> mix_rate_;
};

}  // namespace tarsel::plugins
