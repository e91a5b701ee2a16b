/*
 * Derives marks for given score measures from played data. It writes dynamics and hairpins from
 * the mean note velocity per measure, pedal down, up and change marks from pedal presses, and
 * tempo marks from a beat map that gives a time for each whole beat. marks_from_performance runs
 * these three in that order into one list and then stable-sorts it by time and kind. mark_accents
 * works apart from it: it sets the accent flag on score notes struck clearly louder than their
 * same-hand neighbours.
 */
#include "score/marks/marks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace tarsel {

namespace {

constexpr double kEps = 1e-6;
// Below this spread of velocities the playing counts as even: no dynamics, no accents.
constexpr std::uint64_t kMinSpread = 6;

// Maps a double to an integer whose order is the numeric order. Negative bit patterns get their 63
// low bits flipped, so -2 < -1 < -0 < +0 < 1, and NaNs fall beyond the infinities on the side of
// their sign bit, which keeps sorting well defined for any time.
std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? (bits ^ INT64_MAX) : bits;
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double x) { return std::round(x); }

template <class T, class Velocity>
bool velocities_spread(const std::vector<T>& items, Velocity velocity) {
    // An empty list never counts as spread.
    if (items.empty()) return false;
    auto [lo, hi] = std::minmax_element(items.begin(), items.end(), [&](const T& a, const T& b) {
        return velocity(a) < velocity(b);
    });
    // Unsigned difference: int64 extremes must not overflow.
    return static_cast<std::uint64_t>(velocity(*hi)) - static_cast<std::uint64_t>(velocity(*lo)) >=
           kMinSpread;
}

// time is the start of the measure's first note, not of the measure; level is the measure's mean
// velocity.
struct MeasureLevel {
    double time = 0.0;
    double level = 0.0;
};

// Measures with no notes yield no level, so positions in the result need not match measure
// indices.
std::vector<MeasureLevel> measure_levels(const std::vector<NoteVelocity>& velocities,
                                         const std::vector<ScoreMeasure>& measures) {
    // Sorted onsets let each measure take its notes by two binary searches; the bounds
    // are the same comparisons as a scan, so the result does not depend on the order.
    std::vector<NoteVelocity> sorted;
    sorted.reserve(velocities.size());
    for (const NoteVelocity& v : velocities) {
        // NaN starts are dropped, since they have no place in the sorted order.
        if (!std::isnan(v.start)) sorted.push_back(v);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const NoteVelocity& a, const NoteVelocity& b) { return a.start < b.start; });
    std::vector<MeasureLevel> levels;
    for (const ScoreMeasure& m : measures) {
        // A measure takes the notes starting in [q - 1e-6, q + len - 1e-6).
        const double from = m.q - kEps;
        const double to = m.q + m.len - kEps;
        auto lo = std::lower_bound(sorted.begin(), sorted.end(), from,
                                   [](const NoteVelocity& v, double x) { return v.start < x; });
        auto hi = std::lower_bound(lo, sorted.end(), to,
                                   [](const NoteVelocity& v, double x) { return v.start < x; });
        if (lo >= hi) continue;
        double sum = 0.0;
        for (auto it = lo; it != hi; ++it) sum += static_cast<double>(it->velocity);
        levels.push_back({lo->start, sum / static_cast<double>(hi - lo)});
    }
    return levels;
}

ScoreMark plain_mark(MarkKind kind, double time, std::int64_t staff) {
    ScoreMark mark;
    mark.kind = kind;
    mark.time = time;
    mark.staff = staff;
    return mark;
}

