/*
 * Drives the decoder runs behind VideoFrames: open stores normalised settings, and frame maps a
 * time to a picture number relative to the run's start t0 and drains the queue up to it, starting
 * a new run through start_decoder whenever can_serve says the running one cannot reach that
 * picture soon. Each run is an FFmpeg child whose standard output a detached thread cuts into
 * whole pictures with read_video_frames and sends through a bounded queue. The object keeps only
 * the child, the receiving end and the newest taken picture. stop_decoder kills and reaps the
 * child before dropping the run, so the reader's read or send fails and it ends by itself.
 */
#include "video/video_frames.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "os/threads.h"
#include "video/ffmpeg_command.h"
#include "video/saturate.h"

namespace tarsel {

namespace {

using Clock = std::chrono::steady_clock;

// A side as stored by open: below 3 gives 2, otherwise even, at most the largest side.
std::int32_t picture_side(std::int32_t side) {
    // Negative sides also give 2. Examples: 1 gives 2, 641 gives 640 (low bit cleared), 20000
    // gives 16384.
    if (side < 3) return 2;
    return std::min(side & ~std::int32_t{1}, largest_picture_side);
}

// Runs of the decoder print their start line only this many times per object.
constexpr std::int64_t printed_starts = 30;

}  // namespace

void read_video_frames(std::unique_ptr<os::InStream> in, PictureQueue::Sender sender, std::size_t size) {
    for (;;) {
        // Not zeroed: a picture is only sent once read whole.
        PictureBytes picture(new std::uint8_t[size]);
        // read_exact fails on end of stream or a short read, so a cut-short last picture is freed
        // with its buffer and never sent.
        if (!os::read_exact(*in, picture.get(), size)) break;
        // Send fails once the receiver is gone, as after stop_decoder, which ends the thread.
        if (!sender.send(std::move(picture))) break;
    }
    in.reset();
}

VideoFrames::VideoFrames(std::function<void(const std::string&)> print) : print_(std::move(print)) {}

VideoFrames::~VideoFrames() { stop_decoder(); }

void VideoFrames::open(const std::string& ffmpeg, const std::string& path, std::int32_t w, std::int32_t h,
                       double fps, std::int32_t turn, double start) {
    ffmpeg_ = ffmpeg;
    path_ = path;
    w_ = picture_side(w);
    h_ = picture_side(h);
    // The test is false for NaN, so NaN gives 1, as does 0.5.
    fps_ = fps >= 1.0 ? fps : 1.0;
    turn_ = turn;
    start_ = start;
    // The old run used the old size and rate, so it is stopped and the next frame() starts one
    // with the new settings.
    stop_decoder();
    last_index_ = -1;
}

std::int64_t VideoFrames::wanted_index(double t, double t0) const {
    // Example: fps 25, t0 2.0, t 2.4 gives floor(10 + 1e-6) = 10; the 1e-6 keeps a t on a picture
    // boundary that rounds to 9.9999999 on that picture.
    return saturate_to_i64(std::floor(fps_ * (t - t0) + 1e-6));
}

bool VideoFrames::can_serve(std::int64_t wanted) const {
    if (!decoder_) return false;
    const Decoder& d = *decoder_;
    // The current picture's number, or 0 before any; a wanted number below it means moving back
    // (or before t0), which needs a new run.
    const std::int64_t cur = d.current ? d.received - 1 : 0;
    if (wanted < cur || wanted < 0) return false;
    // Both are 0 or more, so the difference cannot overflow.
    if (wanted - d.received <= saturate_to_i64(std::trunc(2.0 * fps_))) return true;
    // An ended run still serves its last picture as the newest before the wanted one.
    if (d.ended) return true;
    // A run with no picture yet gets 5 s before a far jump restarts it.
    return d.received == 0 && Clock::now() - d.started_at < std::chrono::seconds(5);
}

PackedBytes VideoFrames::frame(double t, std::int32_t wait_ms) {
    if (path_.empty()) return {};
    // NaN and negative times both become 0.
    if (!(t >= 0.0)) t = 0.0;
    if (!decoder_ || !can_serve(wanted_index(t, decoder_->t0))) start_decoder(t);
    // A failed spawn leaves no decoder.
    if (!decoder_) return {};
    Decoder& d = *decoder_;

    const std::int64_t wanted = wanted_index(t, d.t0);
    // One deadline for the whole loop, so all takes together wait at most wait_ms.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
    while (!d.ended && (!d.current || d.received - 1 < wanted)) {
        PictureBytes picture;
        // With wait_ms at 0 or less the queue is only polled, never waited on.
        const auto taken = wait_ms > 0 ? d.queue.take_until(picture, deadline) : d.queue.try_take(picture);
        if (taken == PictureQueue::Taken::item) {
            // Only the newest picture is kept; each earlier one is freed as it is replaced.
            d.current = std::move(picture);
            ++d.received;
        } else {
            // On timeout or an empty queue the best picture so far is used.
            if (taken == PictureQueue::Taken::finished) d.ended = true;
            break;
        }
    }

    if (!d.current) return {};
    const std::int64_t index = d.received - 1;
    // The same picture from the same run was already returned: empty means nothing new.
    if (index == last_index_ && d.t0 == last_t0_) return {};
    last_index_ = index;
    last_t0_ = d.t0;
    const std::uint8_t* bytes = d.current.get();
    return PackedBytes(bytes, bytes + static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_) * 4);
}

