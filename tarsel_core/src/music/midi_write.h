// Writing a performance (notes and sustain-pedal presses in seconds) as a Standard MIDI
// File: format 1, a conductor track at 120 quarter notes per minute, two part tracks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarsel {

// notes: rows of 5 values [start s, end s, key, velocity, hand]; pedals: rows of 2 values
// [down s, up s]; trailing partial rows are ignored. names[0] and names[1] name the part
// tracks. Never fails: out-of-range and NaN values are clamped, absolute ticks are held
// within the 4-byte delta limit, and pedal presses that do not end after they start are
// left out.
std::vector<std::uint8_t> write_performance_midi(std::span<const double> notes, std::span<const double> pedals,
                                                 std::span<const std::string> names);

}  // namespace tarsel
