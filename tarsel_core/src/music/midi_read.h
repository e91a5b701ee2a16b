// Reading Standard MIDI Files into performed notes, pedal presses and a timeline.
// Pure function of the bytes; lenient: only two error codes, everything else is read as
// far as it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/rows.h"

namespace tarsel {

struct TrackSummary {
    std::string name;  // first track-name event of the chunk, empty when none
    int notes = 0;
    int lo = 127;      // lowest key as read, before the 21..108 clamp
    int hi = 0;
};

struct MidiBeat {
    double time = 0.0;
    bool downbeat = false;
};

struct MidiMark {
    double time = 0.0;
    std::string text;
};

struct LyricLine {
    double start = 0.0;
    double end = 0.0;
    std::string text;
};

struct MidiKeyChange {
    double time = 0.0;
    int fifths = 0;  // -7..7, sharps positive
    bool minor = false;
};

struct MidiFileData {
    std::vector<NoteRow> notes;
    std::vector<TrackSummary> tracks;
    std::vector<PedalRow> pedals;
    std::vector<float> bars;          // bar start times, seconds
    std::vector<MidiBeat> beats;
    std::vector<MidiMark> marks;
    std::vector<LyricLine> lyrics;
    std::vector<MidiKeyChange> keys;
    std::vector<double> quarters;     // seconds of tick k x division, k = 0, 1, ...
    std::vector<TimeChangeRow> times;
    double bpm = 0.0;                 // 0 for SMPTE-timed files
};

inline constexpr const char* kErrNotMidi = "ERR_NOT_MIDI";
inline constexpr const char* kErrNoNotes = "ERR_NO_NOTES";

// The file data, or the error code kErrNotMidi / kErrNoNotes. Never throws for any input
// (allocation failure aside).
using MidiReadResult = std::variant<MidiFileData, std::string>;
MidiReadResult read_midi_file(std::span<const std::uint8_t> bytes);

// Reads into a MidiFileData that the calling thread keeps from call to call, with the read's
// working lists, and hands it to `use` when the read succeeds; for callers that convert the
// result and drop it (midi_file_parse), which then pay the kernel's first touch of fresh
// pages once. `use` must not read another file on the same thread. Afterwards the kept
// storage is emptied and bounded: at most kKeptReadBytes stay with the thread. Null on
// success, else kErrNotMidi or kErrNoNotes.
const char* read_midi_file_kept(std::span<const std::uint8_t> bytes,
                                const std::function<void(const MidiFileData&)>& use);

// Bound on the list storage one thread keeps between reads, in bytes.
inline constexpr std::size_t kKeptReadBytes = std::size_t{32} << 20;

// The list storage the calling thread keeps between reads, in bytes (for tests of the bound).
std::size_t kept_read_bytes();

}  // namespace tarsel
