/*
 * Holds the installed MIDI layer in an atomic pointer with a system fallback, and classifies
 * status bytes to filter and trim incoming messages.
 */
#include "os/midi.h"

#include <atomic>

namespace tarsel {

namespace {
std::atomic<MidiDevices*> installed{nullptr};
}  // namespace

MidiDevices& midi_devices() {
    MidiDevices* devices = installed.load(std::memory_order_acquire);
    return devices ? *devices : system_midi_devices();
}

void use_midi_devices(MidiDevices* devices) { installed.store(devices, std::memory_order_release); }

std::size_t midi_message_length(std::uint8_t status) {
    if (status < 0x80) return 0;
    // For example 0x90 gives 3, 0xC5 gives 2 and 0xF6 gives 1.
    if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2) return 3;
    if (status < 0xE0 || status == 0xF3) return 2;
    return 1;
}

bool midi_message_ignored(std::uint8_t status) {
    return status == 0xF0 || status == 0xF1 || status == 0xF8 || status == 0xFE;
}

void deliver_midi_message(const std::uint8_t* bytes, std::size_t size,
                          const MidiMessageCallback& on_message) {
    if (size == 0 || bytes[0] < 0x80 || midi_message_ignored(bytes[0])) return;
    std::size_t length = midi_message_length(bytes[0]);
    // A message longer than its standard length is cut; a shorter one passes whole.
    on_message(bytes, size < length ? size : length);
}

}  // namespace tarsel
