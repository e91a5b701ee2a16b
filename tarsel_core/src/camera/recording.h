// Camera recording: the MJPEG splitter thread, the constant-rate rule that feeds a
// Recorder, and finishing a recording. The Camera object starts and stops recordings
// (camera.h); these run on the splitter thread and wherever a recording is finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "camera/camera_shared.h"
#include "engine/value.h"
#include "os/socket.h"

namespace tarsel {

// Sends `size` bytes on the recording's connection, unless a write failed before. A
// failed or empty send, or one not done within `send_wait`, sets `write_failed`, after
// which nothing more is sent.
void write_to_recorder(Recorder& recorder, const std::uint8_t* data, std::size_t size);

// Hands one batch of pictures that arrived at `t` (clock_now seconds) to the recording,
// keeping `frame_rate` pictures per second of wall-clock time since the first: the gap
// before a picture is filled with repeats of the last one written (for 250 ms at most; the
// rest of a longer burst is left out), and a picture that comes too early is dropped
// (counted).
void hand_pictures(Recorder& recorder, const std::vector<std::vector<std::uint8_t>>& pictures, double t);

// Closes the connection so that the recording FFmpeg finishes its file, waits until
// `deadline` for it to exit (then kills it; at once when the library shuts down) and gives
// the result: "ok", "path", "t0", "frames", "dups", "dropped", "fps". "ok" needs a clean
// exit (status 0) within the time, no failed write and at least one picture. Blocks the
// calling thread.
ValueDict finish_camera_recording(std::unique_ptr<Recorder> recorder, std::chrono::steady_clock::time_point deadline);

// Waits until `in` has bytes to read or its stream ends. At a library shut-down instead
// ends the capture (CameraShared::stop_for_shutdown) and gives false.
bool read_until_stop(const std::shared_ptr<CameraShared>& shared, os::InStream& in);

// How long the capture's readers wait for FFmpeg to connect.
inline constexpr std::chrono::milliseconds capture_connect_wait{12000};

// Thread body: accepts the capture FFmpeg's MJPEG connection on `listener` (waiting up to
// `connect_wait`), cuts it into pictures (each at most `picture_bytes`) and hands each
// batch to the running recording, until the stream ends or the library shuts down.
void split_mjpeg_stream(std::shared_ptr<CameraShared> shared, std::unique_ptr<os::Listener> listener,
                        std::size_t picture_bytes, std::chrono::milliseconds connect_wait = capture_connect_wait);

}  // namespace tarsel
