// Pure pieces of the WinMM realisation of the MIDI-device layer: how WinMM packs a short
// message into one word and how its fixed-size text fields end. Free of windows.h, so the
// tests check them on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "os/midi.h"

namespace tarsel::winmm {

// The word midiOutShortMsg takes: status in the low byte, then the first and the second
// data byte.
constexpr std::uint32_t short_message(const MidiBytes& bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16;
}

// The three bytes of a short message as MIM_DATA hands it over (the top byte is unused).
constexpr MidiBytes short_message_bytes(std::uintptr_t word) {
    return {std::uint8_t(word), std::uint8_t(word >> 8), std::uint8_t(word >> 16)};
}

// Hands one MIM_DATA word to `on_message` as the input side promises: cut to the standard
// length of its status, nothing for a data byte or an ignored kind.
inline void deliver_short_message(std::uintptr_t word, const MidiMessageCallback& on_message) {
    MidiBytes bytes = short_message_bytes(word);
    deliver_midi_message(bytes.data(), bytes.size(), on_message);
}

// A text field of `capacity` characters: up to its first NUL, or all of it when it has none.
template <class Char>
constexpr std::basic_string_view<Char> up_to_nul(const Char* text, std::size_t capacity) {
    std::size_t length = 0;
    while (length < capacity && text[length] != Char{}) ++length;
    return {text, length};
}

}  // namespace tarsel::winmm
