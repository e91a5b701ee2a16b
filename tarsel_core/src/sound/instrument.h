// The loaded instrument: samples, playable regions and the per-key region lists. Built
// once by a reader and the loading step, then shared read-only by live playback and
// offline renders (any thread may read it).
#pragma once

#include "os/files.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarsel {

using FileBytes = std::shared_ptr<const os::FileMap>;

// Signed 16-bit little-endian samples read in place from a mapped file.
struct MappedSamples {
    FileBytes file;
    std::uint64_t offset = 0;  // byte offset of sample 0 inside the map
};

struct SoundSample {
    std::variant<MappedSamples, std::vector<std::int16_t>> data;
    std::uint64_t channels = 1;  // 1 or 2; two are interleaved left, right
    std::uint64_t frames = 0;
    float rate = 44100.0f;  // Hz

    // Sample j of the interleaved data; 0 past the data or past the end of the map.
    std::int16_t value(std::uint64_t j) const;
};

enum LoopMode : std::uint8_t { loop_none = 0, loop_continuous = 1, loop_sustain = 2 };

// Frame positions are sample frames; end and loop_end are exclusive.
struct SoundRegion {
    std::uint64_t sample = 0;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    std::uint64_t loop_start = 0;
    std::uint64_t loop_end = 0;
    std::uint64_t onset = 0;  // frames from offset to the attack; set by the loading step
    std::int32_t lokey = 0;
    std::int32_t hikey = 127;
    std::int32_t lovel = 1;  // 1..127 scale
    std::int32_t hivel = 127;
    float lorand = 0.0f;
    float hirand = 1.0f;  // exclusive unless 1 or more
    float pitch_keycenter = 60.0f;
    float pitch_keytrack = 1.0f;  // semitones per key
    float tune = 0.0f;            // semitones
    float volume = 1.0f;          // linear gain
    float amp_veltrack = 1.0f;    // 0..1
    float pan = 0.0f;             // -1 left .. +1 right
    float ampeg_delay = 0.0f;     // seconds
    float ampeg_attack = 0.0f;
    float ampeg_hold = 0.0f;
    float ampeg_decay = 0.0f;  // seconds to fall by 90 dB
    float ampeg_sustain = 1.0f;  // linear 0..1
    float ampeg_release = 0.001f;  // seconds to fall by 90 dB
    float rt_decay = 0.0f;  // dB per second held, for release-trigger regions
    std::uint8_t loop_mode = loop_none;
    std::uint8_t trigger = 0;  // 0 note-on, else note-off
};

struct SoundInstrument {
    std::vector<SoundSample> samples;
    std::vector<SoundRegion> regions;
    std::array<std::vector<std::uint32_t>, 128> attack_lists;   // trigger 0, by key
    std::array<std::vector<std::uint32_t>, 128> release_lists;  // trigger not 0, by key
};

// One stereo frame in [-1, 1); (0, 0) past the last frame. A mono sample gives (v, v).
std::pair<float, float> sample_frame(const SoundSample& sample, std::uint64_t frame);

// A real count of frames as an unsigned count: truncated; negative or NaN give 0, too large
// gives the largest count.
std::uint64_t truncated_frames(double v);

// A read-only map of the whole file, or null with `error` set to "open".
FileBytes map_file(const std::string& path, std::string& error);

}  // namespace tarsel
