/*
 * Opens a VST3 instrument from a bundle, readies it for processing, answers its restart requests
 * and shuts it down. open_instrument loads the bundle, makes and initializes the component, takes
 * its audio processor, finds or makes an edit controller, connects the two and then calls
 * prepare_processing, which arranges buses, sizes buffers and scratch, and switches the plug-in
 * on. apply_restart_requests reads the flags the ComponentHandler collected and may switch the
 * plug-in off and rerun prepare_processing. terminate_instrument undoes activation and
 * initialization, and the Instrument destructor calls it before dropping references and unloading
 * the bundle.
 */
#include "instrument.h"

#include <charconv>
#include <system_error>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tarsel::host {

using namespace vst3;

// Writes each line exactly as given, adding no newline (callers end their lines with "\n"), and
// flushes after every line.
Diagnostics stderr_diagnostics() {
    return [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    };
}

namespace {

// An empty diagnostics callback makes every report a no-op.
void say(Instrument& inst, const std::string& line) {
    if (inst.diagnostics) inst.diagnostics(line);
}

// Shortest plain decimal text that reads back to the same double (never exponent form:
// 100000 is "100000"), without ".0" for whole numbers.
std::string format_rate(double rate) {
    // Room for any finite double in fixed form (309 integer digits, or 1074 fraction ones).
    char buf[1100];
    // Fixed form with no precision gives the shortest text that reads back exactly: 48000.0 gives
    // "48000", 44100.5 gives "44100.5"; a failure gives "".
    auto r = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

}  // namespace

std::string fixed_decimals(double v, int decimals) {
    // A double has at most 309 digits before the point.
    char buf[400];
    // Rounds to `decimals` places, e.g. (2.0/3, 3) gives "0.667"; when the text would not fit the
    // buffer (a huge value with many decimals) to_chars fails and "0" is returned.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
}

namespace {

// The separator goes only between parts: {"2","1"} with "," gives "2,1", and an empty list gives
// "".
std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Releases what open_instrument made before the Instrument record existed, in reverse.
void abandon(Ref<IEditController>& controller, bool controller_initialized, Ref<IComponent>& component,
             bool component_initialized, Ref<HostApplication>& host_app, std::unique_ptr<Bundle>& bundle) {
    // Terminates only what was initialized, controller before component; the bundle goes last,
    // after every reference into it is dropped.
    if (controller && controller_initialized) controller->terminate();
    controller.reset();
    if (component && component_initialized) component->terminate();
    component.reset();
    host_app.reset();
    unload_bundle(std::move(bundle));
}

}  // namespace

Instrument::~Instrument() {
    // terminate_instrument returns at once for an instrument already terminated, so an earlier
    // shutdown is not repeated here.
    if (component) terminate_instrument(*this);
    // The processor goes first: plug-ins of common frameworks complain when their
    // component is let go while its processor is still held.
    processor.reset();
    component.reset();
    controller.reset();
    handler.reset();
    // The host application outlives the component and controller that were initialized with it;
    // the bundle is unloaded last.
    host_app.reset();
    event_list.reset();
    param_changes.reset();
    output_changes.reset();
    input_buffers.clear();
    output_buffers.clear();
    unload_bundle(std::move(bundle));
}

// On failure returns null with `error` set, having released everything it made.
std::unique_ptr<Instrument> open_instrument(const std::string& path, const Uid& cid, double rate,
                                            std::uint64_t block, bool offline, std::string& error,
                                            Diagnostics diagnostics) {
    // NaN, infinite, zero or negative rates fall back to kDefaultRate.
    if (!std::isfinite(rate) || rate <= 0) rate = kDefaultRate;
    auto bundle = load_bundle(path, error);
    if (!bundle) return nullptr;
    auto host_app = HostApplication::make();
    // An empty controller for abandon, since none exists before the Instrument record.
    Ref<IEditController> no_controller;

    Ref<IComponent> component;
    {
        void* obj = nullptr;
        if (bundle->factory->createInstance(uid_arg(cid), uid_arg(IComponent::iid), &obj) != kResultOk) {
            error = "cannot make the instrument";
            abandon(no_controller, false, component, false, host_app, bundle);
            return nullptr;
        }
        // createInstance may report success yet give no object; that is refused too.
        if (!obj) {
            error = "no component";
            abandon(no_controller, false, component, false, host_app, bundle);
            return nullptr;
        }
        // Takes over the reference createInstance returned instead of adding one.
        component = Ref<IComponent>::adopt(static_cast<IComponent*>(obj));
    }
    if (component->initialize(static_cast<IHostApplication*>(host_app.get())) != kResultOk) {
        error = "the instrument would not start";
        // initialize failed, so abandon is told not to terminate the component.
        abandon(no_controller, false, component, false, host_app, bundle);
        return nullptr;
    }
    auto processor = query<IAudioProcessor>(component.get());
    if (!processor) {
        error = "no audio processor";
        // The component is initialized now, so abandon terminates it.
        abandon(no_controller, false, component, true, host_app, bundle);
        return nullptr;
    }

    // From here a failure needs no abandon: dropping the Instrument tears down whatever it holds.
    auto inst = std::make_unique<Instrument>();
    inst->diagnostics = diagnostics ? std::move(diagnostics) : stderr_diagnostics();
    inst->bundle = std::move(bundle);
    inst->host_app = std::move(host_app);
    inst->component = std::move(component);
    inst->component_initialized = true;
    inst->processor = std::move(processor);
    inst->offline = offline;
    inst->rate = rate;
    inst->block = block;

    // A plug-in whose component is its own controller leaves separate_controller false, so
    // terminate_instrument terminates that object only once, as the component.
    inst->controller = query<IEditController>(inst->component.get());
    if (!inst->controller) {
        TUID controller_cid;
        std::memset(controller_cid, 0, sizeof controller_cid);
        void* obj = nullptr;
        if (inst->component->getControllerClassId(controller_cid) == kResultOk &&
            inst->bundle->factory->createInstance(controller_cid, uid_arg(IEditController::iid), &obj) ==
                kResultOk &&
            obj) {
            inst->controller = Ref<IEditController>::adopt(static_cast<IEditController*>(obj));
            inst->separate_controller = true;
            // The result of initialize is not checked; controller_initialized is set regardless,
            // so terminate_instrument will call terminate.
            inst->controller->initialize(static_cast<IHostApplication*>(inst->host_app.get()));
            inst->controller_initialized = true;
        }
    }
    inst->handler = ComponentHandler::make();
    if (inst->controller) inst->controller->setComponentHandler(inst->handler.get());
    if (inst->separate_controller) {
        auto component_point = query<IConnectionPoint>(inst->component.get());
        auto controller_point = query<IConnectionPoint>(inst->controller.get());
        // Connected both ways only when both sides answer IConnectionPoint.
        if (component_point && controller_point) {
            component_point->connect(controller_point.get());
            controller_point->connect(component_point.get());
        }
    }
    inst->event_list = EventList::make();
    inst->param_changes = ParameterChanges::make();
    inst->output_changes = ParameterChanges::make();
    // The name comes from the factory's class matching `cid`; without a match it stays as it was.
    for (const auto& c : list_classes(inst->bundle->factory.get())) {
        if (c.cid == cid) {
            inst->name = c.name;
            break;
        }
    }
    sync_controller_state(inst->component.get(), inst->controller.get());
    inst->pedal_param = find_pedal_parameter(inst->controller.get());
    // Failure here drops `inst`, whose destructor terminates the plug-in.
    if (std::string why = prepare_processing(*inst); !why.empty()) {
        error = std::move(why);
        return nullptr;  // the Instrument tears itself down whole
    }
    return inst;
}

void sync_controller_state(IComponent* component, IEditController* controller) {
    if (!component || !controller) return;
    auto stream = MemoryStream::make();
    // A failing getState leaves the controller untouched.
    if (component->getState(stream.get()) != kResultOk) return;
    // Writing left the position at the end; the controller must read from the start.
    stream->set_position(0);
    controller->setComponentState(stream.get());
}

std::optional<ParamID> find_pedal_parameter(IEditController* controller) {
    auto mapping = query<IMidiMapping>(controller);
    if (!mapping) return std::nullopt;
    ParamID id = 0;
    // Asks which parameter follows the sustain controller on event bus 0, channel 0; no mapping or
    // a failing call gives no pedal parameter.
    if (mapping->getMidiControllerAssignment(0, 0, kCtrlSustainOnOff, id) != kResultOk) return std::nullopt;
    return id;
}

std::string prepare_processing(Instrument& inst) {
    // Until this succeeds the plug-in is not known to be ready: blocks stay silent.
    inst.silenced = true;
    IComponent& comp = *inst.component;
    IAudioProcessor& proc = *inst.processor;
    // A negative input bus count is taken as none; outputs are not clamped, and fewer than one
    // output bus is refused.
    const int32 in_count = std::max<int32>(comp.getBusCount(kAudio, kInput), 0);
    const int32 out_count = comp.getBusCount(kAudio, kOutput);
    if (out_count < 1) return "the instrument has no sound out";

    // Arrangements the plug-in will not report stay 0.
    std::vector<SpeakerArrangement> ins(std::size_t(in_count), 0), outs(std::size_t(out_count), 0);
    for (int32 i = 0; i < in_count; ++i) {
        SpeakerArrangement a = 0;
        if (proc.getBusArrangement(kInput, i, a) == kResultOk) ins[std::size_t(i)] = a;
    }
    for (int32 i = 0; i < out_count; ++i) {
        SpeakerArrangement a = 0;
        if (proc.getBusArrangement(kOutput, i, a) == kResultOk) outs[std::size_t(i)] = a;
    }
    // The arrangements as first reported, kept only for the report below.
    const std::vector<SpeakerArrangement> was = outs;
    outs[0] = speaker::kStereo;
    // Only output bus 0 is asked for stereo; the result is reported but not acted on, since
    // buffers follow what getBusInfo reports afterwards.
    const tresult arranged = proc.setBusArrangements(ins.empty() ? nullptr : ins.data(), in_count, outs.data(), out_count);

    // Audio inputs are switched off; only output bus 0 and event input 0 are switched on.
    for (int32 i = 0; i < in_count; ++i) comp.activateBus(kAudio, kInput, i, 0);
    comp.activateBus(kAudio, kOutput, 0, 1);
    const int32 event_inputs = comp.getBusCount(kEvent, kInput);
    if (event_inputs >= 1) comp.activateBus(kEvent, kInput, 0, 1);

    auto channels_of = [&](int32 dir, int32 i) -> std::size_t {
        BusInfo info;
        std::memset(&info, 0, sizeof info);
        // A failing getBusInfo counts as 2 channels; a negative count as 0.
        if (comp.getBusInfo(kAudio, dir, i, info) != kResultOk) return 2;
        return std::size_t(std::max<int32>(info.channelCount, 0));
    };
    const std::size_t block = std::size_t(inst.block);
    inst.input_buffers.assign(std::size_t(in_count), {});
    for (int32 i = 0; i < in_count; ++i)
        inst.input_buffers[std::size_t(i)].assign(channels_of(kInput, i), std::vector<float>(block, 0.0f));
    inst.output_buffers.assign(std::size_t(out_count), {});
    for (int32 i = 0; i < out_count; ++i) {
        // Bus 0 has what the plug-in accepted after the arrangement (a mono bus that refused
        // stereo keeps one channel); a failing read-back gives stereo.
        const std::size_t n = channels_of(kOutput, i);
        inst.output_buffers[std::size_t(i)].assign(n, std::vector<float>(block, 0.0f));
    }

    // Per-block scratch, sized once here so blocks allocate nothing.
    std::size_t channel_total = 0;
    for (const auto& bus : inst.input_buffers) channel_total += bus.size();
    for (const auto& bus : inst.output_buffers) channel_total += bus.size();
    inst.scratch.channel_pointers.assign(channel_total, nullptr);
    inst.scratch.in_buses.assign(std::size_t(in_count), {});
    inst.scratch.out_buses.assign(std::size_t(out_count), {});

    ProcessSetup setup{};
    setup.processMode = inst.offline ? kOffline : kRealtime;
    setup.symbolicSampleSize = kSample32;
    // Blocks beyond int32 are clamped: 2^32 samples gives 2147483647.
    setup.maxSamplesPerBlock = int32(std::min<std::uint64_t>(inst.block, 0x7FFFFFFF));
    setup.sampleRate = inst.rate;
    // setupProcessing while inactive, then setActive, then setProcessing, the order VST3 requires;
    // a failure before this point leaves the instrument silenced.
    if (proc.setupProcessing(setup) != kResultOk) return "the instrument does not take this rate or block";
    if (comp.setActive(1) != kResultOk) return "the instrument would not switch on";
    // The setProcessing result is only reported; it does not keep blocks silent.
    const tresult processing = proc.setProcessing(1);
    inst.silenced = false;

    if (!inst.offline) {
        std::vector<std::string> in_ch, out_ch, was_text;
        for (const auto& bus : inst.input_buffers) in_ch.push_back(std::to_string(bus.size()));
        for (const auto& bus : inst.output_buffers) out_ch.push_back(std::to_string(bus.size()));
        for (auto a : was) was_text.push_back(std::to_string(a));
        say(inst, inst.name + ": rate " + format_rate(inst.rate) + ", block " + std::to_string(inst.block) +
                      ", audio in [" + join(in_ch, ",") + "], out [" + join(out_ch, ",") + "] (was [" +
                      join(was_text, ", ") + "], arranged " + std::to_string(arranged) + "), events in " +
                      std::to_string(event_inputs) + ", processing " + std::to_string(processing) + "\n");
    }
    return {};
}

void apply_restart_requests(Instrument& inst) {
    const uint32 flags = inst.handler->restart_flags();
    if (flags == 0) return;
    const auto now = inst.now();
    // At most one pass per 2 seconds after the last full restart, and a clock that went backwards
    // also waits; the flags stay set, so the request is handled on a later call.
    if (inst.last_restart && (now < *inst.last_restart || now - *inst.last_restart < std::chrono::seconds(2)))
        return;
    inst.handler->clear_restart_flags();
    if (!inst.offline) say(inst, inst.name + ": restart " + std::to_string(int32(flags)) + "\n");
    // A changed MIDI mapping only needs the pedal parameter looked up again.
    if (flags & kMidiCCAssignmentChanged) inst.pedal_param = find_pedal_parameter(inst.controller.get());
    // Only reload, I/O and latency changes need the plug-in switched off and prepared again.
    if ((flags & (kReloadComponent | kIoChanged | kLatencyChanged)) == 0) return;
    // After three full restarts further requests are dropped, as their flags were already cleared.
    if (inst.restart_count >= 3) {
        say(inst, inst.name + ": asks to be restarted again, left as it is\n");
        return;
    }
    ++inst.restart_count;
    // Switched off in reverse order of prepare_processing, which switches it on again.
    inst.processor->setProcessing(0);
    inst.component->setActive(0);
    if (std::string why = prepare_processing(inst); !why.empty()) say(inst, inst.name + ": " + why + "\n");
    inst.last_restart = inst.now();
    // Cleared again so requests the plug-in raised during its own restart do not trigger another
    // one.
    inst.handler->clear_restart_flags();
}

void terminate_instrument(Instrument& inst) {
    // Runs once: dropping an instrument that was already terminated calls nothing more.
    if (!inst.component || !inst.component_initialized) return;
    // Processing stops and the component is deactivated before the two are disconnected and
    // terminated.
    if (inst.processor) inst.processor->setProcessing(0);
    inst.component->setActive(0);
    if (inst.controller) {
        auto component_point = query<IConnectionPoint>(inst.component.get());
        auto controller_point = query<IConnectionPoint>(inst.controller.get());
        if (component_point && controller_point) {
            component_point->disconnect(controller_point.get());
            controller_point->disconnect(component_point.get());
        }
        // The handler is detached before the controller is terminated, so no edits arrive
        // afterwards.
        inst.controller->setComponentHandler(nullptr);
        // A controller that is the component itself is terminated once, below, as the component.
        if (inst.separate_controller && inst.controller_initialized) inst.controller->terminate();
        inst.controller_initialized = false;
    }
    if (inst.component_initialized) inst.component->terminate();
    inst.component_initialized = false;
}

}  // namespace tarsel::host
