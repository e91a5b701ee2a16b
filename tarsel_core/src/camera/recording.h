// Camera recording: the MJPEG splitter thread, the constant-rate rule that feeds a
// Recorder, and finishing a recording. The Camera object starts and stops recordings
// (camera.h); these run on the splitter thread and wherever a recording is finished.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "camera/camera_shared.h"
#include "engine/value.h"
#include "os/socket.h"

namespace tarsel {

// Sends `size` bytes on the recording's connection, unless a write failed before. A
// failed or empty send sets `write_failed`, after which nothing more is sent.
void write_to_recorder(Recorder& recorder, const std::uint8_t* data, std::size_t size);

// Hands one batch of pictures that arrived at `t` (clock_now seconds) to the recording,
// keeping `frame_rate` pictures per second of wall-clock time since the first: the gap
// before a picture is filled with repeats of the last one written, and a picture that comes
// too early is dropped (counted).
void hand_pictures(Recorder& recorder, const std::vector<std::vector<std::uint8_t>>& pictures, double t);

// Closes the connection so that the recording FFmpeg finishes its file, waits up to 15 s
// for it to exit (then kills it) and gives the result: "ok", "path", "t0", "frames",
// "dups", "dropped", "fps". "ok" needs a clean exit (status 0) within the time, no failed
// write and at least one picture. Blocks the calling thread.
ValueDict finish_camera_recording(std::unique_ptr<Recorder> recorder);

// Thread body: accepts the capture FFmpeg's MJPEG connection on `listener`, cuts it into
// pictures and hands each batch to the running recording, until the stream ends.
void split_mjpeg_stream(std::shared_ptr<CameraShared> shared, std::unique_ptr<os::Listener> listener);

}  // namespace tarsel
