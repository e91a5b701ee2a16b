/*
 * The job behind VideoSync: sync_video_to_notes collects FFmpeg's WAV output in memory, finds its
 * data offset and hands an in-place view of those bytes to sync_samples. start runs it on a
 * detached thread that holds the slot only weakly, so dropping the slot both cancels the decode
 * through keep_going and discards the result. poll swaps the result out under the slot's mutex, so
 * each result is handed over once.
 */
#include "video/video_sync.h"

#include <exception>
#include <utility>

#include "os/process.h"
#include "os/threads.h"
#include "video/ffmpeg_command.h"

namespace tarsel {

Pcm16Samples wav_samples(std::string_view bytes, std::size_t offset) {
    // An offset at or past the end gives 0 samples, which sync_samples answers with "sound"; 45
    // bytes after the offset give 22 samples.
    if (offset >= bytes.size()) return {};
    return Pcm16Samples{reinterpret_cast<const unsigned char*>(bytes.data() + offset), (bytes.size() - offset) / 2};
}

SyncResult sync_video_to_notes(const std::string& ffmpeg, const std::string& path, std::vector<double> onsets,
                               std::vector<float> vel, const std::function<bool()>& keep_going) {
    SyncResult failed;
    failed.why = "sound";
    std::string wav;
    {
        // Standard error is collected too and dropped. The run ends shortly after the child
        // exits even when a process it started still holds the pipe.
        const std::function<bool()> stop = [&keep_going] { return keep_going && !keep_going(); };
        os::RunResult run = os::run_collect(ffmpeg, sound_arguments(path), std::nullopt, stop);
        // A run that never started and a stopped one both give "sound".
        if (!run.started || run.stopped) return failed;
        wav = std::move(run.out);
    }
    // A stopping library, or a job nobody will read, waits for no search.
    if (os::stop_requested() || (keep_going && !keep_going())) return failed;
    const std::optional<std::size_t> offset = wav_data_offset(wav);
    if (!offset) return failed;
    // wav holds the bytes the samples point into and lives until this call returns.
    return sync_samples(wav_samples(wav, *offset), std::move(onsets), std::move(vel));
}

ValueDict sync_result_dictionary(const SyncResult& r) {
    ValueDict d;
    d.set("ok", Value(r.why.empty()));
    d.set("why", Value(r.why));
    d.set("shift", Value(r.shift));
    d.set("strikes", Value(r.strikes));
    d.set("length", Value(r.length));
    d.set("p90", Value(r.p90));
    ValueArray parts;
    // Each part becomes the array [time, median, p90, count].
    for (const SyncPart& p : r.parts) parts.push_back(Value(ValueArray{Value(p.time), Value(p.median), Value(p.p90), Value(p.count)}));
    d.set("parts", Value(std::move(parts)));
    return d;
}

void VideoSync::start(const std::string& ffmpeg, const std::string& path, const PackedFloat64& onsets,
                      const PackedFloat32& vel) {
    // The new slot replaces the old one, so a running earlier job's weak pointer expires and its
    // result is never seen.
    slot_ = std::make_shared<SyncSlot>();
    const bool started = os::start_detached([weak = std::weak_ptr<SyncSlot>(slot_), ffmpeg, path, onsets, vel]() mutable {
        SyncResult result;
        try {
            // Answers false once the slot has no owner left, which kills the decoder.
            const std::function<bool()> keep_going = [&weak] { return !weak.expired(); };
            result = sync_video_to_notes(ffmpeg, path, std::move(onsets), std::move(vel), keep_going);
        } catch (const std::exception&) {
            // Out of memory: still one result, so polling ends ("sound" needs no allocation).
            result = SyncResult{};
            result.why = "sound";
        }
        // The slot is gone: the result is dropped unseen.
        if (std::shared_ptr<SyncSlot> slot = weak.lock()) {
            std::lock_guard guard(slot->lock);
            slot->result = std::move(result);
        }
    });
    if (!started) {
        std::lock_guard guard(slot_->lock);
        slot_->result = SyncResult{};
        slot_->result->why = "thread";
    }
}

ValueDict VideoSync::poll() const {
    std::optional<SyncResult> taken;
    {
        std::lock_guard guard(slot_->lock);
        // The swap leaves the slot empty, so a second poll gets an empty dictionary.
        taken.swap(slot_->result);
    }
    return taken ? sync_result_dictionary(*taken) : ValueDict{};
}

}  // namespace tarsel
