// The in-memory form of a notated piece: built by the MusicXML reader or from played
// notes, read by the dictionary conversion and the MIDI writer. Positions and lengths
// are quarter notes ("q") from the start of the repeat-unrolled score.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarsel {

// Bits of ScoreNote::flags.
enum NoteFlags : std::int64_t {
    kNoteChord = 0x1,         // sounds together with the previous note of its voice
    kNoteGrace = 0x2,
    kNoteTieStart = 0x4,
    kNoteTieStop = 0x8,
    kNoteMeasureRest = 0x10,  // whole-measure rest
    kNoteStemUp = 0x20,
    kNoteStemDown = 0x40,
    kNoteGraceSlash = 0x80,   // always together with kNoteGrace
    kNoteSlurStart = 0x100,
    kNoteSlurStop = 0x200,
    kNoteTrill = 0x400,
    kNoteAccent = 0x800,
    kNoteStaccato = 0x1000,
    kNoteFermata = 0x2000,
};

enum class MarkKind : std::int64_t {
    dynamics = 0,
    crescendo = 1,
    diminuendo = 2,
    words = 3,
    tempo = 4,
    pedal_down = 5,
    pedal_up = 6,
    pedal_change = 7,
    // Only while the MusicXML reader pairs hairpins; a finished Score holds none.
    wedge_stop = 8,
};

struct ScoreClef {
    std::string sign;             // as MusicXML spells it: G, F, C, percussion ...
    std::int64_t staff = 0;       // 0-based over the whole score
    double position = 0.0;        // q from the start of its measure
    std::int64_t line = 0;
    std::int64_t octave_change = 0;
};

struct ScoreMeasure {
    std::string number;
    std::vector<ScoreClef> clefs;
    double q = 0.0;               // start: sum of the lengths of all earlier measures
    double len = 0.0;
    std::int64_t beats = 4;
    std::int64_t beat_type = 4;
    std::int64_t fifths = 0;
    std::int64_t written = 0;     // index of the written measure this played one performs
    bool minor = false;
    bool time_shown = false;
    bool key_shown = false;
};

struct ScoreNote {
    std::int64_t tuplet_actual = 0;  // 0 outside tuplets
    std::int64_t tuplet_normal = 0;
    double start = 0.0;
    double duration = 0.0;           // 0.0 for grace notes
    std::int64_t staff = 0;
    std::int64_t voice = 0;
    std::int64_t key = -1;           // sounding MIDI key 0..127; -1 for a rest
    std::int64_t step = 0;           // 0 C .. 6 B
    std::int64_t octave = 0;         // middle C is C4
    std::int64_t alter = 0;          // semitones, -2..2
    std::int64_t accidental = 0;     // 0 none, 1 sharp, 2 flat, 3 natural, 4 double sharp, 5 double flat
    std::int64_t type = 2;           // undotted value lasts 4 / 2^type q; -1 breve and longer
    std::int64_t dots = 0;
    std::int64_t flags = 0;          // NoteFlags bits
    std::int64_t beam1 = 0;          // 0 none, 1 begin, 2 continue, 3 end, 4 forward, 5 backward hook
    std::int64_t beam2 = 0;
    std::int64_t beam3 = 0;
    std::int64_t measure = 0;        // index into Score::measures
};

struct ScoreMark {
    std::string text;             // empty for hairpins, pedal marks and metronome marks
    double time = 0.0;
    double end = 0.0;             // hairpin end; 0.0 for other kinds
    std::int64_t staff = 0;
    MarkKind kind = MarkKind::words;
    double value = 0.0;           // tempo: metronome number in `unit` beats per minute
    double unit = 0.0;            // tempo: beat unit in q
    bool above = false;
};

struct Score {
    std::string title;
    std::vector<ScoreMeasure> measures;  // playing order, repeats unrolled
    std::vector<ScoreNote> notes;
    // The four event lists are in time order; only the MIDI writer reads them.
    std::vector<std::pair<double, double>> tempos;          // (q, quarter notes per minute)
    std::vector<std::pair<double, std::int64_t>> dynamics;  // (q, MIDI velocity)
    std::vector<std::pair<double, std::int64_t>> wedges;    // (q, +1 cresc, -1 dim, 0 stop)
    std::vector<std::pair<double, std::int64_t>> pedals;    // (q, 0 up, 1 down, 2 change)
    std::vector<ScoreMark> marks;
    std::int64_t staves = 0;
};

}  // namespace tarsel
