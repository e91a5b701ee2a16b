// How the RtMidi realisation turns a port name as RtMidi lists it into a port record.
#pragma once

#include <string>

#include "os/midi.h"

namespace tarsel {

// ALSA lists "client:port 20:0": the trailing address is the path and the rest the name.
// JACK lists the full port name, which is both. A listing without an address is both too.
MidiPortRecord rtmidi_port_record(bool alsa, const std::string& listed);

}  // namespace tarsel