void add_dynamics(std::vector<ScoreMark>& marks, const std::vector<NoteVelocity>& velocities,
                  const std::vector<ScoreMeasure>& measures) {
    if (!velocities_spread(velocities, [](const NoteVelocity& v) { return v.velocity; })) return;
    const std::vector<MeasureLevel> levels = measure_levels(velocities, measures);
    const std::size_t n = levels.size();

    std::vector<std::pair<std::size_t, std::size_t>> hairpins;
    // A hairpin needs at least three levels. It starts at i in the direction of the first step and
    // extends while each further step moves the same way by more than 1.5.
    for (std::size_t i = 0; i + 2 < n;) {
        const double d = levels[i + 1].level - levels[i].level;
        const double sign = d > 0.0 ? 1.0 : (d < 0.0 ? -1.0 : 0.0);
        std::size_t j = i + 1;
        while (j + 1 < n && (levels[j + 1].level - levels[j].level) * sign > 1.5) ++j;
        // A hairpin is kept when its first step exceeds 1.5, it spans at least two steps and it
        // changes the level by at least 12 in all. Levels 50, 55, 60, 64 give a crescendo from the
        // first to the fourth level's time, a change of 14.
        if (std::fabs(d) > 1.5 && j >= i + 2 && std::fabs(levels[j].level - levels[i].level) >= 12.0) {
            ScoreMark mark = plain_mark(d > 0.0 ? MarkKind::crescendo : MarkKind::diminuendo,
                                        levels[i].time, 0);
            mark.end = levels[j].time;
            marks.push_back(std::move(mark));
            hairpins.emplace_back(i, j);
            // The next hairpin may start where this one ends.
            i = j;
        } else {
            ++i;
        }
    }
    // No measure had notes.
    if (n == 0) return;

    auto dynamics_mark = [&](std::size_t level, double time) {
        ScoreMark mark = plain_mark(MarkKind::dynamics, time, 0);
        mark.text = dynamic_levels[level].text;
        marks.push_back(std::move(mark));
    };
    // The first level always gets a mark.
    std::size_t current = nearest_dynamic(levels[0].level);
    dynamics_mark(current, levels[0].time);
    for (std::size_t e = 1; e < n; ++e) {
        bool inside = false, hairpin_end = false;
        for (const auto& [i, j] : hairpins) {
            // Levels strictly inside a hairpin get no dynamic, but a hairpin's end level may.
            inside = inside || (i < e && e < j);
            hairpin_end = hairpin_end || e == j;
        }
        if (inside) continue;
        const std::size_t s = nearest_dynamic(levels[e].level);
        if (s == current) continue;
        // A change of one index step is written only when the next level lies on the same side of
        // the current one, or at a hairpin end. Larger changes, and any change at the last level,
        // are always written.
        if (e + 1 < n) {
            const std::size_t w = nearest_dynamic(levels[e + 1].level);
            const bool confirmed = (s > current && w > current) || (s < current && w < current);
            const std::size_t step = s > current ? s - current : current - s;
            if (step == 1 && !confirmed && !hairpin_end) continue;
        }
        dynamics_mark(s, levels[e].time);
        current = s;
    }
}

void add_pedals(std::vector<ScoreMark>& marks, const std::vector<PedalRow>& pedals) {
    std::vector<PedalRow> presses;
    for (const PedalRow& p : pedals) {
        // A press that is over by beat 0 would put its up mark before its down mark.
        if (p.up > p.down && p.up > 0.0) presses.push_back(p);
    }
    // Presses with a NaN time have already failed the test above.
    std::stable_sort(presses.begin(), presses.end(),
                     [](const PedalRow& a, const PedalRow& b) { return total_less(a.down, b.down); });
    // marks.size() here means no pedal-up yet, since marks may already hold dynamics.
    std::size_t last_up = marks.size();  // index of the last pedal-up mark written, if any
    for (const PedalRow& p : presses) {
        // A press beginning from 1e-6 before to 0.25 q after the last up turns that up into a
        // pedal change at the new down time: an up at 4.0 and a down at 4.1 give one change at
        // 4.1.
        if (last_up < marks.size() && marks[last_up].time - kEps <= p.down &&
            p.down <= marks[last_up].time + 0.25) {
            marks[last_up].kind = MarkKind::pedal_change;
            marks[last_up].time = p.down;
        } else {
            // A down before 0 is written at 0; its up lies above 0 because of the filter.
            marks.push_back(plain_mark(MarkKind::pedal_down, std::max(p.down, 0.0), 1));
        }
        // Points at the up mark pushed next.
        last_up = marks.size();
        marks.push_back(plain_mark(MarkKind::pedal_up, p.up, 1));
    }
}

