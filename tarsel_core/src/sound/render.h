// Offline render of a note list with a loaded instrument on worker threads, into stereo
// frames held in memory. Each worker owns its voices and shares only the read-only
// instrument, the notes, the stop flag and the progress counter.
#pragma once

#include "sound/instrument.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarsel {

inline constexpr std::size_t mix_values_per_row = 4;  // start s, end s, key, velocity 0..1
inline constexpr std::uint64_t mix_block = 4096;      // frames
inline constexpr std::uint64_t mix_lead_in = 65536;   // frames of delay given to every voice
inline constexpr unsigned mix_max_workers = 12;

// Workers for a machine with `processors` processors: two are left to the engine.
unsigned mix_workers(unsigned processors);

// The first row of worker k's slice; worker k renders rows [first(k), first(k + 1)).
std::size_t mix_slice_begin(std::size_t worker, std::size_t rows, unsigned workers);

struct MixRequest {
    std::span<const double> notes;         // rows of mix_values_per_row; a partial row is ignored
    std::span<const std::int64_t> seeds;   // by row; missing seeds are 0
    double from = 0.0;                      // seconds at frame 0
    double length = 0.0;                    // seconds
    double rate = 0.0;                      // frames per second, used as a 32-bit float
    unsigned workers = 1;                   // 1..mix_max_workers
    // Pages of mix_block frames a worker may hold back until the workers before it are
    // past them; 0 chooses a share of the window plus some slack.
    std::size_t budget = 0;
};

// Interleaved frames of an offline render, zero until written, in memory of their own whose
// pages come on first touch (see os/pages.h): a long render neither clears its buffer up
// front nor takes a fault per small page. Move-only.
class MixFrames {
public:
    using value_type = float;
    using iterator = float*;
    using const_iterator = const float*;

    MixFrames() = default;
    // `values` zeros; throws std::bad_alloc when the system refuses the memory.
    explicit MixFrames(std::size_t values);
    MixFrames(MixFrames&& other) noexcept;
    MixFrames& operator=(MixFrames&& other) noexcept;
    ~MixFrames();

    float* data() { return data_; }
    const float* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    float& operator[](std::size_t i) { return data_[i]; }
    float operator[](std::size_t i) const { return data_[i]; }
    float* begin() { return data_; }
    float* end() { return data_ + size_; }
    const float* begin() const { return data_; }
    const float* end() const { return data_ + size_; }
    operator std::span<const float>() const { return {data_, size_}; }

private:
    float* data_ = nullptr;
    std::size_t size_ = 0;
};

// The frame count of the render window: rate x length truncated, 0 when negative or NaN.
std::uint64_t mix_frame_count(double rate, double length);

// Interleaved (left, right) frames of the window; nothing when `stop` was seen, a worker
// failed or memory ran out. `progress` counts the voices finished. The result depends
// only on the request and the instrument, never on thread timing. Blocks the caller.
std::optional<MixFrames> render_mix(const SoundInstrument& instrument,
                                             const MixRequest& request,
                                             std::atomic<std::uint64_t>& progress,
                                             const std::atomic<bool>& stop);

}  // namespace tarsel
