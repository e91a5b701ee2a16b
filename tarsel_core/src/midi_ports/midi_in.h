// MidiIn: listens to any set of MIDI input ports at once and collects their channel
// messages, stamped with clock_now, in one queue that scripts drain with `take`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/value.h"
#include "os/midi.h"

namespace tarsel {

// Rows of four values: time in seconds (clock_now), status byte, first data byte, second
// data byte (0 for a two-byte message). Shared by the session and every port callback.
struct MidiInQueue {
    std::mutex mutex;
    PackedFloat64 rows;
};

// The state of a MidiIn in use. `names` lists the connections' names in their order.
struct MidiInSession {
    PackedStrings names;
    std::shared_ptr<MidiInQueue> queue = std::make_shared<MidiInQueue>();
    std::vector<std::pair<std::string, std::unique_ptr<MidiInputPort>>> connections;
};

// Appends one message to `queue`; messages shorter than 2 bytes are dropped. Any thread.
void on_midi_message(MidiInQueue& queue, const std::uint8_t* bytes, std::size_t size);

// Names of the input ports that `only` and `skip` select, in device order. A non-empty
// `only` keeps the names that contain it; otherwise "Midi Through" and "QuenvaleTarsel"
// ports are left out, and so are those containing a non-empty `skip`. Case-sensitive.
PackedStrings filter_input_ports(const std::vector<MidiPortRecord>& ports,
                                 const std::string& only, const std::string& skip);

// Method bodies of the engine class. Scripts call them on the main thread; the queue is
// filled on device threads.
class MidiIn {
public:
    MidiIn();
    ~MidiIn();
    MidiIn(const MidiIn&) = delete;
    MidiIn& operator=(const MidiIn&) = delete;

    static bool works();
    PackedStrings open(const std::string& only, const std::string& skip);
    PackedStrings ports(const std::string& skip);
    PackedStrings listen(const PackedStrings& names);
    double now() const;
    PackedFloat64 take() const;
    void close();

private:
    MidiInSession& session();
    void connect_input_ports(const PackedStrings& wanted);

    MidiDevices& devices_;
    std::optional<MidiInSession> session_;
};

}  // namespace tarsel
