// The window loop of a transcription: features of each 16-second window, the first network,
// interval decoding, the second network, and the merge of events across windows, with the
// job's progress published after every window. Runs on the job's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hear/events.h"
#include "hear/features.h"

namespace tarsel::hear {

// Fraction of windows done, 0.0 to 1.0; shared by a Hearing object and its job.
struct ProgressSlot {
    mutable std::mutex mutex;
    double value = 0.0;
    void store(double v) {
        std::lock_guard lock(mutex);
        value = v;
    }
    double load() const {
        std::lock_guard lock(mutex);
        return value;
    }
};

// The first network's outputs for one window, read as 32-bit floats; `hold` keeps them alive.
struct NetOutputs {
    const float* s = nullptr;
    std::size_t s_len = 0;
    const float* ctx = nullptr;
    std::size_t ctx_len = 0;
    std::shared_ptr<void> hold;
};

// The two networks of a model. An error text comes back unchanged from the runtime.
class HearingNetworks {
public:
    virtual ~HearingNetworks() = default;
    // Input "mel", shape [1, 691, 229, 6]; outputs "S" and "ctx".
    virtual std::optional<std::string> run_net(std::vector<float>& mel, NetOutputs& out) = 0;
    // Input "feat", shape [Z, 768]; outputs "velocity" and "of".
    virtual HeadsOutput run_heads(std::vector<float>& feat, std::size_t z) = 0;
};

struct HearingModel {
    std::vector<float> windows;  // six spectral windows of 4096 values
    SparseMel mel;
    FftPlanner planner;
    std::unique_ptr<HearingNetworks> networks;
};

struct Transcription {
    std::optional<std::string> error;
    std::vector<HeardEvent> events;  // sorted and trimmed
};

// `abandoned`, when given, is asked between windows; once it says true the call ends with an
// error, as nobody waits for the result any more.
Transcription transcribe(HearingModel& model, const std::vector<float>& samples, ProgressSlot& progress,
                         const std::function<bool()>& abandoned = {});

}  // namespace tarsel::hear
