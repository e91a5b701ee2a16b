// The state of one open camera capture, shared by reference count between the Camera
// object, the capture's three reader threads, its recording and live keyboard jobs. It
// outlives `close` and a new `open`: a holder then sees the old, ended capture.
//
// A live job reads the newest picture with `newest_frame()` (any thread, never blocks for
// long) and stops when `ended()` turns true.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/process.h"
#include "os/streams.h"

namespace tarsel {

// One preview picture, immutable once made: `frame_w` x `frame_h` pixels, rows top to
// bottom, 4 bytes per pixel in the order R, G, B, A.
struct CameraFrame {
    std::unique_ptr<std::uint8_t[]> rgba;
    std::size_t size = 0;       // bytes in `rgba`: frame_w * frame_h * 4
    std::uint64_t seq = 0;      // 0 for the first frame of a capture
    double arrived_at = 0;      // clock_now seconds when the frame had been read whole

    std::span<const std::uint8_t> bytes() const { return {rgba.get(), size}; }
};

// A running recording: the recording FFmpeg and the connection the splitter writes its
// pictures to, at a constant rate. Lives in CameraShared::recorder, under its lock.
struct Recorder {
    std::unique_ptr<os::ChildProcess> recording_child;
    std::optional<double> first_frame_at;  // clock_now seconds of the first pictures handed over
    std::string output_path;
    std::vector<std::uint8_t> last_jpeg;   // the last picture written; empty before the first
    std::unique_ptr<os::OutStream> recording_conn;  // null once closed
    double frame_rate = 1;                 // pictures per second of the file, >= 1
    std::uint64_t frames_written = 0;      // duplicates included
    std::uint64_t dup_count = 0;
    std::uint64_t drop_count = 0;
    bool write_failed = false;             // set by the first failed write; nothing is sent after
    // The longest one picture's send may take; a send still unfinished then fails the
    // recording as a write error does, so a recorder that stops reading holds the splitter
    // (and the recorder lock) for at most this long.
    std::chrono::milliseconds send_wait{2000};

    Recorder() = default;
    Recorder(Recorder&&) = default;
    Recorder& operator=(Recorder&&) = default;
    // Dropping a recorder closes its connection and leaves its FFmpeg to end by itself,
    // without waiting for it here (a counted thread reaps it, killing it after 15 s or at
    // once when the library shuts down).
    ~Recorder();
};

// Spare frame buffers of one size: a frame's buffer comes back here when its last holder
// lets the frame go, so the RGBA reader fills memory whose pages are in place instead of
// fresh pages the system must fault in, frame after frame. Any thread.
class FramePool {
public:
    explicit FramePool(std::size_t bytes) : bytes_(bytes) {}
    // A buffer of the pool's size, spare or new; its bytes are unspecified.
    std::unique_ptr<std::uint8_t[]> take();
    // Keeps at most a few spare buffers; the rest are freed.
    void give_back(std::unique_ptr<std::uint8_t[]> buffer);

private:
    const std::size_t bytes_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

// Each guarded field has its own lock, held only for a short update or copy; no code
// holds two of them at once.
class CameraShared {
public:
    CameraShared(std::uint64_t frame_w, std::uint64_t frame_h)
        : frame_w(frame_w), frame_h(frame_h), frame_pool_(std::make_shared<FramePool>(frame_bytes())) {}

    // Output frame size in pixels, even and in 2..16384.
    const std::uint64_t frame_w;
    const std::uint64_t frame_h;
    std::size_t frame_bytes() const { return static_cast<std::size_t>(frame_w * frame_h * 4); }

    // The newest frame received, or null before the first. Any thread.
    std::shared_ptr<const CameraFrame> newest_frame() const;
    // Frames received so far. Written only by the RGBA reader, after the frame is in place.
    std::uint64_t frame_count() const { return frame_count_.load(std::memory_order_acquire); }
    // True once the capture is over (FFmpeg gone, its stream ended, or `close` began).
    bool ended() const { return capture_ended_.load(std::memory_order_acquire); }
    void set_ended() { capture_ended_.store(true, std::memory_order_release); }

    // Stores `text` only when no error is stored yet, and ends the capture in every case.
    void set_error_once(const std::string& text);
    std::string error_text() const;

    // RGBA reader: a buffer of frame_bytes() for the next frame.
    std::unique_ptr<std::uint8_t[]> frame_buffer() { return frame_pool_->take(); }
    // RGBA reader: records the arrival, puts the frame in place, then counts it. The
    // buffer (frame_bytes() long) goes back to the pool when the frame is let go.
    void add_frame(std::unique_ptr<std::uint8_t[]> rgba, double arrived_at);
    // Frames per second over the last 90 arrivals; 0 with fewer than 10 or no time span.
    double rate() const;
    // Median of the lag samples in milliseconds; -1 with 4 or fewer.
    double lag_ms() const;
    // Adds a lag sample in seconds when it lies strictly between 0 and 2 s; keeps 40.
    void add_lag_sample(double seconds);

    // The recording slot. The lock may be held by the splitter for the length of one batch
    // of sends (a few seconds at most, see Recorder::send_wait); `recording()` never waits
    // for it.
    std::mutex recorder_mutex;
    std::unique_ptr<Recorder> recorder;  // guarded by recorder_mutex; changed only through the two below
    // Puts `next` in the slot and gives back what was there.
    std::unique_ptr<Recorder> swap_recorder(std::unique_ptr<Recorder> next);
    std::unique_ptr<Recorder> take_recorder() { return swap_recorder(nullptr); }
    // Whether the slot holds a recorder, read without the lock.
    bool recording() const { return recording_.load(std::memory_order_acquire); }

    // The capture FFmpeg, shared with the readers so that a library shut-down can end it
    // from any of them. Set once before the readers start.
    std::shared_ptr<os::ChildProcess> capture_child;
    // Ends the capture for a library shut-down: kills the capture FFmpeg (its streams then
    // end, which ends every reader) and the recording's, and marks the capture ended.
    void stop_for_shutdown();

private:
    std::shared_ptr<FramePool> frame_pool_;
    mutable std::mutex error_mutex_;
    std::string error_text_;
    mutable std::mutex arrivals_mutex_;
    std::deque<double> arrivals_;
    mutable std::mutex lag_mutex_;
    std::deque<double> lag_samples_;
    mutable std::mutex frame_mutex_;
    std::shared_ptr<const CameraFrame> latest_frame_;
    std::atomic<std::uint64_t> frame_count_{0};
    std::atomic<bool> capture_ended_{false};
    std::atomic<bool> recording_{false};
};

}  // namespace tarsel
