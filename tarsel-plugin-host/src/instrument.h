// One opened VST3 instrument, ready to render: opening, setting up processing, honouring
// the plug-in's restart requests and tearing down; rendering blocks of timed events and
// saving and restoring its state (process.cpp). An Instrument is used by one thread at a
// time; the plug-in may call its ComponentHandler from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle.h"
#include "host_objects.h"
#include "ref.h"
#include "vst3/component.h"

namespace tarsel::host {

// Where the instrument's information, restart and statistics lines go (each ends in
// "\n"); standard error unless a test catches them.
using Diagnostics = std::function<void(std::string_view line)>;
Diagnostics stderr_diagnostics();

// One event handed to process_block.
struct TimedEvent {
    enum Kind : std::uint8_t { kNoteOn = 0, kNoteOff = 1, kPedal = 2 };
    std::int64_t frame = 0;  // offset from the first frame of the call
    Kind kind = kNoteOn;
    std::int16_t pitch = 0;  // MIDI key; outside 0..127 the note is dropped
    float velocity = 0;      // note on, 0..1
    std::int32_t note_id = -1;
    bool down = false;       // pedal
};

// Saved state: u64 LE component length, component bytes, u64 LE controller length,
// controller bytes (none without a controller).
using StateBlob = std::vector<std::uint8_t>;

class Instrument {
public:
    using Clock = std::chrono::steady_clock;
    Instrument() = default;
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;
    // terminate_instrument, then releases the plug-in's interfaces, the host objects, the
    // buffers and finally the bundle.
    ~Instrument();

    std::unique_ptr<Bundle> bundle;
    // [bus][channel] -> `block` samples.
    std::vector<std::vector<std::vector<float>>> input_buffers;
    std::vector<std::vector<std::vector<float>>> output_buffers;
    std::string name;
    std::optional<vst3::ParamID> pedal_param;
    std::optional<Clock::time_point> last_stats;
    std::uint64_t stat_blocks = 0, stat_events = 0, stat_failed = 0;
    float stat_loudest = 0, stat_other = 0;
    std::optional<Clock::time_point> last_restart;
    Ref<vst3::IComponent> component;
    Ref<vst3::IAudioProcessor> processor;
    Ref<ComponentHandler> handler;
    Ref<HostApplication> host_app;
    Ref<EventList> event_list;
    Ref<ParameterChanges> param_changes;
    // Where the plug-in may report its own parameter changes (read by nobody); plug-ins of
    // common frameworks complain on every block when it is missing.
    Ref<ParameterChanges> output_changes;
    Ref<vst3::IEditController> controller;
    double rate = 48000;
    std::uint64_t block = 512;
    std::uint64_t position = 0;
    std::uint32_t restart_count = 0;
    bool offline = false;
    bool separate_controller = false;
    // True while the plug-in is not known to be active and processing (its last set-up
    // failed): blocks render silence without calling the plug-in.
    bool silenced = false;
    Diagnostics diagnostics;
    // The monotonic clock for restarts and statistics; tests may replace it.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    // Per-block scratch, sized once so steady blocks allocate nothing.
    struct Scratch {
        std::vector<vst3::AudioBusBuffers> in_buses, out_buses;
        std::vector<float*> channel_pointers;
        std::vector<ComponentHandler::Edit> edits;
        std::vector<ComponentHandler::Edit> changes;
    } scratch;

    // Set once initialize succeeded, so failure paths terminate what they started.
    bool component_initialized = false;
    bool controller_initialized = false;
};

// The rate given to the plug-in: non-finite or non-positive rates are taken as absent and
// give this default.
inline constexpr double kDefaultRate = 48000.0;

// Opens class `cid` of the bundle at `path` and prepares it for processing: initialized,
// connected, active and processing. Null with `error` set on failure ("cannot make the
// instrument", "no component", "the instrument would not start", "no audio processor", or
// a text of load_bundle or prepare_processing), everything made so far released.
std::unique_ptr<Instrument> open_instrument(const std::string& path, const vst3::Uid& cid, double rate,
                                            std::uint64_t block, bool offline,
                                            std::string& error, Diagnostics diagnostics = {});

// Arranges the buses (bus 0 of the output asked for stereo, its channel count then read
// back), makes the buffers, sets up processing, activates and starts processing; writes
// the information line when live. "" on success, else the error text.
std::string prepare_processing(Instrument& instrument);

// Honours pending restart requests, at most one full restart per 2 seconds and three in
// all; a failed restart leaves the instrument silenced until a later one succeeds.
void apply_restart_requests(Instrument& instrument);

// Stops processing, deactivates, disconnects and terminates. Results are ignored.
void terminate_instrument(Instrument& instrument);

// Gives the controller the component's state when the component hands it out.
void sync_controller_state(vst3::IComponent* component, vst3::IEditController* controller);

// The parameter the controller maps the sustain pedal (controller 64, bus 0, channel 0)
// to, when it maps one.
std::optional<vst3::ParamID> find_pedal_parameter(vst3::IEditController* controller);

// Renders min(block, frames) interleaved stereo frames into `out` from `events` (in the
// given order; offsets past the block land on its last frame).
void process_block(Instrument& instrument, float* out, std::uint64_t frames,
                   std::span<const TimedEvent> events);

// `v` in fixed notation with `decimals` digits after a point, whatever the process's locale
// (a plug-in may set one with a decimal comma): the texts the host prints are read by
// programs.
std::string fixed_decimals(double v, int decimals);

StateBlob save_state(Instrument& instrument);
// Applies as much of `blob` as it holds; never reads outside it, never fails.
void restore_state(vst3::IComponent* component, vst3::IEditController* controller,
                   std::span<const std::uint8_t> blob);

}  // namespace tarsel::host
