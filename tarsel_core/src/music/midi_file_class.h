// Bodies of the engine class MidiFile (no state; both methods static), in plain values.
#pragma once

#include "engine/value.h"

namespace tarsel {

// {"notes", "tracks", "pedals", "bars", "beats", "bpm", "marks", "lyrics", "keys",
// "quarters", "times"} in that order, or {"error": "ERR_NOT_MIDI" | "ERR_NO_NOTES"}.
ValueDict midi_file_parse(const PackedBytes& bytes);

PackedBytes midi_file_write(const PackedFloat64& notes, const PackedFloat64& pedals, const PackedStrings& names);

}  // namespace tarsel
