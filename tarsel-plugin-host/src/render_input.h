// What the offline commands read: the notes file of "render" and the job file of "video",
// turned into sorted lists of timed events. A number that is not finite counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "instrument.h"

namespace tarsel::host {

// seconds x rate rounded to the nearest integer (halves away from zero), saturated to the
// signed 64-bit range; not a number gives 0.
std::int64_t seconds_to_frame(double seconds, double rate);

// Truncated toward zero and saturated to the signed 16-bit range; not a number gives 0.
std::int16_t pitch_of(double key);

// The number as a 32-bit float, held within the float range.
float velocity_of(double v);

// One note of the job file: [start s, key-up s, sounding-end s, key, velocity 0..1].
struct RenderNoteRow {
    double start = 0;
    double key_up = 0;
    double sounding_end = 0;
    double key = 0;
    double velocity = 0;
    std::int32_t note_id = 0;  // position in "notes", skipped elements included
};

struct JobFile {
    vst3::Uid cid{};
    double rate = 48000;
    double from = 0;
    double length = 0;  // never negative
    std::optional<std::vector<std::uint8_t>> state;  // decoded, at least one byte
    std::vector<RenderNoteRow> notes;
    std::vector<std::pair<double, double>> pedals;  // [down s, up s]
};

// The note on and note off events of a notes file at `rate`, sorted; no events when the
// text is not UTF-8, not an array of arrays of numbers, or has trailing text.
std::vector<TimedEvent> notes_file_events(std::string_view text, double rate);

// Nothing when the text is not UTF-8 or not JSON; a value that is not an object gives
// every default.
std::optional<JobFile> read_job_file(std::string_view text);

// The events of a job: note offs at key-up and the pedal rows when the instrument maps the
// sustain pedal, else note offs at the sounding end and no pedals. Sorted.
std::vector<TimedEvent> job_events(const JobFile& job, bool instrument_has_pedal);

// Stable sort by frame; at equal frames note offs and pedal releases come before note ons
// and pedal presses.
void sort_events(std::vector<TimedEvent>& events);

// A rate that is not finite or not above 0 becomes 48000.
double usable_rate(double rate);

}  // namespace tarsel::host
