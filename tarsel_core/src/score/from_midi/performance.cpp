/*
 * Turns played notes into cleaned notes in four passes run by clean_performance. The passes are
 * validation and grid rounding, with ends snapped when fewer than 70 % of lengths already fit
 * written values; merging of trills into one note; removal of grace notes, whose main notes move
 * back to the grace start; and lengthening of staccato runs to the next onset. Each pass takes
 * notes sorted by (start, key) and hands on a list sorted the same way, because the onset lookups
 * and forward window scans rely on that order. The trill, grace and staccato entries are collected
 * as the passes find them.
 */
#include "score/from_midi/performance.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "score/from_midi/grid.h"

namespace tarsel {

using namespace from_midi;

namespace {

// Coarsest first: snap_note_end returns the first grid with a multiple within tolerance, so an end
// near a whole note wins over a finer grid. Start 0, end 3.95: the tolerance is 0.395 + 1e-6, and
// the 4 q grid gives 4, which is 0.05 away, so the end becomes 4.
constexpr double kSnapGrids[] = {4.0,       2.0,        1.0,        0.5,        1.0 / 3.0,
                                 0.25,      1.0 / 6.0,  0.125,      1.0 / 12.0, 0.0625,
                                 1.0 / 24., 1.0 / 32.0, 1.0 / 48.0, 1.0 / 64.0};

constexpr double kTrillMaxLength = 0.3;   // longest note that may take part in a trill
constexpr double kTrillWindow = 0.26;     // longest gap between trill members
// Also the longest gap allowed from a grace note's start to its main note's start.
constexpr double kGraceMaxLength = 0.13;

double length_of(const PerformedNote& n) { return n.end - n.start; }

// Starts compare through total_order_key and ties go by key; used with stable_sort, notes equal in
// both keep their input order.
bool by_start_then_key(const PerformedNote& a, const PerformedNote& b) {
    const auto ka = total_order_key(a.start);
    const auto kb = total_order_key(b.start);
    if (ka != kb) return ka < kb;
    return a.key < b.key;
}

// For each index of a list sorted by start, the first later index whose note starts
// more than 1e-6 after it (notes.size() when none).
std::vector<std::size_t> first_later_onsets(const std::vector<PerformedNote>& notes,
                                            const std::vector<std::size_t>& order) {
    // Entries default to order.size(), meaning no later onset.
    std::vector<std::size_t> next(order.size(), order.size());
    std::size_t k = 0;
    for (std::size_t p = 0; p < order.size(); ++p) {
        // k only moves forward because starts ascend, so the whole pass is linear; the max keeps
        // the answer past p. Starts 0, 0, 0.5 give next = 2, 2, 3.
        k = std::max(k, p + 1);
        const double limit = notes[order[p]].start + kEps;
        while (k < order.size() && !(notes[order[k]].start > limit)) ++k;
        next[p] = k;
    }
    return next;
}

std::vector<std::size_t> all_indices(std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// A start is on the grid when it is a multiple of 1/64 q or of 1/12 q.
bool starts_on_grid(const PerformedNote& n) {
    const double steps = std::round(kGridSteps * n.start);
    return is_multiple_of(steps, 3.0) || is_multiple_of(steps, 16.0);
}

// A distance of 0 fails, so repeated notes of one key never pair as trill or grace neighbours.
bool one_or_two_apart(std::int64_t a, std::int64_t b) {
    const std::int64_t d = a > b ? a - b : b - a;
    return d == 1 || d == 2;
}

std::vector<PerformedNote> validate_and_quantise(const std::vector<PerformedNote>& input) {
    // A rounded length counts as fitting when it or 1.5 times it is a written duration. Snapping
    // turns on when under 70 % fit: with 10 notes, 7 fitting leaves ends as played and 6 fitting
    // snaps them. Empty input never snaps.
    std::size_t fits = 0;
    for (const PerformedNote& n : input) {
        const double grid_length = round_to_grid(n.end) - round_to_grid(n.start);
        if (is_written_duration(grid_length) || is_written_duration(grid_length * 1.5)) ++fits;
    }
    // Off when at least 70 % of the notes already have written lengths.
    const bool snapping = fits * 10 < input.size() * 7;

    std::vector<PerformedNote> notes;
    notes.reserve(input.size());
    for (const PerformedNote& n : input) {
        // Drops notes of zero or negative length and notes starting below -1e-6; a NaN start or
        // end fails these comparisons and is dropped too.
        if (!(n.start < n.end) || !(n.start >= -kEps)) continue;
        PerformedNote q;
        // A start in [-1e-6, 0) becomes 0.
        q.start = round_to_grid(std::max(n.start, 0.0));
        double end = snapping ? snap_note_end(q.start, n.end) : n.end;
        // At least one grid step long, so rounding cannot collapse a short note to zero length.
        q.end = std::max(round_to_grid(end), q.start + 1.0 / kGridSteps);
        q.key = std::clamp<std::int64_t>(n.key, 0, 127);
        // Any hand of 1 or more goes to the lower staff; anything else, negatives included, goes
        // to the upper.
        q.hand = n.hand >= 1 ? 1 : 0;
        notes.push_back(q);
    }
    // Input order is arbitrary, and the later passes need (start, key) order.
    std::stable_sort(notes.begin(), notes.end(), by_start_then_key);
    return notes;
}

// Alternating notes a tone or semitone apart, evenly and quickly played by one hand,
// become one long note on the lower key with a trill entry.
std::vector<PerformedNote> gather_trills(const std::vector<PerformedNote>& notes,
                                         std::vector<TrillEntry>& trills) {
    const std::size_t n = notes.size();
    const std::vector<std::size_t> next = first_later_onsets(notes, all_indices(n));
    std::vector<char> taken(n, 0);
    std::vector<PerformedNote> trill_notes;
    std::vector<std::size_t> chain;

    for (std::size_t i = 0; i < n; ++i) {
        // Only an untaken note of at most 0.3 q can begin a chain.
        if (taken[i] || !(length_of(notes[i]) <= kTrillMaxLength)) continue;
        chain.assign(1, i);
        const std::int64_t hand = notes[i].hand;
        const std::int64_t k0 = notes[i].key;
        std::int64_t k1 = 0;
        double x = 0.0;  // the first gap; later gaps stay within half of it
        bool dropped = false;
        for (;;) {
            const std::size_t last = chain.back();
            const double last_start = notes[last].start;
            bool joined = false;
            // Scans notes starting strictly after the chain's last note. Only the first qualifying
            // note within the 0.26 q window is considered, and the break below ends the scan
            // either way.
            for (std::size_t j = next[last]; j < n; ++j) {
                const PerformedNote& c = notes[j];
                if (taken[j] || c.hand != hand) continue;
                if (c.start > last_start + kTrillWindow) break;
                const bool second = chain.size() == 1;
                // The second note fixes k1 as any key one or two semitones from k0; after that the
                // keys must alternate, k0 at even chain sizes and k1 at odd ones.
                const bool qualifies =
                    second ? one_or_two_apart(c.key, k0)
                           : c.key == (chain.size() % 2 == 0 ? k0 : k1);
                if (!qualifies) continue;
                // g is the gap from the chain's last start. From the third note on, it must lie
                // within half of the first gap x: x = 0.1 allows 0.05 to 0.15.
                const double g = c.start - last_start;
                const bool short_enough = length_of(c) <= kTrillMaxLength;
                if (second) {
                    // A qualifying but too long second note abandons this start altogether; its
                    // notes stay free for later starts.
                    if (!short_enough) {
                        dropped = true;
                    } else {
                        k1 = c.key;
                        x = g;
                        chain.push_back(j);
                        joined = true;
                    }
                } else if (!(std::fabs(g - x) > 0.5 * x) && short_enough) {
                    chain.push_back(j);
                    joined = true;
                }
                break;
            }
            if (!joined) break;
        }
        if (dropped) continue;
        const std::size_t m = chain.size();
        // Needs four notes with a first gap of at most 0.135 q, or eight with at most 0.26 q. Four
        // notes 0.125 apart make a trill; six notes 0.25 apart do not.
        const bool trill = m >= 2 && ((m >= 4 && x <= 0.135) || (m >= 8 && x <= kTrillWindow));
        if (!trill) continue;
        for (std::size_t c : chain) taken[c] = 1;
        const std::int64_t low = std::min(k0, k1);
        // The merged note runs from the first member's start to the last member's end, on the
        // lower key.
        trill_notes.push_back({notes[chain.front()].start, notes[chain.back()].end, low, hand});
        trills.push_back({notes[chain.front()].start, low, hand});
    }

    // Notes not in any trill join the merged notes, and the list is re-sorted.
    std::vector<PerformedNote> out = std::move(trill_notes);
    for (std::size_t i = 0; i < n; ++i) {
        if (!taken[i]) out.push_back(notes[i]);
    }
    std::stable_sort(out.begin(), out.end(), by_start_then_key);
    return out;
}

// A short note on the grid just before a longer neighbouring note off the grid is a
// grace note of it; the main note then starts where the grace note started.
std::vector<PerformedNote> gather_graces(const std::vector<PerformedNote>& notes,
                                         std::vector<GraceEntry>& graces) {
    const std::size_t n = notes.size();
    // For each note, the first note of its hand that starts more than 1e-6 later.
    std::vector<std::size_t> follower(n, n);
    // Per hand, follower is the first note of the same hand starting more than 1e-6 later, or n
    // when there is none.
    for (std::int64_t hand = 0; hand <= 1; ++hand) {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < n; ++i) {
            if (notes[i].hand == hand) order.push_back(i);
        }
        const std::vector<std::size_t> next = first_later_onsets(notes, order);
        for (std::size_t p = 0; p < order.size(); ++p) {
            if (next[p] < order.size()) follower[order[p]] = order[next[p]];
        }
    }

    std::vector<char> grace(n, 0);
    std::vector<PerformedNote> copy = notes;
    // Reads the original notes and changes only copy, so a moved main note does not affect the
    // tests for later notes.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const PerformedNote& a = notes[i];
        if (!(length_of(a) <= kGraceMaxLength) || follower[i] == n) continue;
        const PerformedNote& b = notes[follower[i]];
        // The main note must start no more than 0.03 q after the grace ends and within 0.13 q of
        // its start. It must be one or two semitones away and at least three times as long, and
        // the grace must be on the grid while the main note is not. A grace from 1.0 to 1.1 at key
        // 60 with a main note from 1.07 to 2.0 at key 62 qualifies when 1.07 rounds off the grid.
        if (b.start <= a.end + 0.03 && b.start - a.start <= kGraceMaxLength &&
            one_or_two_apart(a.key, b.key) && length_of(b) >= 3.0 * length_of(a) &&
            starts_on_grid(a) && !starts_on_grid(b)) {
            grace[i] = 1;
            // The main note takes the grace's start; if two graces share a follower, the later
            // index writes last.
            copy[follower[i]].start = a.start;
            graces.push_back({a.start, a.key, a.hand, b.key});
        }
    }

