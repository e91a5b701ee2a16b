/*
 * Turns the measures collected per part into one Score. finish_score first merges the parts
 * measure by measure, shifting staves and voices so that parts stay apart. play_order then walks
 * that merged list through repeats and endings to pick which measures play and in what order. Each
 * played measure is copied into the Score with its content moved by the running quarter offset,
 * and each list is capped at max_entries. Hairpins are then paired with their stops and every list
 * is sorted by time. The parts are consumed: each part's measure is cleared once merged, so the
 * caller must not read them afterwards.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "score/musicxml_parts.h"
#include "score/musicxml_values.h"

namespace tarsel {
namespace {

// Two times closer than this, in quarters, count as the same instant when tempo marks and tempo
// events from different parts are deduplicated.
constexpr double kSameTime = 1e-6;

// Times already taken, to find one within 1e-6 of a new time without scanning them all.
// Differences grow with the stored time, so the times that match form one run of the set;
// its first member is the first time t with t - key > -1e-6.
class NearTimes {
public:
    // Only the element lower_bound returns needs checking: every later one is at least as large,
    // so if it lies 1e-6 or more above t the rest do too. NaN is never stored or found, since it
    // would break the set's ordering.
    bool contains_near(double t) const {
        if (std::isnan(t)) return false;
        auto it = times_.lower_bound(Probe{t});
        return it != times_.end() && std::fabs(*it - t) < kSameTime;
    }
    void add(double t) {
        if (!std::isnan(t)) times_.insert(t);
    }

private:
    // Wraps the searched time so that Less can tell a lookup from a stored time and apply the
    // tolerance only to lookups.
    struct Probe {
        double t;
    };
    struct Less {
        using is_transparent = void;
        bool operator()(double a, double b) const { return a < b; }
        // A stored time sorts before the probe when it lies at least 1e-6 below it. The reverse
        // overload is the exact negation, so stored times split cleanly into those before the
        // probe and the rest, which lower_bound needs.
        bool operator()(double a, Probe p) const { return a - p.t <= -kSameTime; }
        bool operator()(Probe p, double a) const { return !(a - p.t <= -kSameTime); }
    };
    // A multiset, because part 0's tempo events are added without a check and may repeat a time.
    std::multiset<double, Less> times_;
};

template <class T>
void sort_by_time(std::vector<std::pair<double, T>>& list) {
    // Stable, so events at equal times keep the order they were appended in: played-measure order,
    // then part order. total_less gives NaN times a fixed place, so the sort stays well defined.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
}

template <class T>
void append_shifted(std::vector<std::pair<double, T>>& to, const std::vector<std::pair<double, T>>& from, double q,
                    std::size_t max_entries) {
    // Each entry is moved by q, the quarter offset of the played measure. Appending stops quietly
    // once the destination holds max_entries, so later measures add nothing more to that list.
    for (const auto& [t, v] : from) {
        if (to.size() >= max_entries) return;
        to.emplace_back(t + q, v);
    }
}

}  // namespace

// Walks the merged measures as played. i is the current measure, s the start of the current
// repeated section and p the pass through it, counted from 1. A backward repeat sends the walk
// back to s until p reaches repeat_times. An ending that does not list p is skipped to just after
// the next measure with ending_stop. Example: measure 2 has ending {1}, a stop and repeat_times 2,
// and measure 3 has ending {2} and a stop; the order is 0,1,2,0,1,3.
std::vector<std::size_t> play_order(const std::vector<WrittenMeasure>& measures) {
    const std::size_t n = measures.size();
    // Answered once per measure rather than once per pass: files may hold long ending lists
    // and long runs without an ending stop, and the walk may pass them thousands of times.
    std::vector<std::size_t> next_stop(n + 1, n);
    // next_stop[k] is the first index from k on whose measure has ending_stop, or n when none
    // follows. The array is filled backwards so each entry reuses the one after it.
    for (std::size_t k = n; k-- > 0;) next_stop[k] = measures[k].ending_stop ? k : next_stop[k + 1];
    std::vector<std::vector<std::int64_t>> endings(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Sorted copies let each pass test whether p is listed by binary search.
        endings[k] = measures[k].endings;
        std::sort(endings[k].begin(), endings[k].end());
    }

    std::vector<std::size_t> order;
    std::size_t i = 0, s = 0;
    std::int64_t p = 1;
    // The cap on order also ends repeat structures that would run very long, such as a backward
    // repeat with a huge count.
    while (i < n && order.size() < kMaxPlayedMeasures) {
        const WrittenMeasure& m = measures[i];
        if (m.repeat_forward) {
            // Reaching a forward repeat from earlier measures starts a new section at pass 1.
            // Arriving here again by jumping back (s == i) must keep the pass count, or the repeat
            // would never finish.
            if (s != i) p = 1;
            s = i;
        }
        if (!endings[i].empty() && !std::binary_search(endings[i].begin(), endings[i].end(), p)) {
            // If an ending is not played on this pass and no ending stop follows, the whole walk
            // ends and the measures after it are dropped.
            if (next_stop[i] == n) break;
            i = next_stop[i] + 1;
            continue;
        }
        order.push_back(i);
        if (m.repeat_times > 0) {
            // With passes still due, count this pass and jump back to the section start. Otherwise
            // the section is done and the next measure starts a fresh one, so a later backward
            // repeat without a forward repeat goes back only that far.
            if (p < m.repeat_times) {
                ++p;
                i = s;
            } else {
                p = 1;
                ++i;
                s = i;
            }
        } else {
            ++i;
        }
    }
    return order;
}

// Merges before unrolling so that repeats and endings, read from part 0 only, apply to every part
// alike. parts must not be empty, because part 0 is read unconditionally.
Score finish_score(std::vector<ScorePart>& parts, std::string title, std::size_t max_entries) {
    Score score;
    score.title = std::move(title);

    std::vector<std::int64_t> offsets(parts.size(), 0);
    std::size_t longest = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Part i's staves begin after all earlier parts' staves. Parts with 2 and 1 staves get
        // offsets 0 and 2, and the score gets 3 staves; the sums saturate instead of wrapping.
        if (i > 0) offsets[i] = add_saturated(offsets[i - 1], parts[i - 1].staves);
        longest = std::max(longest, parts[i].measures.size());
    }
    score.staves = parts.empty() ? 0 : add_saturated(offsets.back(), parts.back().staves);

    // Parts that still have a measure at the current index, in part order; parts drop out as
    // they end, so the merge costs the number of measures, not parts times measures.
    std::vector<std::size_t> active(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) active[i] = i;

    std::vector<WrittenMeasure> merged(longest);
    for (std::size_t j = 0; j < longest; ++j) {
        // A part without measure j also lacks every later measure, so parts only ever leave
        // active; erase_if keeps the rest in part order.
        std::erase_if(active, [&](std::size_t i) { return parts[i].measures.size() <= j; });
        WrittenMeasure& m = merged[j];
        // The merged measure takes its number, time, key, repeats, endings and its tempo,
        // dynamics, wedge and pedal events from part 0 alone; later parts add only their own
        // events below.
        if (j < parts[0].measures.size()) {
            WrittenMeasure& first = parts[0].measures[j];
            m.number = first.number;
            m.extent = first.extent;
            m.beats = first.beats;
            m.beat_type = first.beat_type;
            m.fifths = first.fifths;
            m.minor = first.minor;
            m.time_shown = first.time_shown;
            m.key_shown = first.key_shown;
            m.repeat_times = first.repeat_times;
            m.repeat_forward = first.repeat_forward;
            m.endings = first.endings;
            m.ending_stop = first.ending_stop;
            m.tempos = first.tempos;
            m.dynamics = first.dynamics;
            m.wedges = first.wedges;
            m.pedals = first.pedals;
        } else {
            // Once part 0 has ended, no time signature is known, so the length fallback below
            // gives 0 unless another part reached further.
            m.beats = 0;
            m.beat_type = 0;
        }
        // tempo_marks deduplicates tempo marks across all parts. tempo_events starts with part 0's
        // tempo events, so later parts cannot repeat a tempo change already present at the same
        // instant.
        NearTimes tempo_marks, tempo_events;
        for (const auto& [t, bpm] : m.tempos) tempo_events.add(t);
        for (std::size_t i : active) {
            WrittenMeasure& w = parts[i].measures[j];
            // The merged length is the furthest point any part reaches in this measure.
            m.extent = max_ignoring_nan(m.extent, w.extent);
            // Each part's voices move up by 10 times its index, so voice 1 of part 0 and voice 1
            // of part 2 become 1 and 21. The index is clamped first so the product cannot
            // overflow.
            const std::int64_t voice_shift = mul_saturated(10, static_cast<std::int64_t>(std::min<std::size_t>(i, INT64_MAX / 10)));
            for (ScoreNote& n : w.notes) {
                n.staff = add_saturated(n.staff, offsets[i]);
                n.voice = add_saturated(n.voice, voice_shift);
                m.notes.push_back(n);
            }
            for (ScoreClef& c : w.clefs) {
                c.staff = add_saturated(c.staff, offsets[i]);
                m.clefs.push_back(std::move(c));
            }
            for (ScoreMark& k : w.marks) {
                if (k.kind == MarkKind::tempo) {
                    // Only the first tempo mark at an instant is kept, with parts checked in
                    // order, so a tempo written in every part shows once.
                    if (tempo_marks.contains_near(k.time)) continue;
                    tempo_marks.add(k.time);
                }
                k.staff = add_saturated(k.staff, offsets[i]);
                m.marks.push_back(std::move(k));
            }
            // Part 0's events were already copied with the header, so only later parts are
            // appended here.
            if (i > 0) {
                for (const auto& e : w.tempos) {
                    if (tempo_events.contains_near(e.first)) continue;
                    tempo_events.add(e.first);
                    m.tempos.push_back(e);
                }
                m.dynamics.insert(m.dynamics.end(), w.dynamics.begin(), w.dynamics.end());
                m.wedges.insert(m.wedges.end(), w.wedges.begin(), w.wedges.end());
                m.pedals.insert(m.pedals.end(), w.pedals.begin(), w.pedals.end());
            }
            // The part's copy is no longer needed; free it as the merge goes.
            w = WrittenMeasure{};
        }
        if (m.extent <= 0.0) {
            // A measure whose content reaches no further than 0 takes its length from the time
            // signature. 3/4 gives 4*3/4 = 3 quarters and 6/8 also gives 3; a beat_type below 1
            // counts as 1. A NaN extent is not <= 0, so it stays.
            m.extent = 4.0 * static_cast<double>(m.beats) / static_cast<double>(std::max<std::int64_t>(m.beat_type, 1));
        }
    }

    // q is the running start, in quarters, of each played measure, so a measure played twice gets
    // two different offsets.
    const std::vector<std::size_t> order = play_order(merged);
    double q = 0.0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const WrittenMeasure& w = merged[order[k]];
        ScoreMeasure sm;
        sm.number = w.number;
        sm.clefs = w.clefs;
        sm.q = q;
        sm.len = w.extent;
        sm.beats = w.beats;
        sm.beat_type = w.beat_type;
        sm.fifths = w.fifths;
        // written keeps the merged index, while each note's measure gets the played index k, so
        // repeated content can be traced back to its source.
        sm.written = static_cast<std::int64_t>(order[k]);
        sm.minor = w.minor;
        sm.time_shown = w.time_shown;
        sm.key_shown = w.key_shown;
        score.measures.push_back(std::move(sm));
        for (const ScoreNote& n : w.notes) {
            // Notes and marks are capped per list, like the event lists.
            if (score.notes.size() >= max_entries) break;
            ScoreNote placed = n;
            placed.start += q;
            placed.measure = static_cast<std::int64_t>(k);
            score.notes.push_back(placed);
        }
        append_shifted(score.tempos, w.tempos, q, max_entries);
        append_shifted(score.dynamics, w.dynamics, q, max_entries);
        append_shifted(score.wedges, w.wedges, q, max_entries);
        append_shifted(score.pedals, w.pedals, q, max_entries);
        for (const ScoreMark& m : w.marks) {
            if (score.marks.size() >= max_entries) break;
            ScoreMark placed = m;
            placed.time += q;
            score.marks.push_back(std::move(placed));
        }
        q += w.extent;
        // Once notes or marks are full, later measures are not added, so score.measures stops at
        // the last measure whose content was copied.
        if (score.notes.size() >= max_entries || score.marks.size() >= max_entries) break;
    }

    // Stable, so marks at the same time keep played-measure and part order. The pairing below
    // relies on marks being in time order.
    std::stable_sort(score.marks.begin(), score.marks.end(),
                     [](const ScoreMark& a, const ScoreMark& b) { return total_less(a.time, b.time); });

    // Pair each hairpin with the first unused stop after it on its staff. Marks are taken
    // in order, so stops before the current mark can never be used again.
    std::vector<bool> used(score.marks.size(), false);
    std::vector<std::pair<std::int64_t, std::size_t>> stops;  // (staff, index), by staff then index
    for (std::size_t i = 0; i < score.marks.size(); ++i) {
        if (score.marks[i].kind == MarkKind::wedge_stop) stops.emplace_back(score.marks[i].staff, i);
    }
    // Stops were collected by mark index, so the stable sort by staff leaves each staff's stops in
    // time order as one contiguous run.
    std::stable_sort(stops.begin(), stops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> next_stop(stops.size(), 0);  // cursor of each staff, kept at its run's start
    for (std::size_t i = 0; i < score.marks.size(); ++i) {
        ScoreMark& m = score.marks[i];
        if (m.kind != MarkKind::crescendo && m.kind != MarkKind::diminuendo) continue;
        // Finds the start of this staff's run of stops; a hairpin on a staff with no stop at all
        // is marked for removal.
        auto run = std::lower_bound(stops.begin(), stops.end(), m.staff,
                                    [](const auto& s, std::int64_t staff) { return s.first < staff; });
        if (run == stops.end() || run->first != m.staff) {
            // For a hairpin, used means it found no stop and will be dropped; for a stop, it means
            // the stop was taken.
            used[i] = true;
            continue;
        }
        const std::size_t run_start = static_cast<std::size_t>(run - stops.begin());
        std::size_t& cursor = next_stop[run_start];
        // A cursor still at 0 belongs to a run not yet visited, so it moves to the run's start.
        if (cursor < run_start) cursor = run_start;
        while (cursor < stops.size() && stops[cursor].first == m.staff && stops[cursor].second < i) ++cursor;
        // The first unused stop after the hairpin on its staff closes it and is consumed; with
        // none left, the hairpin is dropped. With two crescendos before one stop, the first takes
        // the stop and the second finds none.
        if (cursor < stops.size() && stops[cursor].first == m.staff) {
            used[stops[cursor].second] = true;
            m.end = score.marks[stops[cursor].second].time;
            ++cursor;
        } else {
            used[i] = true;
        }
    }
    std::vector<ScoreMark> kept;
    kept.reserve(score.marks.size());
    for (std::size_t i = 0; i < score.marks.size(); ++i) {
        ScoreMark& m = score.marks[i];
        if (m.kind == MarkKind::wedge_stop) continue;
        if (m.kind == MarkKind::crescendo || m.kind == MarkKind::diminuendo) {
            // Stops never survive. A hairpin is removed when it found no stop or when its end is
            // not after its start, which also covers a stop at the same instant and a NaN time.
            if (used[i] || !(m.end > m.time)) continue;
        }
        kept.push_back(std::move(m));
    }
    score.marks = std::move(kept);

    // Notes at the same start are ordered by staff and then key, which gives chords and
    // simultaneous parts a fixed order; stable keeps input order for any remaining ties.
    std::stable_sort(score.notes.begin(), score.notes.end(), [](const ScoreNote& a, const ScoreNote& b) {
        if (total_less(a.start, b.start)) return true;
        if (total_less(b.start, a.start)) return false;
        if (a.staff != b.staff) return a.staff < b.staff;
        return a.key < b.key;
    });
    sort_by_time(score.tempos);
    sort_by_time(score.dynamics);
    sort_by_time(score.wedges);
    sort_by_time(score.pedals);
    return score;
}

}  // namespace tarsel
