// The MIDI-device layer: lists input and output ports, opens them, delivers incoming
// channel messages to a callback and writes outgoing 3-byte messages. MidiIn and MidiOut
// reach devices only through this seam; tests install a scripted layer in its place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarsel {

// One port as the backend lists it. `name` is for people and need not be unique; `path`
// is the backend's own unique id of the port (ALSA "client:port", the JACK full port
// name) and is used to find the same port again when it is opened.
struct MidiPortRecord {
    std::string name;
    std::string path;

    friend bool operator==(const MidiPortRecord&, const MidiPortRecord&) = default;
};

// Called on a device thread with one message: status byte first, at most 3 bytes, never
// an ignored kind (see midi_message_ignored). Several ports may call at the same time.
using MidiMessageCallback = std::function<void(const std::uint8_t* bytes, std::size_t size)>;

using MidiBytes = std::array<std::uint8_t, 3>;

enum class MidiWrite { ok, not_ready, failed };

// An open input port. Destroying it stops delivery and closes the port; once the
// destructor has returned the callback is never called again and has been released.
class MidiInputPort {
public:
    virtual ~MidiInputPort() = default;
};

// An open output port, used by one thread at a time. Destroying it resets and closes
// the port.
class MidiOutputPort {
public:
    virtual ~MidiOutputPort() = default;
    // Writes one message. The bytes on the wire are the standard length of the status
    // (midi_message_length); a status below 0x80 or 0xF0 goes out as all 3 bytes.
    virtual MidiWrite write(const MidiBytes& bytes) = 0;
};

class MidiDevices {
public:
    virtual ~MidiDevices() = default;
    // Ports in device order, duplicates of a name included. Empty when the backend is
    // unavailable.
    virtual std::vector<MidiPortRecord> input_ports() = 0;
    virtual std::vector<MidiPortRecord> output_ports() = 0;
    // Finds the port again by name and path (the device list may have changed since it
    // was listed) and opens it. Null on any failure, with nothing left open and no
    // diagnostics of our own.
    virtual std::unique_ptr<MidiInputPort> open_input(const MidiPortRecord& port,
                                                      MidiMessageCallback on_message) = 0;
    virtual std::unique_ptr<MidiOutputPort> open_output(const MidiPortRecord& port) = 0;
};

// The layer MidiIn and MidiOut use: the system's own unless a test installed another.
MidiDevices& midi_devices();
// Installs `devices` in place of the system layer (null restores it). For tests; not
// safe while ports of the old layer are open.
void use_midi_devices(MidiDevices* devices);
// The platform realisation.
MidiDevices& system_midi_devices();

// Which backend the Linux realisation uses: `automatic` takes the ALSA sequencer when
// /dev/snd/seq can be opened and JACK otherwise. Takes effect for the next listing or
// opening; ports already open stay on their backend.
enum class MidiBackend { automatic, alsa, jack };
void set_midi_backend(MidiBackend backend);

// Standard length of a message by its status byte: 3 for 0x80..0xBF, 0xE0..0xEF and 0xF2;
// 2 for 0xC0..0xDF and 0xF3; 1 for the other system messages. 0 for a data byte (< 0x80).
std::size_t midi_message_length(std::uint8_t status);
// True for the kinds never delivered to input callbacks: system exclusive (0xF0), time
// code quarter frame (0xF1), timing clock (0xF8) and active sensing (0xFE).
bool midi_message_ignored(std::uint8_t status);
// Hands a backend's raw message to `on_message` as the input side promises: dropped when
// empty, starting with a data byte, or of an ignored kind; otherwise cut to the standard
// length of its status (a shorter message is passed as it is).
void deliver_midi_message(const std::uint8_t* bytes, std::size_t size,
                          const MidiMessageCallback& on_message);

}  // namespace tarsel
