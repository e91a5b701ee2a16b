// The body of the VideoFrames engine class: pictures of a video file in step with the
// scripts' timeline. A long-lived FFmpeg child decodes from a chosen point at a fixed
// picture rate, rotated and scaled, and writes raw RGBA pictures to its standard output;
// one reader thread per run cuts them into whole pictures and queues at most 6 of them;
// frame() maps a time t to a picture number of the run and takes pictures up to it,
// restarting the decoder when t moves back or jumps too far ahead.
//
// Every method runs on the engine's main thread. The reader thread shares only its queue
// with the object; a stopped run's reader ends by itself (broken pipe or failed send).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/value.h"
#include "os/process.h"
#include "video/bounded_queue.h"

namespace tarsel {

// One decoded picture: w * h * 4 bytes, R, G, B, A per pixel, rows top to bottom.
using PictureBytes = std::unique_ptr<std::uint8_t[]>;
using PictureQueue = BoundedQueue<PictureBytes>;

// Pictures queued between the reader and frame(): the back-pressure on FFmpeg.
inline constexpr std::size_t picture_queue_capacity = 6;
// Largest picture side; 16384 x 16384 x 4 bytes still fits below 2^31.
inline constexpr std::int32_t largest_picture_side = 16384;

// The reader thread of one run: reads whole pictures of `size` bytes from `in` and sends
// them until the stream ends or fails (a cut-short last picture is dropped) or the
// receiver is gone; then closes the stream and the sending end.
void read_video_frames(std::unique_ptr<os::InStream> in, PictureQueue::Sender sender, std::size_t size);

class VideoFrames {
public:
    // `print` receives the decoder start lines (the engine's print utility in the class).
    explicit VideoFrames(std::function<void(const std::string&)> print = {});
    ~VideoFrames();
    VideoFrames(const VideoFrames&) = delete;
    VideoFrames& operator=(const VideoFrames&) = delete;

    // Stores the settings (w and h even, 2..16384; fps at least 1, NaN gives 1; turn and
    // start as given) and stops a running decoder. Starts nothing.
    void open(const std::string& ffmpeg, const std::string& path, std::int32_t w, std::int32_t h, double fps,
              std::int32_t turn, double start);
    std::int32_t width() const { return w_; }
    std::int32_t height() const { return h_; }
    // The RGBA picture for t (seconds, clamped to 0 or more) when one is ready that was not
    // returned before: the wanted one, or the newest before it. Otherwise empty. Waits at
    // most `wait_ms` milliseconds for pictures (not at all for 0 or less).
    PackedBytes frame(double t, std::int32_t wait_ms);
    // t of the picture last returned by the running decoder, or -1.
    double shown() const;
    // Stops the decoder and forgets the path; frame() gives nothing until the next open.
    void close();

    // Decoder starts so far (never reset).
    std::int64_t start_count() const { return start_count_; }

private:
    struct Decoder {
        std::unique_ptr<os::ChildProcess> child;
        PictureQueue::Receiver queue;
        double t0 = 0.0;
        std::chrono::steady_clock::time_point started_at;
        std::int64_t received = 0;  // pictures taken from the queue; the current one is received - 1
        PictureBytes current;
        bool ended = false;  // the reader finished and nothing is queued
    };

    std::int64_t wanted_index(double t, double t0) const;
    bool can_serve(std::int64_t wanted) const;
    void start_decoder(double t);
    void stop_decoder();

    std::function<void(const std::string&)> print_;
    std::string ffmpeg_, path_;
    std::int32_t w_ = 0, h_ = 0;
    double fps_ = 0.0;
    std::int32_t turn_ = 0;
    double start_ = 0.0;
    std::unique_ptr<Decoder> decoder_;
    std::int64_t last_index_ = 0;
    double last_t0_ = 0.0;
    std::int64_t start_count_ = 0;
};

}  // namespace tarsel
