// The engine classes KeyboardFinder and KeyboardDrift over the plain bodies of keyboard/jobs.h.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "camera/camera.h"
#include "engine/binding.h"
#include "keyboard/jobs.h"

namespace tarsel {
namespace {

using keyboard::KeyboardDrift;
using keyboard::KeyboardFinder;

// A live job's view of an open camera: it holds the capture's shared state, which outlives
// the camera's close and a new open (the job then sees the old, ended capture).
class CameraFrames final : public keyboard::LiveFrames {
public:
    explicit CameraFrames(std::shared_ptr<CameraShared> shared) : shared_(std::move(shared)) {}
    std::optional<keyboard::LiveFrame> latest() const override {
        std::shared_ptr<const CameraFrame> frame = shared_->newest_frame();
        if (!frame) return std::nullopt;
        const std::uint8_t* bytes = frame->rgba.get();
        const std::size_t size = frame->size;
        const std::uint64_t seq = frame->seq;
        return keyboard::LiveFrame{std::shared_ptr<const std::uint8_t>(std::move(frame), bytes), size, seq};
    }
    bool ended() const override { return shared_->ended(); }
    std::uint64_t width() const override { return shared_->frame_w; }
    std::uint64_t height() const override { return shared_->frame_h; }

private:
    std::shared_ptr<CameraShared> shared_;
};

class KeyboardFinderInstance : public KeyboardFinder {
public:
    KeyboardFinderInstance() : KeyboardFinder(keyboard::keyboard_finder_default()) {}

    // The binding refuses an object of another class; a null camera is refused here, before
    // anything changes. A camera that is not open gives the job no pictures.
    void start_camera(const Camera* camera, double seconds) {
        if (!camera) throw std::invalid_argument("camera is null");
        std::shared_ptr<CameraShared> shared = camera->shared_state();
        start_live(shared ? std::make_shared<CameraFrames>(std::move(shared)) : nullptr, seconds);
    }
};

const ClassDef keyboard_finder_class = define_class<KeyboardFinderInstance>("KeyboardFinder", "RefCounted", Stage::core)
    .method("start", &KeyboardFinder::start, {"ffmpeg", "path", "dur", "turn"})
    .method("start_live", &KeyboardFinderInstance::start_camera, {"camera", "seconds"})
    .method("start_pictures", &KeyboardFinder::start_pictures, {"w", "h", "pictures"})
    .typed_array("pictures", "PackedByteArray")
    .const_method("poll", &KeyboardFinder::poll, {});

const ClassDef keyboard_drift_class = define_class<KeyboardDrift>("KeyboardDrift", "RefCounted", Stage::core)
    .create_with(&keyboard::keyboard_drift_default)
    .method("start", &KeyboardDrift::start, {"ffmpeg", "path", "dur", "turn", "back", "front"})
    .const_method("done", &KeyboardDrift::done, {})
    .const_method("lines", &KeyboardDrift::lines, {});

}  // namespace
}  // namespace tarsel
