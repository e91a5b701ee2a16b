// Loading an instrument file for a SoundSet: the reader chosen by extension, removal and
// clamping of regions that cannot play, attack points, and the per-key region lists.
// Runs on the caller's thread and takes no lock; the caller swaps the result in.
#pragma once

#include "engine/value.h"
#include "sound/instrument.h"

#include <memory>
#include <optional>
#include <string>

namespace tarsel {

struct InstrumentLoad {
    std::shared_ptr<const SoundInstrument> instrument;  // null on failure
    // Set once the file was read, even when the load then fails with "empty": the new
    // preset list (empty for SFZ) that replaces the SoundSet's.
    std::optional<PackedStrings> presets;
    std::string error;  // "", "open", "sf2", "preset", "sfz", "empty" or "<kind>:<path>"
};

// A path whose extension is "sf2" (any case) is read as SoundFont 2 with preset index
// max(preset, 0); any other path as SFZ.
InstrumentLoad load_instrument(const std::string& path, std::int64_t preset);

// Removes unplayable regions, clamps the rest to their samples, finds their onsets and
// builds the key lists. False when no region is left.
bool finish_instrument(SoundInstrument& instrument);

// [samples, regions]; empty without an instrument.
PackedInt64 instrument_size(const SoundInstrument* instrument);

}  // namespace tarsel
