// What the MusicXML reader collects per part while streaming, and the step that turns it
// into a Score: merging parts, measure lengths, repeats and endings, hairpins, sorting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "score/model.h"
#include "score/musicxml.h"

namespace tarsel {

// One `measure` of one part before repeats are unrolled. Times are quarters from the
// start of the measure; staves are part-local.
struct WrittenMeasure {
    std::string number;
    std::vector<ScoreClef> clefs;
    std::vector<ScoreNote> notes;
    std::vector<std::pair<double, double>> tempos;
    std::vector<std::pair<double, std::int64_t>> dynamics;
    std::vector<std::pair<double, std::int64_t>> wedges;
    std::vector<std::pair<double, std::int64_t>> pedals;
    std::vector<ScoreMark> marks;
    std::vector<std::int64_t> endings;  // numbers of an ending that starts here
    double extent = 0.0;                // furthest point reached by the content
    std::int64_t beats = 4;
    std::int64_t beat_type = 4;
    std::int64_t fifths = 0;
    std::int64_t repeat_times = 0;      // a backward repeat here plays the section this often
    bool minor = false;
    bool time_shown = false;
    bool key_shown = false;
    bool repeat_forward = false;
    bool ending_stop = false;
};

struct ScorePart {
    std::vector<WrittenMeasure> measures;
    std::int64_t staves = 1;
};

// Longest play order; longer repeat structures (and endless ones) are cut here.
inline constexpr std::size_t kMaxPlayedMeasures = 20000;


// The play order of merged measures over repeats and endings.
std::vector<std::size_t> play_order(const std::vector<WrittenMeasure>& measures);

// Builds the Score from the parts (at least one); consumes the parts' content. Unrolled
// notes, marks and each event list stop growing at `max_entries`. Cannot fail.
Score finish_score(std::vector<ScorePart>& parts, std::string title,
                   std::size_t max_entries = kMaxUnrolledEntries);

}  // namespace tarsel
