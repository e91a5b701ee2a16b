// Linux realisation of the MIDI-device layer on RtMidi: the ALSA sequencer where it
// exists, JACK otherwise or when asked for.
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string_view>
#include <thread>
#include <type_traits>

#include "os/midi.h"
#include "os/posix/midi_rtmidi.h"

namespace tarsel {

namespace {

// Our own clients carry the application's name, so that input listings leave them out.
constexpr const char* client_name = "QuenvaleTarsel";

std::atomic<MidiBackend> chosen_backend{MidiBackend::automatic};

bool compiled(RtMidi::Api api) {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    return std::find(apis.begin(), apis.end(), api) != apis.end();
}

RtMidi::Api current_api() {
    switch (chosen_backend.load()) {
        case MidiBackend::alsa: return RtMidi::LINUX_ALSA;
        case MidiBackend::jack: return RtMidi::UNIX_JACK;
        case MidiBackend::automatic: break;
    }
    if (compiled(RtMidi::LINUX_ALSA) && access("/dev/snd/seq", R_OK | W_OK) == 0)
        return RtMidi::LINUX_ALSA;
    return RtMidi::UNIX_JACK;
}

// RtMidi reports through this instead of throwing or printing once it is installed; the
// flag tells the caller that the last operation failed. Atomic because RtMidi's own
// threads may report too.
struct ErrorFlag {
    std::atomic<bool> failed{false};
    std::atomic<bool> warned{false};
    static void record(RtMidiError::Type type, const std::string&, void* user) {
        auto* flag = static_cast<ErrorFlag*>(user);
        if (type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING)
            flag->failed = true;
        else
            flag->warned = true;
    }
};

// RtMidi's JACK output client leaks its buffer when no server answers, so outputs are
// only made once an input client has found the server: asked for its ports, it warns
// when it has no server.
bool jack_server_answers() {
    ErrorFlag errors;
    try {
        RtMidiIn probe(RtMidi::UNIX_JACK, client_name);
        probe.setErrorCallback(&ErrorFlag::record, &errors);
        probe.getPortCount();
    } catch (const RtMidiError&) {
        return false;
    }
    return !errors.failed && !errors.warned;
}

MidiPortRecord make_record(RtMidi::Api api, const std::string& listed) {
    return rtmidi_port_record(api == RtMidi::LINUX_ALSA, listed);
}

template <class Midi>
std::vector<MidiPortRecord> list_ports(Midi& midi, RtMidi::Api api, ErrorFlag& errors) {
    std::vector<MidiPortRecord> ports;
    unsigned count = midi.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        errors.failed = false;
        std::string listed = midi.getPortName(i);
        if (errors.failed || listed.empty()) continue;
        ports.push_back(make_record(api, listed));
    }
    return ports;
}

// Index of the port now listed with the record's name and path, or -1.
template <class Midi>
long find_port(Midi& midi, RtMidi::Api api, ErrorFlag& errors, const MidiPortRecord& port) {
    unsigned count = midi.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        errors.failed = false;
        std::string listed = midi.getPortName(i);
        if (!errors.failed && make_record(api, listed) == port) return static_cast<long>(i);
    }
    return -1;
}

// A backend client with errors routed to `errors`; null when the backend cannot start
// (no sequencer, no JACK server).
template <class Midi>
std::unique_ptr<Midi> make_client(RtMidi::Api api, ErrorFlag& errors) {
    if (std::is_same_v<Midi, RtMidiOut> && api == RtMidi::UNIX_JACK && !jack_server_answers())
        return nullptr;
    try {
        auto midi = std::make_unique<Midi>(api, client_name);
        midi->setErrorCallback(&ErrorFlag::record, &errors);
        return midi;
    } catch (const RtMidiError&) {
        return nullptr;
    }
}

class RtInputPort final : public MidiInputPort {
public:
    explicit RtInputPort(MidiMessageCallback on_message) : on_message_(std::move(on_message)) {}
    ~RtInputPort() override {
        // Closing the client joins RtMidi's input thread (ALSA) or leaves the JACK
        // process cycle, so the callback below is no longer in use when it is released.
        midi_.reset();
    }

