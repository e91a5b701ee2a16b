// The keyboard jobs behind KeyboardFinder and KeyboardDrift: each start spawns a detached
// thread (2 MiB stack) that owns copies of its inputs and stores its one result in a slot
// that the object holds. A new start gives the object a new slot, so only the newest job is
// ever reported. A job whose slot the object no longer holds (freed, or started anew), or
// that runs while the library shuts down, kills the FFmpeg children of its running grabs
// (within about 50 ms), starts no further grab or poll and stores nothing.
// The video jobs run their grabs parallel_grabs() at once. Methods are called on the engine's
// main thread; jobs touch no engine value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/value.h"
#include "keyboard/finder.h"
#include "keyboard/picture.h"

namespace tarsel::keyboard {

// Empty or one result; one lock, held only to store, take or copy.
template <class T>
class ResultSlot {
public:
    void store(T value) {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
    }
    std::optional<T> take() {
        std::lock_guard guard(lock_);
        return std::exchange(value_, std::nullopt);
    }
    std::optional<T> copy() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    std::optional<T> value_;
};

// One frame of a live camera: its RGBA bytes (shared with the camera, never changed once
// made; the pointer keeps the frame alive) and its number.
struct LiveFrame {
    std::shared_ptr<const std::uint8_t> rgba;
    std::size_t size = 0;  // bytes at `rgba`
    std::uint64_t sequence = 0;
};

// What a live job reads of a camera. Any thread.
class LiveFrames {
public:
    virtual ~LiveFrames() = default;
    // The newest frame, if any came.
    virtual std::optional<LiveFrame> latest() const = 0;
    // The capture has ended (no lock needed).
    virtual bool ended() const = 0;
    // Size of the frames in pixels.
    virtual std::uint64_t width() const = 0;
    virtual std::uint64_t height() const = 0;
};

// Pictures of the job threads, counted and timed for the jobs.
inline constexpr std::size_t finder_grabs = 25;
inline constexpr std::size_t live_polls = 75;

// Grab times of the video finder: 8 % to 92 % of `dur` in 24 equal steps.
std::vector<double> finder_times(double dur);

// Seconds between polls of a live job taking pictures over about `seconds`: within 0.02 ... 1.
double live_poll_interval(double seconds);

// Up to 25 new frames of `camera`, polled 75 times at most with `interval` seconds between.
// Stops early when the camera has ended without any frame, or when `keep_going` (asked
// before each poll) answers false.
std::vector<RgbPicture> collect_live_pictures(const LiveFrames& camera, double interval,
                                              const KeepGoing& keep_going = {});

// The finder's result for a set of pictures: "video" when there are none.
KeyboardResult find_in_pictures(std::vector<RgbPicture> pictures);

// The Dictionary that KeyboardFinder.poll gives for a result.
ValueDict result_dictionary(const KeyboardResult& result);

class KeyboardFinder {
public:
    KeyboardFinder();
    // Each start replaces the slot, then starts its job; throws when the thread cannot start.
    void start(const std::string& ffmpeg, const std::string& path, double dur, std::int32_t turn);
    void start_live(std::shared_ptr<const LiveFrames> camera, double seconds);
    void start_pictures(std::int32_t w, std::int32_t h, const ValueArray& pictures);
    // Takes the result: {} while the job runs, once taken, or before any start.
    ValueDict poll() const;

private:
    using Slot = ResultSlot<KeyboardResult>;
    std::shared_ptr<Slot> slot_;
};

class KeyboardDrift {
public:
    KeyboardDrift();
    // Throws std::out_of_range, changing nothing, when `back` or `front` holds fewer than
    // two values (slope, intercept); throws when the thread cannot start.
    void start(const std::string& ffmpeg, const std::string& path, double dur, std::int32_t turn,
               const PackedFloat64& back, const PackedFloat64& front);
    bool done() const;
    // 16 rows of (time, x shift / width, y shift / height), or none when a grab failed.
    PackedFloat64 lines() const;

private:
    using Slot = ResultSlot<std::vector<double>>;
    std::shared_ptr<Slot> slot_;
};

KeyboardFinder keyboard_finder_default();
KeyboardDrift keyboard_drift_default();

}  // namespace tarsel::keyboard
