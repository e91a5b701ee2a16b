// Camera: the bodies of the engine class through which scripts show a live camera picture
// and record it. `open` starts one capture FFmpeg that reads a capture device (or loops a
// video file at its own pace) and sends raw RGBA preview frames and an MJPEG stream of the
// unscaled picture to two loopback listeners; three counted detached threads read them.
// Scripts call every method on the engine's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera/camera_shared.h"
#include "camera/mjpeg_split.h"
#include "camera/recording.h"
#include "engine/binding.h"
#include "engine/value.h"
#include "os/process.h"
#include "os/socket.h"
#include "video/ffmpeg_command.h"

namespace tarsel {

// How long the main thread's calls may wait, and the largest recorded picture; the defaults
// are the class's, tests shrink them.
struct CameraLimits {
    std::chrono::milliseconds connect{12000};  // `record`: for the recording FFmpeg to connect
    std::chrono::milliseconds finish{15000};   // `stop_record`, `close`: the whole call, recorder finish included
    std::chrono::milliseconds send{2000};      // one picture's send to the recording FFmpeg
    std::chrono::milliseconds version_probe = version_probe_limit;  // `open`: FFmpeg's "-version" run
    std::chrono::milliseconds capture_connect = capture_connect_wait;  // the capture's readers: for FFmpeg to connect
    std::size_t picture_bytes = MjpegSplitter::default_max_pending;  // MJPEG pictures above are dropped
};

class Camera {
public:
    Camera() = default;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    // Closes as `close` does, which may wait up to 15 s for a recording to finish.
    ~Camera();

    static double now();
    // Video capture devices and their formats, as CameraDevice dictionaries. Runs FFmpeg
    // once for the devices and once per device, each run at most about 15 s.
    static ValueArray list(const std::string& ffmpeg);
    // False, with nothing running, when a side exceeds 16384 pixels or FFmpeg's "-version"
    // has not finished within 15 s (killed; `error` then tells why), a listener cannot be
    // made or FFmpeg cannot be started (no error text). Waits for FFmpeg's "-version", run
    // afresh by every `open`.
    bool open(const std::string& ffmpeg, const std::string& dev, const std::string& codec, std::int32_t w,
              std::int32_t h, double fps, std::int32_t out_w, std::int32_t out_h, std::int32_t turn,
              std::int32_t lowres, double show_fps);
    static ValueArray controls(const std::string& dev);
    static bool set_control(const std::string& dev, std::int64_t id, std::int64_t value);

    std::int64_t width() const;
    std::int64_t height() const;
    // The newest frame not returned before, as RGBA bytes; empty when there is none. The
    // bytes are the shared frame's own: the engine binding makes the one copy.
    SharedBytes frame();
    double at() const { return last_at_; }
    double rate() const;
    double lag_ms() const;
    bool alive() const;
    bool started() const;
    std::string error() const;
    bool busy() const;

    // Starts a recording FFmpeg writing a Matroska file at `path`; waits up to 12 s for it
    // to connect. A recording already running is left to finish by itself, without a result.
    bool record(const std::string& path);
    // Never waits for the splitter.
    bool recording() const;
    // Ends the recording and reports it (finish_camera_recording); returns within 15 s
    // whatever the recording FFmpeg does. Empty when nothing records.
    ValueDict stop_record();
    // Ends the capture and finishes its recording; returns within 15 s plus the time to
    // kill the capture FFmpeg.
    void close();

    void set_limits(const CameraLimits& limits) { limits_ = limits; }

    // The open capture's shared state (for live keyboard jobs), or null when closed.
    std::shared_ptr<CameraShared> shared_state() const { return camera_shared_; }

private:
    std::shared_ptr<os::ChildProcess> capture_child_;
    std::string ffmpeg_path_;
    std::shared_ptr<CameraShared> camera_shared_;
    std::uint64_t next_seq_ = 0;
    double last_at_ = 0;
    double record_fps_ = 0;
    std::string open_error_;  // why the last `open` refused, shown while nothing is open
    CameraLimits limits_;
};

// Thread bodies of an open capture.
// Reads FFmpeg's standard error as lines; at its end stores the last error-looking line
// (if any) as the capture's error and ends the capture, then waits for FFmpeg to exit. At a
// library shut-down it ends the capture (FFmpeg killed and reaped) and returns, whatever
// the stream and the other readers are doing.
void camera_stderr_reader(std::shared_ptr<CameraShared> shared, std::unique_ptr<os::InStream> err);
// Accepts the RGBA connection (waiting up to `connect_wait`) and reads whole frames into
// `shared` until the stream ends.
void read_rgba_frames(std::shared_ptr<CameraShared> shared, std::unique_ptr<os::Listener> listener,
                      std::chrono::milliseconds connect_wait = capture_connect_wait);

// Camera.list with each FFmpeg run limited to `limit`; a run still going then is killed
// and its device (or the whole listing) skipped.
ValueArray list_camera_devices(const std::string& ffmpeg, std::chrono::milliseconds limit);

// Whether a capture error text says the device is held by another program.
bool error_means_busy(const std::string& error_text);

// Splits collected standard-error bytes into lines (invalid UTF-8 replaced, "\r" before "\n" dropped).
std::vector<std::string> text_lines(const std::string& bytes);

}  // namespace tarsel
