// The engine class MidiOut: one output port driven by its scheduler thread.
#include "engine/binding.h"
#include "midi_ports/midi_out.h"

namespace tarsel {
namespace {

const ClassDef midi_out_class = define_class<MidiOut>("MidiOut", "RefCounted", Stage::core)
    .static_method("ports", &MidiOut::ports, {})
    .method("open", &MidiOut::open, {"name"})
    .const_method("send", &MidiOut::send, {"delay_ms", "status", "first", "second"})
    .const_method("silence", &MidiOut::silence, {})
    .method("close", &MidiOut::close, {});

}  // namespace
}  // namespace tarsel
