// The engine class VideoSync: lines a video's sound up with played notes on a job thread.
// Freeing the object drops its slot, which ends a running job and its FFmpeg unseen.
#include "engine/binding.h"
#include "video/video_sync.h"

namespace tarsel {
namespace {

const ClassDef video_sync = define_class<VideoSync>("VideoSync", "RefCounted", Stage::core)
    .method("start", &VideoSync::start, {"ffmpeg", "path", "onsets", "vel"})
    .const_method("poll", &VideoSync::poll, {});

}  // namespace
}  // namespace tarsel
