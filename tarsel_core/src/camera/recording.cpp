#include "camera/recording.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "camera/mjpeg_split.h"
#include "lib/clock.h"
#include "os/threads.h"

namespace tarsel {

namespace {
constexpr auto connect_wait = std::chrono::seconds(12);
constexpr auto finish_wait = std::chrono::seconds(15);
constexpr std::size_t read_block = 64 * 1024;
constexpr std::size_t largest_send = 0x7FFFFFFF;
}  // namespace

Recorder::~Recorder() {
    recording_conn.reset();
    if (!recording_child) return;
    // The FFmpeg sees its input end and finishes on its own; a counted thread reaps it,
    // killing it only if it is still running after the time a finish is allowed.
    std::shared_ptr<os::ChildProcess> child(std::move(recording_child));
    child->set_drop_grace(std::chrono::milliseconds(0));
    os::start_detached([child] { child->wait_for(finish_wait); });
}

void write_to_recorder(Recorder& recorder, const std::uint8_t* data, std::size_t size) {
    if (recorder.write_failed || !recorder.recording_conn) return;
    if (size == 0) {
        recorder.write_failed = true;
        return;
    }
    while (size > 0) {
        const std::size_t part = std::min(size, largest_send);
        if (!recorder.recording_conn->write_all(data, part)) {
            recorder.write_failed = true;
            return;
        }
        data += part;
        size -= part;
    }
}

void hand_pictures(Recorder& recorder, const std::vector<std::vector<std::uint8_t>>& pictures, double t) {
    for (const std::vector<std::uint8_t>& picture : pictures) {
        if (!recorder.first_frame_at) recorder.first_frame_at = t;
        const double slot = std::floor((t - *recorder.first_frame_at) * recorder.frame_rate + 0.5);
        std::uint64_t target = 0;
        if (slot >= 18446744073709551615.0) {
            target = std::numeric_limits<std::uint64_t>::max();
        } else if (slot > 0) {
            target = static_cast<std::uint64_t>(slot);
        }
        if (target < recorder.frames_written) {
            ++recorder.drop_count;
            continue;
        }
        if (!recorder.last_jpeg.empty()) {
            while (recorder.frames_written < target && !recorder.write_failed && recorder.recording_conn) {
                write_to_recorder(recorder, recorder.last_jpeg.data(), recorder.last_jpeg.size());
                ++recorder.frames_written;
                ++recorder.dup_count;
            }
            // Once nothing is sent any more the repeats are only counted, in one step: a
            // huge gap (a frame rate far beyond any camera's) must not spin here.
            if (recorder.frames_written < target) {
                recorder.dup_count += target - recorder.frames_written;
                recorder.frames_written = target;
            }
        }
        write_to_recorder(recorder, picture.data(), picture.size());
        if (recorder.frames_written < std::numeric_limits<std::uint64_t>::max()) ++recorder.frames_written;
        recorder.last_jpeg = picture;
    }
}

ValueDict finish_camera_recording(std::unique_ptr<Recorder> recorder) {
    recorder->recording_conn.reset();
    std::optional<int> status;
    if (recorder->recording_child) {
        status = recorder->recording_child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(finish_wait));
        if (!status) {
            recorder->recording_child->kill();
            recorder->recording_child->wait();
        }
        recorder->recording_child.reset();
    }
    ValueDict result;
    result.set("ok", status == 0 && !recorder->write_failed && recorder->frames_written > 0);
    result.set("path", recorder->output_path);
    result.set("t0", recorder->first_frame_at.value_or(0.0));
    result.set("frames", static_cast<std::int64_t>(recorder->frames_written));
    result.set("dups", static_cast<std::int64_t>(recorder->dup_count));
    result.set("dropped", static_cast<std::int64_t>(recorder->drop_count));
    result.set("fps", recorder->frame_rate);
    return result;
}

void split_mjpeg_stream(std::shared_ptr<CameraShared> shared, std::unique_ptr<os::Listener> listener) {
    std::unique_ptr<os::Connection> conn =
        listener->accept(std::chrono::steady_clock::now() + connect_wait, [&shared] { return !shared->ended(); });
    listener.reset();
    if (!conn) return;
    MjpegSplitter splitter;
    std::vector<std::uint8_t> block(read_block);
    std::vector<std::vector<std::uint8_t>> pictures;
    for (;;) {
        const std::ptrdiff_t got = conn->read(block.data(), block.size());
        if (got <= 0) return;
        pictures.clear();
        splitter.feed(block.data(), static_cast<std::size_t>(got), pictures);
        if (pictures.empty()) continue;
        const double t = clock_now();
        std::lock_guard lock(shared->recorder_mutex);
        if (shared->recorder) hand_pictures(*shared->recorder, pictures, t);
    }
}

}  // namespace tarsel
