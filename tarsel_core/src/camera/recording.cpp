#include "camera/recording.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "camera/mjpeg_split.h"
#include "core/clock.h"
#include "os/threads.h"

namespace tarsel {

namespace {
constexpr auto finish_wait = std::chrono::seconds(15);
constexpr std::size_t read_block = 64 * 1024;
constexpr std::size_t largest_send = 0x7FFFFFFF;
// How often a waiting reader or reaper looks at the library's stop flag.
constexpr auto stop_poll = std::chrono::milliseconds(50);
// The longest a gap's repeats are sent for: past it the rest of the gap is left out (the
// file then runs behind the clock), so one batch cannot hold the recorder lock for long
// however high the frame rate.
constexpr auto burst_limit = std::chrono::milliseconds(250);

// Waits for a dropped recording's FFmpeg to finish, at most `limit`, giving up early when
// the library shuts down; the child's drop then kills what still runs.
void reap_recording(const std::shared_ptr<os::ChildProcess>& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!os::stop_requested() && std::chrono::steady_clock::now() < deadline) {
        if (child->wait_for(stop_poll)) return;
    }
}

}  // namespace

Recorder::~Recorder() {
    recording_conn.reset();
    if (!recording_child) return;
    // The FFmpeg sees its input end and finishes on its own; a counted thread reaps it,
    // killing it only if it is still running after the time a finish is allowed.
    std::shared_ptr<os::ChildProcess> child(std::move(recording_child));
    child->set_drop_grace(std::chrono::milliseconds(0));
    if (os::stop_requested()) return;  // killed and reaped here, as `child` goes
    os::start_detached([child] { reap_recording(child, finish_wait); });
}

void write_to_recorder(Recorder& recorder, const std::uint8_t* data, std::size_t size) {
    if (recorder.write_failed || !recorder.recording_conn) return;
    if (size == 0) {
        recorder.write_failed = true;
        return;
    }
    auto* conn = dynamic_cast<os::Connection*>(recorder.recording_conn.get());
    const auto deadline = std::chrono::steady_clock::now() + recorder.send_wait;
    while (size > 0) {
        const std::size_t part = std::min(size, largest_send);
        const bool sent = conn ? conn->write_all_until(data, part, deadline)
                               : recorder.recording_conn->write_all(data, part);
        if (!sent) {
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
            const auto burst_end = std::chrono::steady_clock::now() + burst_limit;
            bool burst_cut = false;
            while (recorder.frames_written < target && !recorder.write_failed && recorder.recording_conn) {
                if (std::chrono::steady_clock::now() >= burst_end) {
                    burst_cut = true;
                    break;
                }
                write_to_recorder(recorder, recorder.last_jpeg.data(), recorder.last_jpeg.size());
                ++recorder.frames_written;
                ++recorder.dup_count;
            }
            // Once nothing is sent any more the repeats are only counted, in one step: a
            // huge gap (a frame rate far beyond any camera's) must not spin here.
            if (!burst_cut && recorder.frames_written < target) {
                recorder.dup_count += target - recorder.frames_written;
                recorder.frames_written = target;
            }
        }
        write_to_recorder(recorder, picture.data(), picture.size());
        if (recorder.frames_written < std::numeric_limits<std::uint64_t>::max()) ++recorder.frames_written;
        recorder.last_jpeg = picture;
    }
}

ValueDict finish_camera_recording(std::unique_ptr<Recorder> recorder, std::chrono::steady_clock::time_point deadline) {
    recorder->recording_conn.reset();
    std::optional<int> status;
    if (recorder->recording_child) {
        while (!status && !os::stop_requested()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            status = recorder->recording_child->wait_for(std::min(left, std::chrono::milliseconds(stop_poll)));
        }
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

bool read_until_stop(const std::shared_ptr<CameraShared>& shared, os::InStream& in) {
    // The stop flag is looked at before every read, not only when the stream is idle: a
    // reader slower than its FFmpeg always finds bytes waiting. The wait for bytes wakes
    // now and then to look again.
    for (;;) {
        if (os::stop_requested()) {
            shared->stop_for_shutdown();
            return false;
        }
        if (in.wait_readable(stop_poll)) return true;
    }
}

void split_mjpeg_stream(std::shared_ptr<CameraShared> shared, std::unique_ptr<os::Listener> listener,
                        std::size_t picture_bytes, std::chrono::milliseconds connect_wait) {
    std::unique_ptr<os::Connection> conn = listener->accept(
        std::chrono::steady_clock::now() + connect_wait, [&shared] { return !shared->ended() && !os::stop_requested(); });
    listener.reset();
    if (!conn) return;
    MjpegSplitter splitter(picture_bytes);
    std::vector<std::uint8_t> block(read_block);
    std::vector<std::vector<std::uint8_t>> pictures;
    for (;;) {
        if (!read_until_stop(shared, *conn)) return;
        const std::ptrdiff_t got = conn->read(block.data(), block.size());
        if (got <= 0) return;
        pictures.clear();
        // Without a recording the pictures would be dropped: they are only cut, not copied.
        splitter.feed(block.data(), static_cast<std::size_t>(got), pictures, shared->recording());
        if (pictures.empty()) continue;
        const double t = clock_now();
        std::lock_guard lock(shared->recorder_mutex);
        if (shared->recorder) hand_pictures(*shared->recorder, pictures, t);
    }
}

}  // namespace tarsel
