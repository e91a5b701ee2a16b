// A compact text form of a Score's notes, so that tests read like music:
//   C4:4      quarter C4            r:2.     dotted half rest     R  whole-measure rest
//   C#4:8~    tied into the next    ~C#4:8   tied from the last   E4:8t triplet eighth
//   C4+E4:4   a chord               gD4      a slashed grace note
//   suffixes  [tr] trill  [st] staccato  {1}/{2}... printed accidental (sharp/flat/...)
// Voices are separated by " | " in voice order.
#pragma once

#include <cstdint>
#include <string>

#include "score/model.h"

namespace tarsel::test {

inline std::string pitch_name(const ScoreNote& n) {
    static const char* letters = "CDEFGAB";
    std::string s(1, letters[n.step]);
    for (std::int64_t a = 0; a < n.alter; ++a) s += '#';
    for (std::int64_t a = 0; a > n.alter; --a) s += 'b';
    return s + std::to_string(n.octave);
}

inline std::string value_name(const ScoreNote& n) {
    std::string s = n.type < 0 ? "B" : std::to_string(std::int64_t{1} << n.type);
    s += std::string(static_cast<std::size_t>(n.dots), '.');
    if (n.tuplet_actual == 3) s += 't';
    return s;
}

// `with_value` false leaves out the value, as for the later keys of a chord.
inline std::string note_text(const ScoreNote& n, bool with_value = true) {
    if (n.flags & kNoteMeasureRest) return "R";
    if (n.key < 0) return "r:" + value_name(n);
    std::string s;
    if (n.flags & kNoteGrace) s += 'g';
    if (n.flags & kNoteTieStop) s += '~';
    s += pitch_name(n);
    if (with_value && !(n.flags & kNoteGrace)) s += ":" + value_name(n);
    if (n.flags & kNoteTieStart) s += '~';
    if (n.flags & kNoteTrill) s += "[tr]";
    if (n.flags & kNoteStaccato) s += "[st]";
    if (n.accidental != 0) s += "{" + std::to_string(n.accidental) + "}";
    return s;
}

// The notes of one staff in one measure, in the Score's order.
inline std::string measure_text(const Score& score, std::int64_t staff, std::int64_t measure) {
    std::string out;
    std::int64_t voice = -1;
    for (const ScoreNote& n : score.notes) {
        if (n.staff != staff || n.measure != measure) continue;
        if (!out.empty()) {
            if (n.voice != voice) out += " | ";
            else if (n.flags & kNoteChord) out += '+';
            else out += ' ';
        }
        voice = n.voice;
        out += note_text(n, !(n.flags & kNoteChord));
    }
    return out;
}

}  // namespace tarsel::test