double VideoFrames::shown() const {
    if (!decoder_ || last_index_ < 0) return -1.0;
    return decoder_->t0 + static_cast<double>(last_index_) / fps_;
}

void VideoFrames::close() {
    stop_decoder();
    path_.clear();
}

void VideoFrames::start_decoder(double t) {
    stop_decoder();
    DecoderCommand command;
    command.ffmpeg = ffmpeg_;
    command.path = path_;
    command.w = w_;
    command.h = h_;
    command.fps = fps_;
    command.turn = turn_;
    command.start = start_;
    // t0 is rounded down to the picture grid: fps 25, t 2.43 gives floor(60.75) / 25 = 2.4, so t's
    // own picture is number 0 of the run.
    command.t0 = std::floor(t * fps_) / fps_;
    command.rate_option = probe_frame_rate_option(ffmpeg_);

    std::unique_ptr<os::ChildProcess> child = os::ChildProcess::spawn(
        ffmpeg_, decoder_arguments(command), os::ChildStreams{os::Stdio::null, os::Stdio::pipe, os::Stdio::null});
    // decoder_ was already stopped, so a failed spawn leaves frame() returning empty.
    if (!child) return;
    auto [sender, receiver] = PictureQueue::make(picture_queue_capacity);
    const std::size_t size = static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_) * 4;
    // std::function needs a copyable callable; the reader's parts travel in a shared box.
    struct ReaderParts {
        std::unique_ptr<os::InStream> in;
        PictureQueue::Sender sender;
    };
    auto parts = std::make_shared<ReaderParts>(ReaderParts{child->take_stdout(), std::move(sender)});
    if (parts->in) {
        // Without a stdout stream no reader starts; the sender in parts then goes at the reset
        // below, so the queue finishes and the run ends.
        os::start_detached([parts, size] { read_video_frames(std::move(parts->in), std::move(parts->sender), size); });
    }
    // Drops this function's share, leaving the thread's copy as the only owner.
    parts.reset();

    decoder_ = std::make_unique<Decoder>();
    decoder_->child = std::move(child);
    decoder_->queue = std::move(receiver);
    decoder_->t0 = command.t0;
    decoder_->started_at = Clock::now();

    ++start_count_;
    if (start_count_ <= printed_starts && print_) {
        print_("video: read from " + fixed_text(command.t0, 2) + " (" + std::to_string(w_) + "x" +
               std::to_string(h_) + " at " + shortest_fixed(fps_) + ")");
    }
    // shown() gives -1 until the new run returns a picture.
    last_index_ = -1;
}

void VideoFrames::stop_decoder() {
    if (!decoder_) return;
    decoder_->child->kill();
    // wait reaps the killed child; the reset then drops the receiver, so a reader blocked on send
    // fails.
    decoder_->child->wait();
    decoder_.reset();
}

}  // namespace tarsel
