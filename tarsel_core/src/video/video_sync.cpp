#include "video/video_sync.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "os/process.h"
#include "os/threads.h"
#include "video/ffmpeg_command.h"

namespace tarsel {

Pcm16Samples wav_samples(std::string_view bytes, std::size_t offset) {
    if (offset >= bytes.size()) return {};
    return Pcm16Samples{reinterpret_cast<const unsigned char*>(bytes.data() + offset), (bytes.size() - offset) / 2};
}

namespace {

// How often the watcher of a decoding child looks at the library's stop flag.
constexpr auto stop_check = std::chrono::milliseconds(50);

// Everything the child writes to its standard output. A watcher thread ends the child once
// the library is stopping, so the read ends then too, whatever the child does.
std::string read_output_until_stop(os::ChildProcess& child) {
    std::unique_ptr<os::InStream> out = child.take_stdout();
    if (!out) return {};
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    std::thread watcher([&] {
        std::unique_lock guard(lock);
        while (!wake.wait_for(guard, stop_check, [&] { return done; })) {
            if (os::stop_requested()) {
                child.kill();
                return;
            }
        }
    });
    std::string bytes = os::read_to_end(*out);
    {
        std::lock_guard guard(lock);
        done = true;
    }
    wake.notify_all();
    watcher.join();
    return bytes;
}

}  // namespace

SyncResult sync_video_to_notes(const std::string& ffmpeg, const std::string& path, std::vector<double> onsets,
                               std::vector<float> vel) {
    SyncResult failed;
    failed.why = "sound";
    std::string wav;
    {
        std::unique_ptr<os::ChildProcess> child = os::ChildProcess::spawn(
            ffmpeg, sound_arguments(path), os::ChildStreams{os::Stdio::null, os::Stdio::pipe, os::Stdio::null});
        if (!child) return failed;
        wav = read_output_until_stop(*child);
        child->wait();
    }
    // A stopping library waits for no search.
    if (os::stop_requested()) return failed;
    const std::optional<std::size_t> offset = wav_data_offset(wav);
    if (!offset) return failed;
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
    for (const SyncPart& p : r.parts) parts.push_back(Value(ValueArray{Value(p.time), Value(p.median), Value(p.p90), Value(p.count)}));
    d.set("parts", Value(std::move(parts)));
    return d;
}

void VideoSync::start(const std::string& ffmpeg, const std::string& path, const PackedFloat64& onsets,
                      const PackedFloat32& vel) {
    auto slot = std::make_shared<SyncSlot>();
    slot_ = slot;
    const bool started = os::start_detached([slot, ffmpeg, path, onsets, vel]() mutable {
        SyncResult result;
        try {
            result = sync_video_to_notes(ffmpeg, path, std::move(onsets), std::move(vel));
        } catch (const std::exception&) {
            // Out of memory or no watcher thread: still one result, so polling ends.
            result = SyncResult{};
            result.why = "sound";
        }
        std::lock_guard guard(slot->lock);
        slot->result = std::move(result);
    });
    if (!started) {
        std::lock_guard guard(slot->lock);
        slot->result = SyncResult{};
        slot->result->why = "thread";
    }
}

ValueDict VideoSync::poll() const {
    std::optional<SyncResult> taken;
    {
        std::lock_guard guard(slot_->lock);
        taken.swap(slot_->result);
    }
    return taken ? sync_result_dictionary(*taken) : ValueDict{};
}

}  // namespace tarsel
