// The engine classes KeyboardFinder and KeyboardDrift over the plain bodies of keyboard/jobs.h.
#include "engine/binding.h"
#include "keyboard/jobs.h"

namespace tarsel {
namespace {

using keyboard::KeyboardDrift;
using keyboard::KeyboardFinder;

const ClassDef keyboard_finder_class = define_class<KeyboardFinder>("KeyboardFinder", "RefCounted", Stage::core)
    .create_with(&keyboard::keyboard_finder_default)
    .method("start", &KeyboardFinder::start, {"ffmpeg", "path", "dur", "turn"})
    .method("start_pictures", &KeyboardFinder::start_pictures, {"w", "h", "pictures"})
    .const_method("poll", &KeyboardFinder::poll, {});

const ClassDef keyboard_drift_class = define_class<KeyboardDrift>("KeyboardDrift", "RefCounted", Stage::core)
    .create_with(&keyboard::keyboard_drift_default)
    .method("start", &KeyboardDrift::start, {"ffmpeg", "path", "dur", "turn", "back", "front"})
    .const_method("done", &KeyboardDrift::done, {})
    .const_method("lines", &KeyboardDrift::lines, {});

}  // namespace
}  // namespace tarsel
