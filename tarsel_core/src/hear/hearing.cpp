// The listening job: FFmpeg, the WAV chunks, the model folder, the runtime and the result.
#include "hear/hearing.h"

#include <cstring>
#include <exception>

#include "hear/onnx_runtime.h"
#include "core/text.h"
#include "os/files.h"
#include "os/process.h"
#include "os/threads.h"

namespace tarsel::hear {
namespace {

// Decoded audio with fewer samples than this ends the job with "HEAR_TOO_SHORT" before any runtime
// is loaded; at 44100 Hz a 0.4 s file gives 17640 samples and is refused.
constexpr std::size_t shortest_audio = 22050;  // half a second
// 2u << 20 is 2097152 bytes, the stack size handed to os::start_detached for each job's thread.
constexpr std::size_t job_stack = 2u << 20;

}  // namespace

// Each call makes two fresh slots, so every job gets its own pair; the job reads their use counts
// to learn whether its object still holds them.
HearingState new_hearing_state() {
    return HearingState{std::make_shared<ProgressSlot>(), std::make_shared<ResultSlot>()};
}

// The WAV goes to stdout ("pipe:1"), where run_hearing_job finds its data chunk with
// wav_data_offset; "-vn" drops any video stream and "-nostdin" keeps FFmpeg from reading standard
// input.
std::vector<std::string> ffmpeg_arguments(const std::string& path) {
    return {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",  path,  "-vn",  "-ac",
            "1",            "-ar",       "44100", "-c:a",     "pcm_s16le", "-f", "wav", "pipe:1"};
}

std::vector<float> wav_samples(std::string_view bytes, std::size_t offset) {
    std::vector<float> out;
    if (offset >= bytes.size()) {
        return out;
    }
    // An odd trailing byte is dropped by the integer division: 7 bytes after the offset give 3
    // samples.
    const std::size_t count = (bytes.size() - offset) / 2;
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset + 2 * i]));
        const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset + 2 * i + 1]));
        // The bytes are joined little-endian and reread as signed: 0x00, 0x80 gives -32768, which
        // scales to -1.0; 0xFF, 0x7F gives 32767, just under 1.0.
        const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
        out[i] = static_cast<float>(s) * (1.0f / 32768.0f);
    }
    return out;
}

