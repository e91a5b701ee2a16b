// MIDI variable-length quantities: the one encoder used by every MIDI file writer.
#pragma once

#include <cstdint>
#include <vector>

namespace tarsel {

// Appends `value` as 7-bit groups, most significant first, bit 7 set on all but the last
// byte. No length limit: a 64-bit value takes up to 10 bytes, so callers that must stay
// within the 4-byte limit of the file format clamp before calling.
void write_vlq(std::vector<std::uint8_t>& out, std::uint64_t value);

}  // namespace tarsel