// The beat length in quarter notes: 2 for a half, 0.5 for a sixteenth, 1.5 for an eighth when
// beats divide by 3 (6/8 counts dotted quarters) and 0.5 otherwise, and 1 for any other type.
double beat_unit(const ScoreMeasure& m) {
    switch (m.beat_type) {
        case 2: return 2.0;
        case 16: return 0.5;
        case 8: return m.beats % 3 == 0 ? 1.5 : 0.5;
        default: return 1.0;
    }
}

void add_tempos(std::vector<ScoreMark>& marks, const std::vector<double>& beat_map,
                const std::vector<ScoreMeasure>& measures) {
    const std::vector<MeasureTempo> tempos = measure_tempos(measures, beat_map);
    if (tempos.empty()) return;
    auto tempo_mark = [&](const MeasureTempo& t) {
        const double unit = beat_unit(measures[t.measure]);
        ScoreMark mark = plain_mark(MarkKind::tempo, t.q, 0);
        // The tempo is per quarter note, so it is divided by the unit: 90 in 6/8 becomes 60.
        mark.value = round_half_away(t.tempo / unit);
        mark.unit = unit;
        mark.above = true;
        marks.push_back(std::move(mark));
    };
    tempo_mark(tempos[0]);
    // Changes are measured against the last written tempo, not against the previous measure.
    double reference = tempos[0].tempo;
    for (std::size_t j = 1; j < tempos.size(); ++j) {
        const double h = tempos[j].tempo / reference - 1.0;
        // Within 8 % nothing is written, and beyond 20 % a mark always is. In between, a mark is
        // written only when the next measure also differs by over 8 % in the same direction.
        // Reference 100 followed by 112 and 110 writes 112; 112 followed by 101 writes nothing.
        if (std::fabs(h) <= 0.08) continue;
        bool write = std::fabs(h) > 0.2;
        if (!write && j + 1 < tempos.size()) {
            const double next = tempos[j + 1].tempo / reference - 1.0;
            write = std::fabs(next) > 0.08 && ((next > 0.0) == (h > 0.0));
        }
        if (write) {
            tempo_mark(tempos[j]);
            reference = tempos[j].tempo;
        }
    }
}

}  // namespace

// Ties go to the earlier entry, because only a strictly smaller distance replaces the best.
std::size_t nearest_dynamic(double level) {
    std::size_t best = 0;
    double best_diff = std::fabs(static_cast<double>(dynamic_levels[0].velocity) - level);
    for (std::size_t i = 1; i < dynamic_levels.size(); ++i) {
        const double diff = std::fabs(static_cast<double>(dynamic_levels[i].velocity) - level);
        if (diff < best_diff) {
            best = i;
            best_diff = diff;
        }
    }
    return best;
}

std::vector<MeasureTempo> measure_tempos(const std::vector<ScoreMeasure>& measures,
                                         const std::vector<double>& beat_map) {
    std::vector<MeasureTempo> result;
    const std::size_t n = beat_map.size();
    // Fewer than two entries leave no interval to measure over.
    if (n < 2) return result;
    const double last = static_cast<double>(n - 1);
    auto time_of = [&](double x) {
        // Clamp before converting, so that huge or NaN beats index the end intervals.
        const double k = std::isnan(x) ? 0.0 : std::clamp(std::floor(x), 0.0, static_cast<double>(n - 2));
        const auto i = static_cast<std::size_t>(k);
        // Interpolates linearly within the interval starting at the clamped beat. Beyond either
        // end, the first or last interval is extended, since x - k may then fall outside [0, 1].
        return beat_map[i] + (x - k) * (beat_map[i + 1] - beat_map[i]);
    };
    for (std::size_t m = 0; m < measures.size(); ++m) {
        const double q = measures[m].q;
        // Measures starting within 1e-6 of the map's last beat or later, or at NaN, are skipped;
        // ends are cut at the last beat.
        if (!(q < last - kEps)) continue;
        const double d = std::min(q + measures[m].len, last);
        const double dt = time_of(d) - time_of(q);
        // Beats per 60 time units: a 4-beat measure that takes 2 time units gives 120. A span of
        // 1e-6 or less gives no entry.
        const double tempo = dt > kEps ? (d - q) * 60.0 / dt : 0.0;
        if (tempo > 0.0) result.push_back({q, tempo, m});
    }
    return result;
}

