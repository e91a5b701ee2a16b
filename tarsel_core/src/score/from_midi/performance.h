// First stage of notes_to_score: validates played notes, quantises them to the
// 1/192 q grid, snaps ends when the performance is loose, and finds trills, grace
// notes and staccato runs. Pure functions; positions in quarter notes (q).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsel {

// One played note in beats (quarter notes). hand 0 is the upper staff, 1 the lower.
// After clean-up: start >= 0, end >= start + 1/192, key 0..127, hand 0 or 1.
struct PerformedNote {
    double start = 0.0;
    double end = 0.0;
    std::int64_t key = 0;
    std::int64_t hand = 0;
};

struct TrillEntry {
    double start = 0.0;
    std::int64_t key = 0;  // the lower of the two trilled keys
    std::int64_t hand = 0;
};

struct GraceEntry {
    double start = 0.0;     // the grace note's own start
    std::int64_t key = 0;   // the grace note's key
    std::int64_t hand = 0;
    std::int64_t main_key = 0;
};

struct StaccatoEntry {
    double start = 0.0;
    std::int64_t key = 0;
    std::int64_t hand = 0;
};

struct CleanPerformance {
    std::vector<PerformedNote> notes;  // sorted stably by (start, key)
    std::vector<TrillEntry> trills;
    std::vector<GraceEntry> graces;
    std::vector<StaccatoEntry> staccatos;
    double end = 0.0;                  // largest note end, at least 0
};

// Moves an end up to the first multiple of the coarsest snapping grid (4 q down to
// 1/64 q) that lies within min(max(10 % of the length, 1/48), 0.5) + 1e-6 of it.
// Never moves an end earlier; returns it unchanged when no grid is near.
double snap_note_end(double start, double end);

// Over positions [from, indices.size()) of `indices` (note indices sorted by start),
// the next position whose note starts within 1e-6 of `onset`, or indices.size().
// Stops early once notes start past the onset.
std::size_t find_note_at(const std::vector<PerformedNote>& notes,
                         const std::vector<std::size_t>& indices, std::size_t from,
                         double onset);

// Runs the whole clean-up; never fails. Invalid notes are dropped silently.
CleanPerformance clean_performance(const std::vector<PerformedNote>& input);

}  // namespace tarsel
