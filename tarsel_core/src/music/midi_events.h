// Internal to the MIDI file reader: the lists gathered from the bytes, and the tempo map
// that turns their ticks into seconds.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "music/midi_read.h"

namespace tarsel::midi {

struct TempoEvent { std::uint64_t tick; std::uint32_t micros_per_quarter; };
struct TimeSigEvent { std::uint64_t tick; std::int64_t numerator; std::int64_t denominator; };
struct KeySigEvent { std::uint64_t tick; int fifths; bool minor; };
struct PedalEvent { std::uint64_t tick; bool down; };
struct TextEvent { std::uint64_t tick; std::string text; };
struct NoteRecord {
    int key;  // key byte as read, 0..255
    std::uint64_t start_tick;
    std::uint64_t end_tick;
    int velocity;
    int track_index;
};

struct MidiEvents {
    bool smpte = false;
    double ticks_per_second = 0.0;   // SMPTE files
    std::uint32_t division = 1;      // ticks per quarter (at least 1); raw word for SMPTE
    std::uint64_t end_tick = 0;      // largest end tick of all MTrk chunks
    std::vector<TempoEvent> tempos;  // starts with (0, 500000)
    std::vector<TimeSigEvent> time_sigs;
    std::vector<KeySigEvent> key_sigs;
    std::vector<PedalEvent> pedals;
    std::vector<TextEvent> markers;
    std::vector<TextEvent> lyrics;
    std::map<int, std::string> track_names;
    std::vector<NoteRecord> notes;
};

// False when the bytes are not a MIDI file (shorter than 14 bytes or no "MThd"). `out`
// starts empty (see clear_events).
bool scan_midi_events(std::span<const std::uint8_t> bytes, MidiEvents& out);

// Empties the lists of `events`, keeping their storage, and resets the header fields.
void clear_events(MidiEvents& events);

struct TempoSegment {
    std::int64_t tick;
    double seconds;
    double seconds_per_tick;
};

// Seconds of any tick, by bisection of segments ordered by tick, the first at tick 0.
class TempoMap {
public:
    // Takes the tempo events as gathered (initial default first); sorts them.
    explicit TempoMap(const MidiEvents& events);
    double seconds(std::uint64_t tick) const;
    // The same, starting from the segment `hint` found last: ticks read in rising order
    // then cost no bisection.
    double seconds(std::uint64_t tick, std::size_t& hint) const;
    // 60,000,000 / first tempo for metrical files, 0 for SMPTE.
    double bpm() const { return bpm_; }

private:
    std::vector<TempoSegment> segments_;
    double bpm_ = 0.0;
};

// Bars, beats, markers, lyric lines, key changes, quarter times and time signatures.
void build_timeline(const MidiEvents& events, const TempoMap& map, MidiFileData& out);

}  // namespace tarsel::midi