    std::vector<PerformedNote> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!grace[i]) out.push_back(copy[i]);
    }
    // Moved main notes now start earlier, so the list is re-sorted.
    std::stable_sort(out.begin(), out.end(), by_start_then_key);
    return out;
}

// Three or more evenly spaced onsets whose notes are held for 30 % to 62 % of the gap
// are played staccato: the notes are written to the next onset and marked.
void mark_staccato_runs(std::vector<PerformedNote>& notes, std::vector<StaccatoEntry>& staccatos) {
    for (std::int64_t hand = 0; hand <= 1; ++hand) {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < notes.size(); ++i) {
            // order inherits the ascending start order of notes.
            if (notes[i].hand == hand) order.push_back(i);
        }
        std::vector<double> onsets;
        std::vector<std::size_t> onset_pos;  // position in `order` where the onset's notes begin
        for (std::size_t p = 0; p < order.size(); ++p) {
            const double s = notes[order[p]].start;
            // Notes starting within 1e-6 of the previous onset share it, so a chord is one onset.
            if (onsets.empty() || !(std::fabs(s - onsets.back()) < kEps)) {
                onsets.push_back(s);
                onset_pos.push_back(p);
            }
        }

        // Decided on the notes as played, before any end below is moved.
        std::vector<char> candidate(onsets.size(), 0);
        // Together with held_until, which is the latest end among the notes that start before the
        // current onset.
        std::size_t before = 0;  // notes of `order` that start before the onset
        double held_until = -INFINITY;
        // The last onset is never a candidate, because it has no next onset to extend its notes
        // to.
        for (std::size_t s = 0; s + 1 < onsets.size(); ++s) {
            const double onset = onsets[s];
            while (before < order.size() && notes[order[before]].start < onset - kEps) {
                held_until = std::max(held_until, notes[order[before]].end);
                ++before;
            }
            const double t = onsets[s + 1] - onset;
            // The gap to the next onset must be about 0.25 q to 1 q, and no earlier note of the
            // hand may still sound past this onset.
            if (!(t >= 0.249999 && t <= 1.000001) || held_until > onset + kEps) continue;
            bool ok = true;
            for (std::size_t p = find_note_at(notes, order, onset_pos[s], onset); p < order.size();
                 p = find_note_at(notes, order, p + 1, onset)) {
                const double ratio = length_of(notes[order[p]]) / t;
                // Each note at the onset must last 30 % to 62 % of the gap: a gap of 0.5 allows
                // lengths from 0.15 to 0.31.
                if (!(ratio >= 0.3 && ratio <= 0.62)) {
                    ok = false;
                    break;
                }
            }
            candidate[s] = ok;
        }

        for (std::size_t s = 0; s < onsets.size();) {
            std::size_t e = s;
            while (e < onsets.size() && candidate[e]) ++e;
            // Only runs of at least three consecutive candidate onsets are marked.
            if (e - s >= 3) {
                for (std::size_t r = s; r < e; ++r) {
                    for (std::size_t p = find_note_at(notes, order, onset_pos[r], onsets[r]);
                         p < order.size(); p = find_note_at(notes, order, p + 1, onsets[r])) {
                        PerformedNote& note = notes[order[p]];
                        // Only ends move, and only to later times; starts stay, so the (start,
                        // key) order is kept.
                        note.end = onsets[r + 1];
                        staccatos.push_back({note.start, note.key, hand});
                    }
                }
            }
            // Skips past the run, or by one at a non-candidate onset.
            s = e == s ? s + 1 : e;
        }
    }
}

}  // namespace

