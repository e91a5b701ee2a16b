/*
 * Turns the scanned events into the timeline rows of MidiFileData, each tick turned into seconds
 * through the TempoMap: bar starts and beats, marks, lyric lines, key changes, quarter-note times
 * and time-signature changes. build_timeline is the entry point; bars, beats and quarters are
 * built only for files not timed in SMPTE. Markers, lyrics and keys are stable-sorted by tick, so
 * equal ticks keep file order. The kMax caps bound the lists when a file's end tick is huge.
 */
#include "core/text.h"
#include "music/midi_events.h"
#include "music/text.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tarsel::midi {

namespace {

constexpr std::size_t kMaxBars = 20000;
constexpr std::size_t kMaxBeats = 200000;
constexpr std::size_t kMaxQuarters = 200000;

template <class T> void sort_by_tick(std::vector<T>& v) {
    std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.tick < b.tick; });
}

// Requires a non-empty sigs whose first entry is at tick 0, which build_timeline guarantees. Bar
// ticks only grow, so one hint is carried through every seconds call.
void build_bars(const std::vector<TimeSigEvent>& sigs, const MidiEvents& events, const TempoMap& map,
                MidiFileData& out) {
    const std::int64_t whole = 4 * static_cast<std::int64_t>(events.division);
    const auto end_tick = events.end_tick;
    std::uint64_t bar = 0;
    std::size_t i = 0, hint = 0;
    while (out.bars.size() < kMaxBars) {
        while (i + 1 < sigs.size() && sigs[i + 1].tick <= bar) ++i;
        out.bars.push_back(static_cast<float>(map.seconds(bar, hint)));
        // Example with division 480: 6/8 gives whole 1920, length 6 x 1920 / 8 = 1440 and beat 240
        // x 3 = 720, so two beats; 3/8 keeps beat 240, so three beats.
        const std::int64_t n = sigs[i].numerator, d = sigs[i].denominator;
        std::int64_t length = n * whole / d;
        std::int64_t beat = whole / d;
        if (n >= 4 && n % 3 == 0 && d >= 8) beat *= 3;  // compound metre: the beat is the dotted note
        // A denominator above whole (division 1 with eighths makes whole / d 0) would give zero
        // lengths; the one-tick minimum makes every pass advance.
        length = std::max<std::int64_t>(length, 1);
        beat = std::max<std::int64_t>(beat, 1);
        for (std::int64_t offset = 0; offset < length && out.beats.size() < kMaxBeats; offset += beat)
            out.beats.push_back({map.seconds(bar + static_cast<std::uint64_t>(offset), hint), offset == 0});
        bar += static_cast<std::uint64_t>(length);
        // A bar starting exactly at end_tick is still pushed; the loop stops only once a start
        // passes it.
        if (bar > end_tick) break;
    }
}

bool ends_with_break(std::string_view s) { return !s.empty() && (s.back() == '\r' || s.back() == '\n'); }
bool starts_with_slash(std::string_view s) { return !s.empty() && (s.front() == '/' || s.front() == '\\'); }

// In marked mode, lines follow the slash and line-break marks if any event carries one. Otherwise
// a line ends after a gap over 1.5 s, or once it has 41 code points and ends in a space.
void build_lyrics(const std::vector<TextEvent>& sorted, const TempoMap& map, MidiFileData& out) {
    const bool marked = std::any_of(sorted.begin(), sorted.end(), [](const TextEvent& e) {
        return starts_with_slash(e.text) || ends_with_break(e.text);
    });
    std::string buffer;
    double line_start = 0.0, previous = 0.0;
    // True so that the first event in marked mode opens a line.
    bool line_break = true;
    auto flush = [&](double end) {
        const auto words = split_words(buffer);
        if (words.empty()) return;
        std::string text;
        for (const auto w : words) {
            if (!text.empty()) text.push_back(' ');
            text.append(w);
        }
        out.lyrics.push_back({line_start, end, std::move(text)});
        buffer.clear();
    };
    for (const TextEvent& e : sorted) {
        const double time = map.seconds(e.tick);
        bool new_line;
        if (marked) {
            new_line = line_break || starts_with_slash(e.text);
        } else {
            new_line = buffer.empty() || time - previous > 1.5 ||
                       (count_chars(buffer) >= 41 && buffer.back() == ' ');
        }
        if (new_line) {
            // A line ends at the next line's start or 3 s after its last syllable: previous 10.0
            // and next 20.0 give 13.0.
            flush(std::min(previous + 3.0, time));
            line_start = time;
        } else if (marked && buffer.empty()) {
            line_start = time;
        }
        line_break = ends_with_break(e.text);
        std::string_view cleaned = e.text;
        while (starts_with_slash(cleaned)) cleaned.remove_prefix(1);
        while (ends_with_break(cleaned)) cleaned.remove_suffix(1);
        // Joins hyphenated syllables: "Hap-" then "py" gives "Happy", while a following " py"
        // keeps the hyphen.
        if (!buffer.empty() && buffer.back() == '-' && (cleaned.empty() || cleaned.front() != ' '))
            buffer.pop_back();
        buffer.append(cleaned);
        previous = time;
    }
    flush(previous + 3.0);
}

}  // namespace

void build_timeline(const MidiEvents& events, const TempoMap& map, MidiFileData& out) {
    std::vector<TimeSigEvent> sigs = events.time_sigs;  // file order: not sorted for the bars
    if (!events.smpte) {
        // A file with no signature at tick 0 counts as 4/4 until its first one.
        if (sigs.empty() || sigs.front().tick > 0) sigs.insert(sigs.begin(), TimeSigEvent{0, 4, 4});
        build_bars(sigs, events, map, out);
    }

    std::vector<TextEvent> markers = events.markers;
    sort_by_tick(markers);
    for (auto& m : markers) out.marks.push_back({map.seconds(m.tick), std::move(m.text)});

    std::vector<TextEvent> lyrics = events.lyrics;
    sort_by_tick(lyrics);
    build_lyrics(lyrics, map, out);

    std::vector<KeySigEvent> keys = events.key_sigs;
    sort_by_tick(keys);
    for (const auto& k : keys) out.keys.push_back({map.seconds(k.tick), k.fifths, k.minor});

    if (!events.smpte) {
        const std::uint64_t division = events.division;
        // Quarters run one past the end: end_tick 1000 and division 480 give ticks 0, 480, 960,
        // 1440.
        const std::uint64_t last = events.end_tick + division;
        out.quarters.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(last / division + 1, kMaxQuarters)));
        std::size_t hint = 0;
        for (std::uint64_t tick = 0; tick <= last && out.quarters.size() < kMaxQuarters; tick += division)
            out.quarters.push_back(map.seconds(tick, hint));
    }

    const double division = std::max<std::uint32_t>(events.division, 1);
    // Positions are in quarter notes (tick / division); the stable sort keeps file order for equal
    // positions.
    for (const auto& s : sigs) out.times.push_back({static_cast<double>(s.tick) / division, s.numerator, s.denominator});
    std::stable_sort(out.times.begin(), out.times.end(), [](const TimeChangeRow& a, const TimeChangeRow& b) {
        return a.beat < b.beat;  // positions are finite and non-negative
    });
}

}  // namespace tarsel::midi
