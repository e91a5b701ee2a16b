// The listening job and the bodies of the engine class Hearing: FFmpeg decodes a file to
// mono 44.1 kHz samples, the model folder and ONNX Runtime give the networks, `transcribe`
// finds the events, and the job leaves its one result in a slot that `poll` takes.
// `start` and `poll` run on the engine's main thread; each job on a detached thread of its
// own, sharing with its object only the two slots.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wav_stream.h"
#include "engine/value.h"
#include "hear/transcribe.h"

namespace tarsel::hear {

struct HearResult {
    std::string why;             // empty on success, else a code or an error text
    std::vector<double> notes;   // rows of start, end, key, velocity 1..127
    std::vector<double> pedals;  // rows of sustain-pedal down and up times
    double length = 0.0;         // seconds of decoded audio
    double heard = 0.0;          // always equal to length
};

struct ResultSlot {
    std::mutex mutex;
    std::optional<HearResult> result;
};

// One job's slots, shared by the object that started it and the job.
struct HearingState {
    std::shared_ptr<ProgressSlot> progress_slot;
    std::shared_ptr<ResultSlot> result_slot;
};

HearingState new_hearing_state();

struct HearingInputs {
    std::string ffmpeg;
    std::string path;
    std::string model_dir;
    std::string runtime;
};

// The 16 arguments after the program: decode `path` to 16-bit mono 44.1 kHz WAV on stdout.
std::vector<std::string> ffmpeg_arguments(const std::string& path);

// Every whole 16-bit sample from `offset` to the end, as s / 32768.
std::vector<float> wav_samples(std::string_view bytes, std::size_t offset);

// The little-endian 32-bit floats of a whole file (1 to 3 trailing bytes ignored); nothing
// when it cannot be read.
std::optional<std::vector<float>> read_f32_file(const std::string& path);

// Keys go to note rows (velocity clamped to 1..127), the sustain pedal to pedal rows, the
// soft pedal nowhere.
void events_to_rows(const std::vector<HeardEvent>& events, HearResult& result);

// The whole job up to its result. `abandoned` is asked between windows. Once the library
// is stopping (os::stop_requested) the job ends after decoding.
HearResult run_hearing_job(const HearingInputs& inputs, ProgressSlot& progress,
                           const std::function<bool()>& abandoned = {});

// The job's thread body: runs the job and stores its result in the slot. The job is
// abandoned between windows once its object has dropped the slots or the library is
// stopping.
void hearing_job(const HearingInputs& inputs, const HearingState& slots);

}  // namespace tarsel::hear

namespace tarsel {

class Hearing {
public:
    Hearing();
    void start(const std::string& ffmpeg, const std::string& path, const std::string& model_dir,
               const std::string& runtime);
    ValueDict poll() const;

private:
    hear::HearingState state_;
};

}  // namespace tarsel
