/*
 * Implements the state one capture shares across threads. The RGBA reader takes a buffer from
 * FramePool, fills it and passes it to add_frame, which logs the arrival and replaces the newest
 * frame. Other threads read the frame, the error text, or the windows behind rate and lag_ms, each
 * under its own lock.
 */
#include "camera/camera_shared.h"

#include <algorithm>
#include <utility>

namespace tarsel {

namespace {
constexpr std::size_t kept_arrivals = 90;
constexpr std::size_t kept_lag_samples = 40;
// The newest frame, one a caller still copies, and one being filled.
constexpr std::size_t kept_spare_buffers = 3;
}  // namespace

// Only the pop is locked; a new buffer is allocated outside the lock and left uninitialised.
std::unique_ptr<std::uint8_t[]> FramePool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            std::unique_ptr<std::uint8_t[]> buffer = std::move(spare_.back());
            spare_.pop_back();
            return buffer;
        }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(bytes_);
}

void FramePool::give_back(std::unique_ptr<std::uint8_t[]> buffer) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < kept_spare_buffers) spare_.push_back(std::move(buffer));
    // Otherwise freed here, as `buffer` goes.
}

std::shared_ptr<const CameraFrame> CameraShared::newest_frame() const {
    std::lock_guard lock(frame_mutex_);
    return latest_frame_;
}

void CameraShared::set_error_once(const std::string& text) {
    {
        std::lock_guard lock(error_mutex_);
        if (error_text_.empty()) error_text_ = text;
    }
    set_ended();
}

std::string CameraShared::error_text() const {
    std::lock_guard lock(error_mutex_);
    return error_text_;
}

void CameraShared::add_frame(std::unique_ptr<std::uint8_t[]> rgba, double arrived_at) {
    {
        std::lock_guard lock(arrivals_mutex_);
        arrivals_.push_back(arrived_at);
        if (arrivals_.size() > kept_arrivals) arrivals_.pop_front();
    }
    // A relaxed load is enough because only add_frame stores frame_count_; the first frame
    // therefore gets seq 0.
    const std::uint64_t seq = frame_count_.load(std::memory_order_relaxed);
    // The buffer goes back to the pool with the frame's last holder, on whatever thread.
    std::shared_ptr<CameraFrame> frame(new CameraFrame, [pool = frame_pool_](CameraFrame* done) {
        if (done->rgba) pool->give_back(std::move(done->rgba));
        delete done;
    });
    frame->rgba = std::move(rgba);
    frame->size = frame_bytes();
    frame->seq = seq;
    frame->arrived_at = arrived_at;
    // Destroying `previous` after the lock is released keeps the pool's lock from being taken
    // while frame_mutex_ is held.
    std::shared_ptr<const CameraFrame> previous;
    {
        std::lock_guard lock(frame_mutex_);
        previous = std::exchange(latest_frame_, std::move(frame));
    }
    // This release store comes after the frame is in place, so a thread that reads count n with
    // acquire then finds seq n-1 or later in newest_frame().
    frame_count_.store(seq + 1, std::memory_order_release);
    // `previous` is freed here, outside the lock, unless a reader still holds it.
}

std::unique_ptr<Recorder> CameraShared::swap_recorder(std::unique_ptr<Recorder> next) {
    std::lock_guard lock(recorder_mutex);
    // The flag is set before the slot changes, both under the lock, so recording() can read the
    // flag without waiting for the lock.
    recording_.store(next != nullptr, std::memory_order_release);
    return std::exchange(recorder, std::move(next));
}

void CameraShared::stop_for_shutdown() {
    set_ended();
    if (capture_child) capture_child->kill();
    // The recorder is dropped outside the lock; its reaper sees the stop and kills at once.
    take_recorder();
}

double CameraShared::rate() const {
    std::lock_guard lock(arrivals_mutex_);
    const std::size_t n = arrivals_.size();
    if (n < 10) return 0;
    // n arrivals bound n-1 intervals: 90 arrivals over 2.97 s give 89 / 2.97 ≈ 29.97 frames per
    // second.
    const double span = arrivals_.back() - arrivals_.front();
    return span > 0 ? static_cast<double>(n - 1) / span : 0;
}

double CameraShared::lag_ms() const {
    std::deque<double> samples;
    {
        std::lock_guard lock(lag_mutex_);
        samples = lag_samples_;
    }
    if (samples.size() <= 4) return -1;
    std::sort(samples.begin(), samples.end());
    // Takes the upper median when the count is even: 40 samples give index 20, and 5 give index 2.
    return samples[samples.size() / 2] * 1000;
}

void CameraShared::add_lag_sample(double seconds) {
    // The test is negated so that NaN is rejected as well.
    if (!(seconds > 0 && seconds < 2)) return;
    std::lock_guard lock(lag_mutex_);
    lag_samples_.push_back(seconds);
    if (lag_samples_.size() > kept_lag_samples) lag_samples_.pop_front();
}

}  // namespace tarsel
