/*
 * Runs the keyboard finder and drift jobs on detached threads and turns their results into engine
 * values. Each start gives the object a fresh ResultSlot. Its job gets a weak pointer to the slot
 * (start_pictures gets a shared one) and stores its single result there. poll, done and lines read
 * that slot on the caller's side. Pictures come from FFmpeg grabs at finder_times, from a live
 * camera polled by collect_live_pictures, or from given RGBA arrays. find_in_pictures composes a
 * still from them and runs find_keyboard. The weak-pointer jobs stop early, storing nothing, once
 * the slot expires or shutdown is requested.
 */
#include "keyboard/jobs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "keyboard/drift.h"
#include "os/threads.h"

namespace tarsel::keyboard {

namespace {

constexpr std::size_t job_stack = 2u << 20;

void start_job(std::function<void()> work) {
    // The caller has already replaced the slot, so after this throw the object holds an empty slot
    // and poll gives {}.
    if (!os::start_detached(std::move(work), job_stack)) throw std::runtime_error("the keyboard job thread could not start");
}

// A job goes on while its object still holds its slot (neither freed nor started anew) and
// the library is not shutting down.
template <class Slot>
bool going(const std::weak_ptr<Slot>& slot) {
    // For the weak-pointer jobs the object is the only strong owner, so expiry means the object
    // was freed or started anew.
    return !slot.expired() && !os::stop_requested();
}

// Stores into the slot when the object still holds it; else the result has no reader.
template <class Slot, class T>
void store(const std::weak_ptr<Slot>& slot, T value) {
    // lock keeps the slot alive for the store even if the object drops it at the same moment.
    if (std::shared_ptr<Slot> held = slot.lock()) held->store(std::move(value));
}

Value line_value(const EdgeLine& line) { return Value(ValueArray{Value(line.slope), Value(line.intercept)}); }

}  // namespace

std::vector<double> finder_times(double dur) {
    std::vector<double> times;
    // i = 0 gives 0.08 * dur and i = 24 gives 0.92 * dur, in steps of 0.035 * dur. Example: dur =
    // 100 gives 8, 11.5, ..., 92.
    for (std::size_t i = 0; i < finder_grabs; ++i) times.push_back((static_cast<double>(i) * 0.84 / 24.0 + 0.08) * dur);
    return times;
}

double live_poll_interval(double seconds) {
    // Example: 10 s gives 0.4 s; 100 s gives 4, clamped to 1; 0.2 s gives 0.008, raised to 0.02.
    const double interval = seconds / 25.0;
    // Not a number polls as fast as allowed, so the job still ends.
    if (!(interval >= 0.02)) return 0.02;
    return std::min(interval, 1.0);
}

std::vector<RgbPicture> collect_live_pictures(const LiveFrames& camera, double interval, const KeepGoing& keep_going) {
    std::vector<RgbPicture> pictures;
    const std::uint64_t w = camera.width(), h = camera.height();
    std::optional<std::uint64_t> last;
    for (std::size_t poll = 0; poll < live_polls && pictures.size() < finder_grabs; ++poll) {
        std::this_thread::sleep_for(std::chrono::duration<double>(interval));
        // An empty keep_going never stops the loop.
        if (keep_going && !keep_going()) break;
        std::optional<LiveFrame> frame = camera.latest();
        if (!frame && camera.ended()) break;
        // last is set before the size check, so a frame of the wrong size is not tried again.
        if (!frame || !frame->rgba || (last && *last == frame->sequence)) continue;
        last = frame->sequence;
        // A frame of another size than the camera announces cannot be read as one of its pictures.
        if (frame->size != w * h * 4) continue;
        pictures.push_back(rgba_to_rgb(frame->rgba.get(), w, h));
    }
    return pictures;
}

KeyboardResult find_in_pictures(std::vector<RgbPicture> pictures) {
    std::optional<RgbPicture> still = compose_still(std::move(pictures));
    if (!still) return video_result();
    return find_keyboard(std::move(*still));
}

ValueDict result_dictionary(const KeyboardResult& r) {
    ValueDict d;
    d.set("ok", Value(r.why.empty()));
    d.set("why", Value(r.why));
    d.set("width", Value(static_cast<std::int64_t>(r.width)));
    d.set("height", Value(static_cast<std::int64_t>(r.height)));
    d.set("blacks", Value(static_cast<std::int64_t>(r.blacks)));
    d.set("off", Value(r.off));
    d.set("white", Value(r.white));
    d.set("c0", Value(r.c0));
    d.set("front_c0", Value(r.front_c0));
    d.set("bias", Value(r.bias));
    d.set("upside", Value(r.upside));
    d.set("front_white", Value(r.front_white));
    d.set("back", line_value(r.back));
    d.set("black_end", line_value(r.black_end));
    d.set("front", line_value(r.front));
    d.set("black_x", Value(PackedFloat64(r.black_x)));
    d.set("black_w", Value(PackedFloat64(r.black_w)));
    d.set("still", Value(PackedBytes(r.still)));
    return d;
}

// Starts with an empty slot, so poll gives {} before any start.
KeyboardFinder::KeyboardFinder() : slot_(std::make_shared<Slot>()) {}

void KeyboardFinder::start(const std::string& ffmpeg, const std::string& path, double dur, std::int32_t turn) {
    slot_ = std::make_shared<Slot>();
    start_job([weak = std::weak_ptr<Slot>(slot_), ffmpeg, path, dur, turn] {
        // Capturing weak by reference is sound because weak lives in the job's lambda for the
        // whole job.
        const KeepGoing keep_going = [&weak] { return going(weak); };
        std::vector<RgbPicture> pictures;
        for (auto& grab : grab_pictures(ffmpeg, path, finder_times(dur), turn, parallel_grabs(), keep_going))
            if (grab) pictures.push_back(std::move(*grab));
        // A job whose slot expired or that runs during shutdown stores nothing.
        if (!keep_going()) return;
        store(weak, find_in_pictures(std::move(pictures)));
    });
}

void KeyboardFinder::start_live(std::shared_ptr<const LiveFrames> camera, double seconds) {
    slot_ = std::make_shared<Slot>();
    start_job([weak = std::weak_ptr<Slot>(slot_), camera = std::move(camera), seconds] {
        std::vector<RgbPicture> pictures;
        // A null camera leaves no pictures, so the job stores the "video" result.
        if (camera)
            pictures = collect_live_pictures(*camera, live_poll_interval(seconds), [&weak] { return going(weak); });
        if (!going(weak)) return;
        store(weak, find_in_pictures(std::move(pictures)));
    });
}

void KeyboardFinder::start_pictures(std::int32_t w, std::int32_t h, const ValueArray& pictures) {
    // The conversion runs on the calling thread before the slot is replaced.
    std::vector<RgbPicture> rgb = rgba_pictures_to_rgb(pictures, w, h);
    slot_ = std::make_shared<Slot>();
    // std::function needs a copyable callable: the pictures move in through a shared owner.
    auto owned = std::make_shared<std::vector<RgbPicture>>(std::move(rgb));
    // The job holds the slot strongly and checks nothing, so it always stores; a replaced slot
    // simply has no reader.
    start_job([slot = slot_, owned] { slot->store(find_in_pictures(std::move(*owned))); });
}

ValueDict KeyboardFinder::poll() const {
    // take empties the slot, so a second poll gives {}.
    std::optional<KeyboardResult> result = slot_->take();
    if (!result) return {};
    return result_dictionary(*result);
}

KeyboardDrift::KeyboardDrift() : slot_(std::make_shared<Slot>()) {}

void KeyboardDrift::start(const std::string& ffmpeg, const std::string& path, double dur, std::int32_t turn,
                          const PackedFloat64& back, const PackedFloat64& front) {
    // This is checked before the slot is replaced, so a throw leaves the running job's slot in
    // place.
    if (back.size() < 2 || front.size() < 2)
        throw std::out_of_range("back and front each need two values, slope and intercept");
    const EdgeLine back_line{back[0], back[1]}, front_line{front[0], front[1]};
    slot_ = std::make_shared<Slot>();
    start_job([weak = std::weak_ptr<Slot>(slot_), ffmpeg, path, dur, turn, back_line, front_line] {
        const KeepGoing keep_going = [&weak] { return going(weak); };
        std::vector<double> rows = drift_of_video(ffmpeg, path, dur, turn, back_line, front_line, parallel_grabs(), keep_going);
        if (!keep_going()) return;
        store(weak, std::move(rows));
    });
}

// copy, unlike take, leaves the result in place, so done stays true and lines can be read again.
bool KeyboardDrift::done() const { return slot_->copy().has_value(); }

// Gives an empty array until the job has stored its rows.
PackedFloat64 KeyboardDrift::lines() const { return slot_->copy().value_or(std::vector<double>{}); }

KeyboardFinder keyboard_finder_default() { return KeyboardFinder(); }
KeyboardDrift keyboard_drift_default() { return KeyboardDrift(); }

}  // namespace tarsel::keyboard
