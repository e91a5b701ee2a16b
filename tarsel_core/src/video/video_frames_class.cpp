// The engine class VideoFrames: pictures of a video file for a time on the scripts' axis.
#include "engine/binding.h"
#include "engine/services.h"
#include "video/video_frames.h"

namespace tarsel {
namespace {

// Freeing the object stops a running decoder (the body's destructor).
class VideoFramesInstance {
public:
    VideoFramesInstance() : frames_(&print_engine_line) {}

    void open(const std::string& ffmpeg, const std::string& path, std::int32_t w, std::int32_t h, double fps,
              std::int32_t turn, double start) {
        frames_.open(ffmpeg, path, w, h, fps, turn, start);
    }
    std::int32_t width() const { return frames_.width(); }
    std::int32_t height() const { return frames_.height(); }
    PackedBytes frame(double t, std::int32_t wait_ms) { return frames_.frame(t, wait_ms); }
    double shown() const { return frames_.shown(); }
    void close() { frames_.close(); }

private:
    VideoFrames frames_;
};

const ClassDef video_frames = define_class<VideoFramesInstance>("VideoFrames", "RefCounted", Stage::core)
    .method("open", &VideoFramesInstance::open, {"ffmpeg", "path", "w", "h", "fps", "turn", "start"})
    .const_method("width", &VideoFramesInstance::width, {})
    .const_method("height", &VideoFramesInstance::height, {})
    .method("frame", &VideoFramesInstance::frame, {"t", "wait_ms"})
    .const_method("shown", &VideoFramesInstance::shown, {})
    .method("close", &VideoFramesInstance::close, {});

}  // namespace
}  // namespace tarsel
