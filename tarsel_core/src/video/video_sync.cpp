#include "video/video_sync.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "os/process.h"
#include "os/threads.h"
#include "video/ffmpeg_command.h"

namespace tarsel {

std::optional<std::size_t> wav_data_offset(std::string_view bytes) {
    if (bytes.size() < 20) return std::nullopt;
    // 64-bit positions: chunk sizes up to 0xFFFFFFFF cannot wrap them.
    std::uint64_t p = 12;
    while (p + 8 <= bytes.size()) {
        if (bytes.substr(static_cast<std::size_t>(p), 4) == "data") return static_cast<std::size_t>(p + 8);
        const auto* size_bytes = reinterpret_cast<const unsigned char*>(bytes.data() + p + 4);
        const std::uint32_t size = static_cast<std::uint32_t>(size_bytes[0]) | static_cast<std::uint32_t>(size_bytes[1]) << 8 |
                                   static_cast<std::uint32_t>(size_bytes[2]) << 16 |
                                   static_cast<std::uint32_t>(size_bytes[3]) << 24;
        p += 8 + static_cast<std::uint64_t>(size);
    }
    return std::nullopt;
}

Pcm16Samples wav_samples(std::string_view bytes, std::size_t offset) {
    if (offset >= bytes.size()) return {};
    return Pcm16Samples{reinterpret_cast<const unsigned char*>(bytes.data() + offset), (bytes.size() - offset) / 2};
}

SyncResult sync_video_to_notes(const std::string& ffmpeg, const std::string& path, std::vector<double> onsets,
                               std::vector<float> vel) {
    SyncResult failed;
    failed.why = "sound";
    std::string wav;
    {
        std::unique_ptr<os::ChildProcess> child = os::ChildProcess::spawn(
            ffmpeg, sound_arguments(path), os::ChildStreams{os::Stdio::null, os::Stdio::pipe, os::Stdio::null});
        if (!child) return failed;
        if (std::unique_ptr<os::InStream> out = child->take_stdout()) wav = os::read_to_end(*out);
        child->wait();
    }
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
    os::start_detached([slot, ffmpeg, path, onsets, vel]() mutable {
        SyncResult result = sync_video_to_notes(ffmpeg, path, std::move(onsets), std::move(vel));
        std::lock_guard guard(slot->lock);
        slot->result = std::move(result);
    });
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
