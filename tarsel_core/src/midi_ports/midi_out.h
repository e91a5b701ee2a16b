// MidiOut: one MIDI output port, written by a scheduler thread of its own that sends each
// message when its delay has passed and silences the notes it started when asked or when
// the port is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/value.h"
#include "os/midi.h"

namespace tarsel {

// Method bodies of the engine class. Scripts call them on the main thread; after `open`
// only the scheduler thread touches the port. The scheduler is a detached thread of
// os/threads.h, so the library's deinitialization waits for it like for any other.
class MidiOut {
public:
    MidiOut();
    ~MidiOut();
    MidiOut(const MidiOut&) = delete;
    MidiOut& operator=(const MidiOut&) = delete;

    static PackedStrings ports();
    bool open(const std::string& name);
    // delay_ms is clamped to 0..60000 (NaN is 0); the bytes are status & 0xFF,
    // first & 0x7F, second & 0x7F.
    void send(double delay_ms, std::int64_t status, std::int64_t first, std::int64_t second) const;
    void silence() const;
    void close();

    struct Channel;
    struct Sender;
    struct Finished;

private:
    MidiDevices& devices_;
    std::unique_ptr<Sender> sender_;        // null when no port is open
    std::shared_ptr<Finished> scheduler_;   // the last scheduler started, finished or not
};

}  // namespace tarsel
