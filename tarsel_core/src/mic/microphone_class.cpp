// The engine class Microphone: capture endpoints, level meter and WAV recording.
#include "engine/binding.h"
#include "mic/microphone.h"

namespace tarsel {
namespace {

const ClassDef microphone_class = define_class<Microphone>("Microphone", "RefCounted", Stage::core)
    .static_method("list", &Microphone::list, {})
    .method("open", &Microphone::open, {"name"})
    .const_method("level", &Microphone::level, {})
    .const_method("alive", &Microphone::alive, {})
    .const_method("error", &Microphone::error, {})
    .method("record", &Microphone::record, {"path"})
    .method("stop_record", &Microphone::stop_record, {})
    .method("close", &Microphone::close, {});

}  // namespace
}  // namespace tarsel
