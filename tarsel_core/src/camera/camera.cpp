#include "camera/camera.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <new>
#include <utility>

#include "camera/camera_commands.h"
#include "camera/recording.h"
#include "core/clock.h"
#include "core/text.h"
#include "os/threads.h"

namespace tarsel {

namespace {

const char* const no_frames = "camera: no frames";

std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool looks_like_error(const std::string& line) {
    if (line.find("showinfo") != std::string::npos) return false;
    for (const char* mark : {"rror", "Cannot", "not supported", "busy"}) {
        if (line.find(mark) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

bool error_means_busy(const std::string& error_text) {
    const std::string lower = lower_ascii(error_text);
    for (const char* mark : {"busy", "in use", "could not run graph", "already"}) {
        if (lower.find(mark) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> text_lines(const std::string& bytes) {
    const std::string text = utf8_lossy(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t stop = end;
        if (stop > start && text[stop - 1] == '\r') --stop;
        lines.push_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

namespace {

// How often the error-text reader looks at the library's stop flag, and how long it then
// waits for the killed FFmpeg to be reaped.
constexpr auto stop_poll = std::chrono::milliseconds(50);
constexpr auto reap_wait = std::chrono::milliseconds(1000);

// The capture's standard error as its reader sees it: each read waits for bytes in steps
// and looks at the library's stop flag between them; at a shut-down the capture is ended
// (its FFmpeg killed) and the stream reads as ended, whoever else holds the pipe.
class StoppableStream final : public os::InStream {
public:
    StoppableStream(const std::shared_ptr<CameraShared>& shared, os::InStream& in) : shared_(shared), in_(in) {}
    std::ptrdiff_t read(void* data, std::size_t size) override {
        if (!read_until_stop(shared_, in_)) return 0;
        return in_.read(data, size);
    }

private:
    const std::shared_ptr<CameraShared>& shared_;
    os::InStream& in_;
};

// Waits for the capture FFmpeg to exit. The error-text reader stays until then, so that a
// library shut-down still finds a thread of the capture to end it after the other readers
// have returned (FFmpeg never connected) and its error stream has closed.
void watch_capture_exit(CameraShared& shared) {
    const std::shared_ptr<os::ChildProcess> child = shared.capture_child;
    if (!child) return;
    while (!child->wait_for(stop_poll)) {
        if (os::stop_requested()) {
            shared.stop_for_shutdown();
            child->wait_for(reap_wait);
            return;
        }
    }
}

}  // namespace

void camera_stderr_reader(std::shared_ptr<CameraShared> shared, std::unique_ptr<os::InStream> err) {
    // Bad text is replaced rather than ending the reading: a reader that stopped early would
    // leave FFmpeg writing into a pipe nobody empties.
    std::string remembered;
    if (err) {
        StoppableStream in(shared, *err);
        os::LineReader lines(in);
        while (std::optional<std::string> line = lines.next()) {
            if (looks_like_error(*line)) remembered = std::move(*line);
        }
    }
    if (!remembered.empty()) shared->set_error_once(remembered);
    shared->set_ended();
    watch_capture_exit(*shared);
}

void read_rgba_frames(std::shared_ptr<CameraShared> shared, std::unique_ptr<os::Listener> listener,
                      std::chrono::milliseconds connect_wait) {
    std::unique_ptr<os::Connection> conn = listener->accept(
        std::chrono::steady_clock::now() + connect_wait, [&shared] { return !shared->ended() && !os::stop_requested(); });
    listener.reset();
    if (!conn) {
        if (os::stop_requested()) shared->stop_for_shutdown();
        shared->set_error_once(no_frames);
        return;
    }
    const std::size_t size = shared->frame_bytes();
    try {
        for (;;) {
            std::unique_ptr<std::uint8_t[]> buffer = shared->frame_buffer();
            std::size_t have = 0;
            while (have < size) {
                if (!read_until_stop(shared, *conn)) return;
                const std::ptrdiff_t got = conn->read(buffer.get() + have, size - have);
                if (got <= 0) {
                    shared->set_ended();
                    return;
                }
                have += static_cast<std::size_t>(got);
            }
            shared->add_frame(std::move(buffer), clock_now());
        }
    } catch (const std::bad_alloc&) {
        // A frame that cannot be held ends the capture like a broken stream.
    }
    shared->set_ended();
}

Camera::~Camera() {
    try {
        close();
    } catch (...) {
        // Only building the dropped result can throw (out of memory); the children are gone.
    }
}

double Camera::now() { return clock_now(); }

bool Camera::open(const std::string& ffmpeg, const std::string& dev, const std::string& codec, std::int32_t w,
                  std::int32_t h, double fps, std::int32_t out_w, std::int32_t out_h, std::int32_t turn,
                  std::int32_t lowres, double show_fps) {
    close();
    open_error_.clear();
    ffmpeg_path_ = ffmpeg;
    record_fps_ = std::isnan(fps) ? 1.0 : std::max(fps, 1.0);
    const std::optional<std::uint64_t> frame_w = frame_side(out_w);
    const std::optional<std::uint64_t> frame_h = frame_side(out_h);
    if (!frame_w || !frame_h) {
        open_error_ = "camera: preview size " + command_number(std::int64_t{out_w}) + "x" +
                      command_number(std::int64_t{out_h}) + " is larger than " + command_number(max_frame_side) +
                      " pixels on a side";
        return false;
    }

    std::unique_ptr<os::Listener> rgba_listener = os::Listener::bind_loopback();
    if (!rgba_listener) return false;
    std::unique_ptr<os::Listener> mjpeg_listener = os::Listener::bind_loopback();
    if (!mjpeg_listener) return false;

    // A program that cannot even tell its version in time would hang the capture as well:
    // refused, and asked again by the next `open`. One that cannot start is left to the
    // capture's start below, which fails the same way.
    const VersionProbe probe = run_version_probe(ffmpeg, limits_.version_probe);
    if (probe.started && !probe.answered) {
        open_error_ = "camera: " + ffmpeg + " -version did not finish within " +
                      command_number(std::chrono::duration<double>(limits_.version_probe).count()) + " s";
        return false;
    }
    CaptureRequest request{dev, codec, w, h, fps, *frame_w, *frame_h, turn, lowres, show_fps};
    const std::vector<std::string> args =
        capture_args(request, probe.rate_option, rgba_listener->port(), mjpeg_listener->port());
    std::unique_ptr<os::ChildProcess> child =
        os::ChildProcess::spawn(ffmpeg, args, os::ChildStreams{os::Stdio::null, os::Stdio::null, os::Stdio::pipe});
    if (!child) return false;

    std::shared_ptr<os::ChildProcess> shared_child(std::move(child));
    auto shared = std::make_shared<CameraShared>(*frame_w, *frame_h);
    shared->capture_child = shared_child;
    // The thread bodies take their stream or listener over; std::function needs a copyable
    // callable, so each goes through a shared box that the body empties.
    auto err = std::make_shared<std::unique_ptr<os::InStream>>(shared_child->take_stderr());
    auto rgba = std::make_shared<std::unique_ptr<os::Listener>>(std::move(rgba_listener));
    auto mjpeg = std::make_shared<std::unique_ptr<os::Listener>>(std::move(mjpeg_listener));
    const std::size_t picture_bytes = limits_.picture_bytes;
    const std::chrono::milliseconds connect_wait = limits_.capture_connect;
    // A reader that cannot start would leave the capture without frames or error lines: the
    // capture is ended then, so that scripts see it as not alive.
    const bool started =
        os::start_detached([shared, err] { camera_stderr_reader(shared, std::move(*err)); }) &&
        os::start_detached([shared, rgba, connect_wait] { read_rgba_frames(shared, std::move(*rgba), connect_wait); }) &&
        os::start_detached([shared, mjpeg, picture_bytes, connect_wait] {
            split_mjpeg_stream(shared, std::move(*mjpeg), picture_bytes, connect_wait);
        });
    if (!started) shared->set_error_once(no_frames);
    capture_child_ = std::move(shared_child);
    camera_shared_ = std::move(shared);
    next_seq_ = 0;
    last_at_ = 0;
    return true;
}

void Camera::close() {
    const auto deadline = std::chrono::steady_clock::now() + limits_.finish;
    if (camera_shared_) {
        camera_shared_->set_ended();
        // Taken out under the lock and finished after it, so the splitter is never held up
        // by the finish (the wait for the lock itself is one batch's sends at most).
        if (std::unique_ptr<Recorder> recorder = camera_shared_->take_recorder()) {
            finish_camera_recording(std::move(recorder), deadline);
        }
    }
    if (std::shared_ptr<os::ChildProcess> child = std::move(capture_child_)) {
        child->kill();
        child->wait();
    }
    camera_shared_.reset();
}

std::int64_t Camera::width() const { return camera_shared_ ? static_cast<std::int64_t>(camera_shared_->frame_w) : 0; }

std::int64_t Camera::height() const { return camera_shared_ ? static_cast<std::int64_t>(camera_shared_->frame_h) : 0; }

SharedBytes Camera::frame() {
    if (!camera_shared_ || next_seq_ >= camera_shared_->frame_count()) return {};
    std::shared_ptr<const CameraFrame> newest = camera_shared_->newest_frame();
    if (!newest || next_seq_ > newest->seq) return {};
    next_seq_ = newest->seq + 1;
    last_at_ = newest->arrived_at;
    const std::uint8_t* data = newest->rgba.get();
    const std::size_t size = newest->size;
    return SharedBytes{std::move(newest), data, size};
}

double Camera::rate() const { return camera_shared_ ? camera_shared_->rate() : 0; }

double Camera::lag_ms() const { return camera_shared_ ? camera_shared_->lag_ms() : -1; }

bool Camera::alive() const { return camera_shared_ && !camera_shared_->ended(); }

bool Camera::started() const { return camera_shared_ && camera_shared_->frame_count() > 0; }

std::string Camera::error() const { return camera_shared_ ? camera_shared_->error_text() : open_error_; }

bool Camera::busy() const { return camera_shared_ && error_means_busy(camera_shared_->error_text()); }

bool Camera::record(const std::string& path) {
    if (!camera_shared_) return false;
    std::unique_ptr<os::Listener> listener = os::Listener::bind_loopback();
    if (!listener) return false;
    std::unique_ptr<os::ChildProcess> child =
        os::ChildProcess::spawn(ffmpeg_path_, record_args(record_fps_, listener->port(), path), record_streams());
    if (!child) return false;
    // The whole wait, even when the process has already failed; a library shut-down cuts it short.
    std::unique_ptr<os::Connection> conn = listener->accept(std::chrono::steady_clock::now() + limits_.connect,
                                                            [] { return !os::stop_requested(); });
    listener.reset();
    if (!conn) {
        child->kill();
        child->wait();
        return false;
    }
    auto recorder = std::make_unique<Recorder>();
    recorder->recording_child = std::move(child);
    recorder->output_path = path;
    recorder->recording_conn = std::move(conn);
    recorder->frame_rate = record_fps_;
    recorder->send_wait = limits_.send;
    // The replaced recorder goes without a result; its FFmpeg finishes the file by itself.
    camera_shared_->swap_recorder(std::move(recorder));
    return true;
}

bool Camera::recording() const { return camera_shared_ && camera_shared_->recording(); }

ValueDict Camera::stop_record() {
    if (!camera_shared_) return {};
    const auto deadline = std::chrono::steady_clock::now() + limits_.finish;
    std::unique_ptr<Recorder> recorder = camera_shared_->take_recorder();
    if (!recorder) return {};
    return finish_camera_recording(std::move(recorder), deadline);
}

ValueArray Camera::controls(const std::string&) { return {}; }

bool Camera::set_control(const std::string&, std::int64_t, std::int64_t) { return false; }

}  // namespace tarsel
