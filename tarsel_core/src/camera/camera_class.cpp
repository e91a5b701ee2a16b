// The engine class Camera: its method table over the bodies of camera/camera.h.
#include "camera/camera.h"
#include "engine/binding.h"

namespace tarsel {
namespace {

// Builds, once at program start, the engine's record of the script class "Camera" on "RefCounted"
// at the core stage. Each script name is bound to a Camera member, with its argument names given
// in that member's parameter order: the eleven names of `open` match its eleven parameters. now,
// list, controls and set_control are bound as static, as the C++ declares them, and const_method
// entries bind the read-only getters.
const ClassDef camera_class = define_class<Camera>("Camera", "RefCounted", Stage::core)
    .static_method("now", &Camera::now, {})
    .static_method("list", &Camera::list, {"ffmpeg"})
    .method("open", &Camera::open,
            {"ffmpeg", "dev", "codec", "w", "h", "fps", "out_w", "out_h", "turn", "lowres", "show_fps"})
    .static_method("controls", &Camera::controls, {"dev"})
    .static_method("set_control", &Camera::set_control, {"dev", "id", "value"})
    .const_method("width", &Camera::width, {})
    .const_method("height", &Camera::height, {})
    .method("frame", &Camera::frame, {})
    .const_method("at", &Camera::at, {})
    .const_method("rate", &Camera::rate, {})
    .const_method("lag_ms", &Camera::lag_ms, {})
    .const_method("alive", &Camera::alive, {})
    .const_method("started", &Camera::started, {})
    .const_method("error", &Camera::error, {})
    .const_method("busy", &Camera::busy, {})
    .method("record", &Camera::record, {"path"})
    .const_method("recording", &Camera::recording, {})
    .method("stop_record", &Camera::stop_record, {})
    .method("close", &Camera::close, {});

}  // namespace
}  // namespace tarsel
