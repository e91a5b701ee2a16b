/*
 * Every PluginHost method passes its work to the live-queue and session functions, on the one
 * PluginSession held by the shared SessionOwner that streams from stream() hold too, so notes
 * queued here feed the ring those streams play. start reads the mix rate anew on each call; render
 * keeps to render_, which rendered and stop_render use.
 */
#include "plugins/plugin_host.h"

#include "plugins/live.h"

namespace tarsel::plugins {

// session_ is declared before print_, so it is built from print while print still holds the
// function; only then does print_ take it by move.
PluginHost::PluginHost(PrintLine print, std::function<double()> mix_rate)
    : session_(std::make_shared<SessionOwner>(print)), print_(std::move(print)), mix_rate_(std::move(mix_rate)) {}

std::vector<ScanEntry> PluginHost::scan(const std::string& helper, const PackedStrings& bundles, double seconds) {
    return scan_bundles(helper, bundles, seconds);
}

std::string PluginHost::start(const std::string& helper, const std::string& bundle, const std::string& cid,
                              const PackedBytes& state) const {
    // With no mix_rate_ function the rate sent is 0 Hz; session_rate then counts any stored rate
    // under 8000 Hz as 8000.
    return start_session(session_->core, helper, bundle, cid, state, mix_rate_ ? mix_rate_() : 0.0);
}

std::int64_t PluginHost::ready() const { return ready_frames(core()); }
double PluginHost::lead() const { return lead_seconds(core()); }
bool PluginHost::alive() const { return session_alive(core()); }
bool PluginHost::takes_pedal() const { return core().takes_pedal.load(); }
std::string PluginHost::show_window() const { return plugins::show_window(core()); }
bool PluginHost::window_closed() const { return plugins::window_closed(core()); }
void PluginHost::stop() const { stop_session(core()); }

std::int64_t PluginHost::note_on(std::int64_t key, double vel, double delay) const {
    // The id returned runs from 1 to 2^31 - 1 and wraps back to 1; note_off takes it to release
    // that one note.
    return queue_note_on(core(), key, vel, delay);
}
void PluginHost::note_off(std::int64_t note, std::int64_t key, double delay) const {
    queue_note_off(core(), note, key, delay);
}
void PluginHost::pedal(bool down, double delay) const { queue_pedal(core(), down, delay); }
void PluginHost::all_off() const { queue_all_off(core()); }
PackedBytes PluginHost::state() const { return saved_state(core()); }

bool PluginHost::render(const std::string& helper, const std::string& bundle, const std::string& cid,
                        const PackedBytes& state, const PackedFloat64& notes, const PackedFloat64& pedals, double from,
                        double length, double rate, const std::string& path) const {
    return render_job(render_, print_, helper, bundle, cid, state, notes, pedals, from, length, rate, path);
}

std::int64_t PluginHost::rendered() const { return static_cast<std::int64_t>(render_.rendered->load()); }
void PluginHost::stop_render() const { render_.stop->store(true); }

}  // namespace tarsel::plugins
