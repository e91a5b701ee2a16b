// The voice engine: chooses the regions of a key press, starts voices with their pitch
// step, gains and envelope, and renders them with 4-point interpolation, loops and a
// six-stage envelope. The one code path for live playback and offline renders; it takes
// no lock and its callers own the voices. Frames are output frames at the caller's rate.
#pragma once

#include "sound/instrument.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tarsel {

inline constexpr std::size_t voice_limit = 160;
// Seed mixed into a note's seed for its release-trigger regions.
inline constexpr std::int64_t release_seed_mix = 0x5eed;

enum EnvelopeStage : std::uint8_t {
    stage_delay = 0,
    stage_attack = 1,
    stage_hold = 2,
    stage_decay = 3,
    stage_sustain = 4,
    stage_release = 5,
    stage_done = 6,
};

struct SoundVoice {
    std::optional<std::uint64_t> release;  // frames still to run before the release stage
    std::uint64_t region = 0;
    std::uint64_t note = 0;  // 0 for release-trigger voices and offline voices
    std::uint64_t wait = 0;  // output frames before the voice begins
    double position = 0.0;   // sample frames
    double step = 1.0;       // sample frames per output frame
    float gain_left = 0.0f;
    float gain_right = 0.0f;
    float countdown = 0.0f;  // frames left in delay, attack or hold
    float level = 0.0f;      // 0..1
    float multiplier = 1.0f; // per-frame factor in decay and release
    float rate = 0.0f;       // output rate, Hz
    std::uint8_t stage = stage_delay;
};

// The note-off record of a live note.
struct HeldNote {
    std::int64_t seed = 0;
    std::uint64_t start = 0;  // frame on the playback clock at which the note was to start
    std::int32_t key = 0;
    std::int32_t velocity = 1;  // 1..127
};

// The seeded random value in [0, 1) that picks among alternative samples.
float random_of_seed(std::int64_t seed);

// The regions of `list` that sound for this velocity and seed, in list order.
std::vector<std::uint32_t> pick_regions(const SoundInstrument& instrument,
                                        const std::vector<std::uint32_t>& list,
                                        std::int64_t seed, std::int32_t velocity);

// A voice whose attack point is heard `delay` frames from now when the delay allows it;
// otherwise it is started that far into its sound (pre-roll rendered and thrown away,
// without allocation). `db` is a gain in dB.
SoundVoice start_voice(const SoundInstrument& instrument, std::uint64_t region, std::int32_t key,
                       std::int32_t velocity, std::uint64_t note, std::uint64_t delay, float rate,
                       float db);

void enter_stage(SoundVoice& voice, const SoundRegion& region, std::uint8_t stage);

// Adds the voice's next `frames` frames into `block` (interleaved left, right). False once
// the voice has ended and must be dropped. Allocates nothing; any thread.
bool render_voice(SoundVoice& voice, const SoundInstrument& instrument, float* block,
                  std::uint64_t frames);

// Appends `added` in order, each first making room when 160 voices sound: the quietest
// releasing voice goes (the oldest of equal ones), else the oldest voice. Does not
// allocate while `voices` has capacity for 160.
void add_voices(std::vector<SoundVoice>& voices, const std::vector<SoundVoice>& added);

// Voices for a key press; none for a key outside 0..127.
std::vector<SoundVoice> voices_for_note_on(const SoundInstrument& instrument, std::int32_t key,
                                           std::int32_t velocity, std::int64_t seed,
                                           std::uint64_t note, std::uint64_t delay, float rate);

// Release-trigger voices of a key, `held` seconds after its press. Callers pass the
// note's seed mixed with release_seed_mix and the note-on velocity.
std::vector<SoundVoice> voices_for_note_off(const SoundInstrument& instrument, std::int32_t key,
                                            std::int32_t velocity, std::int64_t seed, float held,
                                            std::uint64_t delay, float rate);

// Number conversions shared by live and offline playback; they saturate, never wrap.

// vel x 127 to the nearest integer (halves away from zero), clamped to 1..127; NaN gives 1.
std::int32_t velocity_of(double vel);
// A 64-bit key to 32 bits, saturating.
std::int32_t key_of(std::int64_t key);
// A row value to a 32-bit key: truncated toward zero, saturating; NaN gives 0.
std::int32_t key_of(double key);
// The nearest whole frame count of a non-negative frame number; negative or NaN give 0.
std::uint64_t frames_of(double frames);
// The nearest signed frame (halves away from zero), saturating; NaN gives 0.
std::int64_t signed_frames_of(double frames);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace tarsel
