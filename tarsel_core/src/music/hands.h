// Splitting performed notes between the hands: a least-cost search over chord groups with
// a model of each hand's place, span and held keys. Body of the engine class Hands.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/value.h"

namespace tarsel {

struct HandNote {
    double start = 0.0;  // seconds
    double end = 0.0;    // seconds
    double key = 0.0;    // MIDI key number, fractions kept
};

// One code per note in input order: 0 right hand (upper part), 1 left hand (lower part).
// Notes are expected in order of start; unsorted, NaN and infinite values still give one
// code per note. Work is bounded by the product of neighbouring chord-group sizes plus the
// held keys that can still matter, never by how many notes a hand holds.
std::vector<std::int32_t> split_hands(std::span<const HandNote> notes);

// Elements 0..2 of each row (an Array; anything else reads as empty) as start, end, key:
// floats as they are, integers converted, anything else 0.0.
std::vector<HandNote> read_note_rows(const ValueArray& rows);

// Hands.split
PackedInt32 hands_split(const ValueArray& rows);

}  // namespace tarsel
