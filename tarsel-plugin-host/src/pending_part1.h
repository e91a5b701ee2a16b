// Stand-ins for the instrument side of the program until it lands; removed at the merge.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::host {

using ClassId = std::array<std::uint8_t, 16>;

struct TimedEvent {
    // The kinds are stored as one byte with fixed values 0, 1 and 2.
    enum Kind : std::uint8_t { NoteOn = 0, NoteOff = 1, Pedal = 2 };
    std::int64_t frame = 0;
    Kind kind = NoteOn;
    std::int16_t pitch = 0;
    float velocity = 0;
    // note_id defaults to 0 here.
    std::int32_t note_id = 0;
    bool down = false;
};

struct InstrumentClass {
    std::string name, vendor, sub;
    // The braces zero-fill cid until it is set.
    ClassId cid{};
};

// Carries no data; unload_bundle takes the pointer by value and so takes ownership of it.
struct Bundle {};
std::unique_ptr<Bundle> load_bundle(const std::string& path, std::string* error);
std::vector<InstrumentClass> list_classes(Bundle& bundle);
void unload_bundle(std::unique_ptr<Bundle> bundle);
std::string class_id_to_hex(const ClassId& cid);
ClassId parse_class_id(std::string_view text);

struct Instrument {
    // instrument_name returns this by reference, so the reference is valid only while the
    // Instrument lives.
    std::string name;
};
// `error` is an out pointer that the definition writes through, so it must not be null.
std::unique_ptr<Instrument> open_instrument(const std::string& path, const ClassId& cid, double rate, std::uint64_t block, bool offline, std::string* error);
// Takes ownership by value, so the Instrument is destroyed together with the parameter.
void drop_instrument(std::unique_ptr<Instrument> instrument);
void apply_restart_requests(Instrument& instrument);
void process_block(Instrument& instrument, float* out, std::uint64_t frames, const std::vector<TimedEvent>& events);
std::vector<std::uint8_t> save_state(Instrument& instrument);
void restore_instrument_state(Instrument& instrument, const std::vector<std::uint8_t>& blob);
bool has_pedal(const Instrument& instrument);
std::uint64_t instrument_block(const Instrument& instrument);
const std::string& instrument_name(const Instrument& instrument);

}  // namespace tarsel::host