double snap_note_end(double start, double end) {
    // The tolerance is 10 % of the length, at least 1/48 q and at most 0.5 q, plus 1e-6.
    const double tol = std::min(std::max(0.1 * (end - start), 1.0 / 48.0), 0.5) + kEps;
    for (double g : kSnapGrids) {
        // Subtracting 1e-6 before ceil keeps an end already on a multiple, or a hair past it, from
        // jumping to the next multiple.
        const double c = std::ceil(end / g - kEps) * g;
        // When c lies up to 1e-6 below the end, the end is kept, so ends never move earlier.
        if (c - end <= tol) return std::max(c, end);
    }
    return end;
}

std::size_t find_note_at(const std::vector<PerformedNote>& notes,
                         const std::vector<std::size_t>& indices, std::size_t from,
                         double onset) {
    // A linear scan from `from`; the break relies on indices being sorted by start.
    for (std::size_t p = from; p < indices.size(); ++p) {
        const double s = notes[indices[p]].start;
        if (std::fabs(s - onset) <= kEps) return p;
        if (s > onset + kEps) break;
    }
    return indices.size();
}

CleanPerformance clean_performance(const std::vector<PerformedNote>& input) {
    CleanPerformance out;
    std::vector<PerformedNote> notes = validate_and_quantise(input);
    // Trills are merged before graces are sought, so notes inside a trill cannot become grace
    // notes; staccato runs are judged last, on the merged and moved notes.
    notes = gather_trills(notes, out.trills);
    notes = gather_graces(notes, out.graces);
    mark_staccato_runs(notes, out.staccatos);
    // out.end starts at 0, so it stays 0 when no note survives.
    for (const PerformedNote& n : notes) {
        if (n.end > out.end) out.end = n.end;
    }
    out.notes = std::move(notes);
    return out;
}

}  // namespace tarsel