    bool open(RtMidi::Api api, const MidiPortRecord& port) {
        midi_ = make_client<RtMidiIn>(api, errors_);
        if (!midi_) return false;
        long index = find_port(*midi_, api, errors_, port);
        if (index < 0) return false;
        midi_->ignoreTypes(true, true, true);
        errors_.failed = false;
        midi_->setCallback(&RtInputPort::received, this);
        midi_->openPort(static_cast<unsigned>(index), "in");
        return !errors_.failed && midi_->isPortOpen();
    }

private:
    static void received(double, std::vector<unsigned char>* message, void* user) {
        auto* self = static_cast<RtInputPort*>(user);
        if (message) deliver_midi_message(message->data(), message->size(), self->on_message_);
    }

    MidiMessageCallback on_message_;
    ErrorFlag errors_;
    std::unique_ptr<RtMidiIn> midi_;
};

class RtOutputPort final : public MidiOutputPort {
public:
    // JACK passes written messages to the server only in a later process cycle, and a port
    // unregistered before that cycle drops them (the silence sent at close among them).
    // Closing happens on the scheduler thread, so the wait holds up no caller.
    ~RtOutputPort() override {
        if (midi_ && midi_->isPortOpen() && midi_->getCurrentApi() == RtMidi::UNIX_JACK)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

    bool open(RtMidi::Api api, const MidiPortRecord& port) {
        midi_ = make_client<RtMidiOut>(api, errors_);
        if (!midi_) return false;
        long index = find_port(*midi_, api, errors_, port);
        if (index < 0) return false;
        errors_.failed = false;
        midi_->openPort(static_cast<unsigned>(index), "out");
        return !errors_.failed && midi_->isPortOpen();
    }

    MidiWrite write(const MidiBytes& bytes) override {
        std::size_t length = midi_message_length(bytes[0]);
        if (length == 0 || bytes[0] == 0xF0) length = 3;
        errors_.failed = false;
        try {
            midi_->sendMessage(bytes.data(), length);
        } catch (const RtMidiError&) {
            return MidiWrite::failed;
        }
        return errors_.failed ? MidiWrite::failed : MidiWrite::ok;
    }

private:
    ErrorFlag errors_;
    std::unique_ptr<RtMidiOut> midi_;
};

class RtMidiDevices final : public MidiDevices {
public:
    std::vector<MidiPortRecord> input_ports() override { return ports<RtMidiIn>(); }
    std::vector<MidiPortRecord> output_ports() override { return ports<RtMidiOut>(); }

    std::unique_ptr<MidiInputPort> open_input(const MidiPortRecord& port,
                                              MidiMessageCallback on_message) override {
        auto opened = std::make_unique<RtInputPort>(std::move(on_message));
        try {
            if (opened->open(current_api(), port)) return opened;
        } catch (const RtMidiError&) {
        }
        return nullptr;
    }

    std::unique_ptr<MidiOutputPort> open_output(const MidiPortRecord& port) override {
        auto opened = std::make_unique<RtOutputPort>();
        try {
            if (opened->open(current_api(), port)) return opened;
        } catch (const RtMidiError&) {
        }
        return nullptr;
    }

private:
    template <class Midi>
    std::vector<MidiPortRecord> ports() {
        RtMidi::Api api = current_api();
        ErrorFlag errors;
        auto midi = make_client<Midi>(api, errors);
        if (!midi) return {};
        try {
            return list_ports(*midi, api, errors);
        } catch (const RtMidiError&) {
            return {};
        }
    }
};

}  // namespace

MidiPortRecord rtmidi_port_record(bool alsa, const std::string& listed) {
    auto digits = [](std::string_view s) {
        return !s.empty() &&
               std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    std::size_t space = listed.rfind(' ');
    if (alsa && space != std::string::npos) {
        std::string_view id = std::string_view(listed).substr(space + 1);
        std::size_t colon = id.find(':');
        if (colon != std::string_view::npos && digits(id.substr(0, colon)) &&
            digits(id.substr(colon + 1)))
            return {listed.substr(0, space), std::string(id)};
    }
    return {listed, listed};
}

MidiDevices& system_midi_devices() {
    static RtMidiDevices devices;
    return devices;
}

void set_midi_backend(MidiBackend backend) { chosen_backend.store(backend); }

}  // namespace tarsel
