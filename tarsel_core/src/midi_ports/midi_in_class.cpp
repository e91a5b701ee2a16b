// The engine class MidiIn: input ports feeding a time-stamped message queue.
#include "engine/binding.h"
#include "midi_ports/midi_in.h"

namespace tarsel {
namespace {

const ClassDef midi_in_class = define_class<MidiIn>("MidiIn", "RefCounted", Stage::core)
    .static_method("works", &MidiIn::works, {})
    .method("open", &MidiIn::open, {"only", "skip"})
    .method("ports", &MidiIn::ports, {"skip"})
    .method("listen", &MidiIn::listen, {"names"})
    .const_method("now", &MidiIn::now, {})
    .const_method("take", &MidiIn::take, {})
    .method("close", &MidiIn::close, {});

}  // namespace
}  // namespace tarsel
