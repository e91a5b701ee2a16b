/*
 * Flattens a Score into nested engine values: five fixed top-level keys, one dictionary per
 * measure, one packed numeric block holding every note, and one positional array per mark. The
 * order of fields inside each measure dictionary, clef array, note row and mark array is the
 * layout that scripts read. Reordering any of them changes what scripts see.
 */
#include "score/score_dictionary.h"

namespace tarsel {

ValueDict score_to_dictionary(const Score& score) {
    ValueDict out;
    // Five slots are reserved, one for each top-level key appended below.
    out.entries.reserve(5);
    out.entries.emplace_back("title", Value(score.title));
    out.entries.emplace_back("staves", Value(score.staves));

    ValueArray measures;
    measures.reserve(score.measures.size());
    for (const ScoreMeasure& m : score.measures) {
        ValueDict d;
        d.entries.reserve(10);
        d.entries.emplace_back("n", Value(m.number));
        d.entries.emplace_back("q", Value(m.q));
        d.entries.emplace_back("len", Value(m.len));
        d.entries.emplace_back("beats", Value(m.beats));
        d.entries.emplace_back("beat_type", Value(m.beat_type));
        d.entries.emplace_back("fifths", Value(m.fifths));
        ValueArray clefs;
        clefs.reserve(m.clefs.size());
        for (const ScoreClef& c : m.clefs) {
            // Clefs are positional arrays rather than dictionaries, so a script reads each field
            // by its index.
            clefs.emplace_back(ValueArray{Value(c.staff), Value(c.position), Value(c.sign),
                                          Value(c.line), Value(c.octave_change)});
        }
        d.entries.emplace_back("clefs", Value(std::move(clefs)));
        d.entries.emplace_back("time_shown", Value(m.time_shown));
        d.entries.emplace_back("key_shown", Value(m.key_shown));
        d.entries.emplace_back("written", Value(m.written));
        measures.emplace_back(std::move(d));
    }
    out.entries.emplace_back("measures", Value(std::move(measures)));

    PackedFloat64 rows;
    // Notes are packed row-major into one float64 array, kScoreNoteRowSize values per note, so
    // note r occupies indices 19r through 19r+18. Integer fields are converted to double.
    rows.reserve(score.notes.size() * kScoreNoteRowSize);
    for (const ScoreNote& n : score.notes) {
        // The array has kScoreNoteRowSize slots. The 18 note fields fill the first 18, and the
        // final slot is always written as 0.0.
        const double row[kScoreNoteRowSize] = {
            n.start,
            n.duration,
            static_cast<double>(n.staff),
            static_cast<double>(n.voice),
            static_cast<double>(n.key),
            static_cast<double>(n.step),
            static_cast<double>(n.octave),
            static_cast<double>(n.alter),
            static_cast<double>(n.accidental),
            static_cast<double>(n.type),
            static_cast<double>(n.dots),
            static_cast<double>(n.flags),
            static_cast<double>(n.beam1),
            static_cast<double>(n.beam2),
            static_cast<double>(n.beam3),
            static_cast<double>(n.tuplet_actual),
            static_cast<double>(n.tuplet_normal),
            static_cast<double>(n.measure),
            0.0,
        };
        rows.insert(rows.end(), row, row + kScoreNoteRowSize);
    }
    out.entries.emplace_back("notes", Value(std::move(rows)));

    ValueArray marks;
    marks.reserve(score.marks.size());
    for (const ScoreMark& k : score.marks) {
        // The mark kind is stored as its integer value. The other mark fields keep their own value
        // types.
        marks.emplace_back(ValueArray{Value(k.time), Value(k.end), Value(k.staff),
                                      Value(static_cast<std::int64_t>(k.kind)), Value(k.text),
                                      Value(k.value), Value(k.unit), Value(k.above)});
    }
    out.entries.emplace_back("marks", Value(std::move(marks)));
    return out;
}

}  // namespace tarsel
