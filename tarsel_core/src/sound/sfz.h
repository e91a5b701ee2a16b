// SFZ instrument reader: tokens, header levels with their inheritance, the supported
// opcodes, and the regions with their samples. Only the loading thread uses it.
#pragma once

#include "sound/instrument.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

// A header ("<region>", lower-cased, empty value) or an opcode (lower-cased name, value
// trimmed of white space in its own case). Values point into the scanned text.
struct SfzToken {
    std::string key;
    std::string_view value;
    bool header = false;
};

std::vector<SfzToken> tokenize_sfz(std::string_view text);

// A key number from a decimal integer or a note name such as "c4" (60), "c#4"/"db4" (61).
std::optional<std::int32_t> parse_note_name(std::string_view text);

// One region's settings before its sample is known, in the file's units.
struct SfzSettings {
    std::string_view sample;
    std::int32_t lokey = 0, hikey = 127, lovel = 1, hivel = 127;
    float lorand = 0.0f, hirand = 1.0f;
    std::optional<float> pitch_keycenter;
    float pitch_keytrack = 1.0f;  // semitones per key
    float transpose = 0.0f;       // semitones
    float tune = 0.0f;            // cents
    float volume = 0.0f;          // dB
    float amp_veltrack = 1.0f, pan = 0.0f;
    std::uint64_t offset = 0;
    std::optional<std::int64_t> end;
    std::optional<std::uint64_t> loop_start, loop_end;
    std::optional<std::string_view> loop_mode;
    std::uint8_t trigger = 0;
    float ampeg_delay = 0.0f, ampeg_attack = 0.0f, ampeg_hold = 0.0f, ampeg_decay = 0.0f;
    float ampeg_sustain = 1.0f, ampeg_release = 0.001f, rt_decay = 0.0f;
    bool dropped = false;
};

// Applies one opcode (lower-cased name) to the settings; unknown opcodes are ignored.
void apply_sfz_opcode(SfzSettings& s, std::string_view name, std::string_view value);

struct SfzLoad {
    std::vector<SoundSample> samples;
    std::vector<SoundRegion> regions;
    std::string error;  // "sfz", "open" or "<kind>:<sample path>"; empty on success
};

SfzLoad load_sfz(const std::string& path);
// The same from text already read, with samples found below `folder`.
SfzLoad load_sfz_text(std::string_view text, const std::string& folder);

}  // namespace tarsel
