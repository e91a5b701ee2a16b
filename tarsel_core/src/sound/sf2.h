// SoundFont 2 reader: one preset of an "sfbk" file as one in-place sample (the whole
// 16-bit sample chunk) and one region per playable instrument zone, plus the names of
// all presets in (bank, preset number) order.
#pragma once

#include "sound/instrument.h"

#include <string>
#include <vector>

namespace tarsel {

struct Sf2Load {
    std::vector<SoundSample> samples;
    std::vector<SoundRegion> regions;
    std::vector<std::string> preset_names;
    std::string error;  // "sf2" or "preset"; empty on success
};

// `preset` counts the presets in sorted order. Every read is bounded by the map and by
// its chunk, whatever the file claims.
Sf2Load read_sf2(const FileBytes& file, std::uint64_t preset);

}  // namespace tarsel