std::vector<ScoreMark> marks_from_performance(const std::vector<NoteVelocity>& velocities,
                                              const std::vector<PedalRow>& pedals,
                                              const std::vector<double>& beat_map,
                                              const std::vector<ScoreMeasure>& measures) {
    std::vector<ScoreMark> marks;
    // No measures means no marks at all, pedals included.
    if (measures.empty()) return marks;
    add_dynamics(marks, velocities, measures);
    add_pedals(marks, pedals);
    add_tempos(marks, beat_map, measures);
    // The sort is stable, so marks of equal time and kind keep the order dynamics, pedals, tempos.
    std::stable_sort(marks.begin(), marks.end(), [](const ScoreMark& a, const ScoreMark& b) {
        if (total_order_key(a.time) != total_order_key(b.time)) return total_less(a.time, b.time);
        return a.kind < b.kind;
    });
    return marks;
}

void mark_accents(std::vector<ScoreNote>& notes, const std::vector<PlayedNote>& played) {
    if (!velocities_spread(played, [](const PlayedNote& p) { return p.velocity; })) return;

    // Candidates are found in start order with a window slightly wider than the rule's
    // bounds; each is then checked with the rule's own comparisons.
    constexpr double kMargin = 1e-3;
    std::vector<std::size_t> by_start;
    for (std::size_t i = 0; i < played.size(); ++i) {
        // NaN starts are left out of the index.
        if (!std::isnan(played[i].start)) by_start.push_back(i);
    }
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::size_t a, std::size_t b) { return played[a].start < played[b].start; });
    std::vector<PlayedNote> loud;  // played notes that stand out, NaN starts excluded
    for (const PlayedNote& p : played) {
        // Only notes of velocity 60 or more can be accents.
        if (std::isnan(p.start) || p.velocity < 60) continue;
        auto first = std::lower_bound(by_start.begin(), by_start.end(), p.start - 2.0 - kMargin,
                                      [&](std::size_t i, double x) { return played[i].start < x; });
        double sum = 0.0;
        std::size_t count = 0;
        for (auto it = first; it != by_start.end() && played[*it].start <= p.start + 2.0 + kMargin; ++it) {
            const PlayedNote& r = played[*it];
            const double gap = std::fabs(r.start - p.start);
            // Neighbours are same-hand notes starting more than 0.02 q and at most 2 q away, which
            // leaves out the note itself and its chord.
            if (r.hand == p.hand && gap > 0.02 && gap <= 2.0) {
                sum += static_cast<double>(r.velocity);
                ++count;
            }
        }
        // Fewer than three neighbours gives no accent. Otherwise the note must beat their mean by
        // at least 20: neighbours of 60, 62 and 64 need 82.
        if (count < 3) continue;
        if (static_cast<double>(p.velocity) >= sum / static_cast<double>(count) + 20.0) loud.push_back(p);
    }
    if (loud.empty()) return;

    // Few notes stand out: each score note looks for one struck with it.
    std::stable_sort(loud.begin(), loud.end(), [](const PlayedNote& a, const PlayedNote& b) { return a.start < b.start; });
    for (ScoreNote& n : notes) {
        // Grace notes, tie continuations and notes with a NaN start never take an accent.
        if ((n.flags & (kNoteGrace | kNoteTieStop)) != 0 || std::isnan(n.start)) continue;
        auto it = std::lower_bound(loud.begin(), loud.end(), n.start - 0.02 - kMargin,
                                   [](const PlayedNote& p, double x) { return p.start < x; });
        for (; it != loud.end() && it->start <= n.start + 0.02 + kMargin; ++it) {
            // A match needs the same key, a staff equal to the hand and starts under 0.02 q apart;
            // the first match is enough.
            if (n.key == it->key && n.staff == it->hand && std::fabs(n.start - it->start) < 0.02) {
                n.flags |= kNoteAccent;
                break;
            }
        }
    }
}

}  // namespace tarsel
