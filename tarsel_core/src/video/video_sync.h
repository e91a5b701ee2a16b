// The body of the VideoSync engine class and its job: start() hands copies of its inputs
// to a detached thread that decodes the video's sound with FFmpeg, lines the notes up with
// it (video/sync_search.h) and stores one result in a slot shared with the object; poll()
// takes it out once. A new start() gets a new slot, so a superseded job is never seen.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wav_stream.h"
#include "engine/value.h"
#include "video/sync_search.h"

namespace tarsel {

// The result slot of one job. The lock is held only to store and to take the result.
struct SyncSlot {
    std::mutex lock;
    std::optional<SyncResult> result;
};

// The 16-bit little-endian mono samples from `offset` to the end (a final odd byte
// ignored), read in place.
Pcm16Samples wav_samples(std::string_view bytes, std::size_t offset);

// The whole job on the calling thread: runs `ffmpeg` to decode the sound of `path` to
// 16 kHz mono WAV ("sound" when it cannot start or gives no usable stream), then searches.
// Once the library is stopping (os::stop_requested), or `keep_going` (asked about every
// 50 ms while decoding) answers false, the child is killed and reaped and the result is
// "sound", without a search. Throws std::bad_alloc when memory runs out.
SyncResult sync_video_to_notes(const std::string& ffmpeg, const std::string& path, std::vector<double> onsets,
                               std::vector<float> vel, const std::function<bool()>& keep_going = {});

// The poll Dictionary of a result: ok, why, shift, strikes, length, p90, parts.
ValueDict sync_result_dictionary(const SyncResult& result);

class VideoSync {
public:
    VideoSync() : slot_(std::make_shared<SyncSlot>()) {}

    // Starts the job on a new detached thread with copies of the inputs and a new slot;
    // returns at once. When the thread cannot start, the slot gets the result "thread" at
    // once. The job holds its slot weakly: once the object drops it (freed, or started
    // anew) the job ends its decoder and stores nothing. Main thread.
    void start(const std::string& ffmpeg, const std::string& path, const PackedFloat64& onsets,
               const PackedFloat32& vel);
    // The result once, then an empty Dictionary (also while the job runs). Any thread.
    ValueDict poll() const;

private:
    std::shared_ptr<SyncSlot> slot_;
};

}  // namespace tarsel
