// The engine class Hearing: start a transcription job, poll for its result.
#include "engine/binding.h"
#include "hear/hearing.h"

namespace tarsel {
namespace {

const ClassDef hearing_class = define_class<Hearing>("Hearing", "RefCounted", Stage::core)
    .method("start", &Hearing::start, {"ffmpeg", "path", "model_dir", "runtime"})
    .const_method("poll", &Hearing::poll, {});

}  // namespace
}  // namespace tarsel