std::optional<std::vector<float>> read_f32_file(const std::string& path) {
    // Anything but a regular file, such as a folder or a missing path, gives nothing.
    if (os::path_kind(path) != os::PathKind::file) {
        return std::nullopt;
    }
    std::shared_ptr<const os::FileMap> map = os::FileMap::open(path);
    if (!map) {
        return std::nullopt;
    }
    std::vector<float> out(map->size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t* b = map->data() + 4 * i;
        // Joining the bytes by hand keeps the file little-endian on any host; memcpy then moves
        // the bits into the float without converting them.
        const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                   static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

// Rows are appended to what `result` already holds. Code -64 gives a two-value pedal row, any
// positive code a four-value note row, and every other code (zero or another negative) is dropped.
// Velocity 0 becomes 1 and 200 becomes 127.
void events_to_rows(const std::vector<HeardEvent>& events, HearResult& result) {
    for (const HeardEvent& ev : events) {
        if (ev.code == -64) {
            result.pedals.insert(result.pedals.end(), {ev.start, ev.end});
        } else if (ev.code > 0) {
            const std::int32_t velocity = ev.velocity < 1 ? 1 : (ev.velocity > 127 ? 127 : ev.velocity);
            result.notes.insert(result.notes.end(),
                                {ev.start, ev.end, static_cast<double>(ev.code), static_cast<double>(velocity)});
        }
    }
}

// Steps run in order: decode, stop check, length check, runtime, environment, the two tables, the
// two sessions, transcription. Each failure returns at once with only `why` set, plus `length` and
// `heard` once the length check has passed.
HearResult run_hearing_job(const HearingInputs& in, ProgressSlot& progress, const std::function<bool()>& abandoned) {
    HearResult result;
    std::vector<float> samples;
    {
        os::RunResult run = os::run_collect(in.ffmpeg, ffmpeg_arguments(in.path));
        if (!run.started) {
            result.why = "ffmpeg: " + run.start_error;
            return result;
        }
        // A stopping library ends the decoder early: what it wrote is not the whole sound.
        if (run.stopped) {
            result.why = "transcription abandoned";
            return result;
        }
        // Without a WAV data chunk, FFmpeg's stderr becomes the reason, decoded lossily as UTF-8
        // and trimmed, with a fixed text when it is empty.
        const std::optional<std::size_t> data = wav_data_offset(run.out);
        if (!data) {
            result.why = std::string(trim_white(utf8_lossy(run.err)));
            if (result.why.empty()) {
                result.why = "ffmpeg: no audio";
            }
            return result;
        }
        // Decoding inside the block frees the raw output bytes with `run` at the block's end,
        // before the model is loaded.
        samples = wav_samples(run.out, *data);
    }
    // A stopping library loads no runtime.
    if (os::stop_requested()) {
        result.why = "transcription abandoned";
        return result;
    }
    if (samples.size() < shortest_audio) {
        result.why = "HEAR_TOO_SHORT";
        return result;
    }
    // 441000 samples give a length of 10.0 seconds.
    result.length = static_cast<double>(samples.size()) / 44100.0;
    result.heard = result.length;

    OnnxRuntime rt;
    std::string error;
    rt.api = load_onnx_runtime(in.runtime, error);
    if (rt.api == nullptr) {
        result.why = "onnxruntime: " + error;
        return result;
    }
    rt.env = onnx_environment(*rt.api, error);
    if (rt.env == nullptr) {
        result.why = "onnxruntime: " + error;
        return result;
    }
    HearingModel model;
    std::optional<std::vector<float>> windows = read_f32_file(os::join_path(in.model_dir, "windows.f32"));
    if (!windows) {
        result.why = "HEAR_MODEL_MISSING";
        return result;
    }
    std::optional<std::vector<float>> mel = read_f32_file(os::join_path(in.model_dir, "mel.f32"));
    if (!mel) {
        result.why = "HEAR_MODEL_MISSING";
        return result;
    }
    // The sizes must match exactly, 6 × 4096 = 24576 and 2049 × 229 = 469221 floats; a readable
    // file of another size counts as broken, not missing.
    if (windows->size() != window_table_values || mel->size() != mel_matrix_values) {
        result.why = "HEAR_MODEL_BROKEN";
        return result;
    }
    model.windows = std::move(*windows);
    model.mel = make_sparse_mel(*mel);
    // The dense matrix (469221 floats, 1876884 bytes) is freed once its sparse copy exists, before
    // the sessions load.
    mel.reset();
    std::unique_ptr<OnnxSession> net = load_model_session(rt, in.model_dir, "transkun-net.onnx", error);
    if (!net) {
        // load_model_session's text already begins with the file's name, so it is stored without a
        // prefix.
        result.why = error;
        return result;
    }
    std::unique_ptr<OnnxSession> heads = load_model_session(rt, in.model_dir, "transkun-heads.onnx", error);
    if (!heads) {
        result.why = error;
        return result;
    }
    model.networks = onnx_networks(rt, std::move(net), std::move(heads));
    Transcription found = transcribe(model, samples, progress, abandoned);
    if (found.error) {
        result.why = std::move(*found.error);
        return result;
    }
    events_to_rows(found.events, result);
    return result;
}

void hearing_job(const HearingInputs& inputs, const HearingState& slots) {
    // Nobody reads a job's slots once its object has dropped them (a later start, or freed),
    // and no job may outlive a library that is stopping.
    const auto abandoned = [&slots] {
        // The job's own copy of the slots counts as one owner; when the object replaces or frees
        // its copy, both counts fall to 1 and the job stops at the next window.
        return os::stop_requested() ||
               (slots.result_slot.use_count() <= 1 && slots.progress_slot.use_count() <= 1);
    };
    HearResult result;
    // Catching here keeps an exception from leaving the thread's body, and a result, even a
    // failure, always reaches the slot so polling ends.
    try {
        result = run_hearing_job(inputs, *slots.progress_slot, abandoned);
    } catch (const std::exception& e) {
        result = HearResult{};
        result.why = std::string("hearing: ") + e.what();
    }
    // The result is stored even when the job was abandoned; then no one reads it.
    std::lock_guard lock(slots.result_slot->mutex);
    slots.result_slot->result = std::move(result);
}

}  // namespace tarsel::hear

namespace tarsel {

// Slots exist from construction, so poll can read them before any start.
Hearing::Hearing() : state_(hear::new_hearing_state()) {}

void Hearing::start(const std::string& ffmpeg, const std::string& path, const std::string& model_dir,
                    const std::string& runtime) {
    hear::HearingInputs inputs{ffmpeg, path, model_dir, runtime};
    // Replacing state_ drops this object's hold on the previous job's slots; that job sees the
    // counts fall and abandons itself between windows.
    state_ = hear::new_hearing_state();
    hear::HearingState job_slots = state_;
    const bool started = os::start_detached(
        [inputs = std::move(inputs), job_slots] { hear::hearing_job(inputs, job_slots); }, hear::job_stack);
    if (!started) {
        // A result, so that the scripts' polling ends.
        std::lock_guard lock(state_.result_slot->mutex);
        // The new slot gets a failure result, so the next poll reports done.
        state_.result_slot->result = hear::HearResult{};
        state_.result_slot->result->why = "hearing: the job's thread cannot start";
    }
}

ValueDict Hearing::poll() const {
    ValueDict out;
    // Progress is read through the slot's own load, outside the result mutex.
    out.entries.emplace_back("progress", Value(state_.progress_slot->load()));
    std::optional<hear::HearResult> taken;
    {
        std::lock_guard lock(state_.result_slot->mutex);
        taken = std::move(state_.result_slot->result);
        // A moved-from optional stays engaged, so reset is needed; without it every later poll
        // would report done again with emptied fields.
        state_.result_slot->result.reset();
    }
    if (!taken) {
        out.entries.emplace_back("done", Value(false));
        return out;
    }
    out.entries.emplace_back("done", Value(true));
    out.entries.emplace_back("why", Value(std::move(taken->why)));
    // `notes` is a flat run of four-value rows and `pedals` of two-value rows.
    out.entries.emplace_back("notes", Value(PackedFloat64(std::move(taken->notes))));
    out.entries.emplace_back("pedals", Value(PackedFloat64(std::move(taken->pedals))));
    out.entries.emplace_back("length", Value(taken->length));
    out.entries.emplace_back("heard", Value(taken->heard));
    return out;
}

}  // namespace tarsel
