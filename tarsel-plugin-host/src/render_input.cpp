/*
 * Turns the two offline input formats into sorted lists of frame-stamped note and pedal events.
 * The conversion helpers clamp seconds, keys and velocities into the integer frame, 16-bit pitch
 * and float velocity that a TimedEvent holds, and the builders fill one event each.
 * notes_file_events validates and converts in one call, while read_job_file only parses and
 * job_events converts later, choosing key-up or sounding-end note offs. Both event producers
 * finish with sort_events.
 */
#include "render_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base64.h"
#include "bundle.h"
#include "json_text.h"

namespace tarsel::host {

std::int64_t seconds_to_frame(double seconds, double rate) {
    // Halves round away from zero: 0.5 s at 44100 gives 22050, and 0.00001 s at 48000 gives 0.48,
    // which rounds to 0.
    const double x = std::round(seconds * rate);
    if (std::isnan(x)) return 0;
    // The literal rounds to 2^63 as a double, which is just outside int64, so the cast below would
    // be undefined there; every double below it is a whole number that fits.
    if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    // -2^63 is exactly representable, so equality also saturates to the same minimum.
    if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::int16_t pitch_of(double key) {
    if (std::isnan(key)) return 0;
    if (key >= 32767.0) return 32767;
    if (key <= -32768.0) return -32768;
    // Truncates toward zero: 60.9 gives 60 and -0.5 gives 0.
    return static_cast<std::int16_t>(key);
}

float velocity_of(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Clamping keeps the cast defined for doubles beyond the float range; infinities become plus
    // or minus FLT_MAX.
    return static_cast<float>(std::clamp(v, -kMax, kMax));
}

double usable_rate(double rate) {
    // NaN, infinities, 0 and negative rates all fall back to 48000.
    return std::isfinite(rate) && rate > 0 ? rate : 48000.0;
}

namespace {

TimedEvent note_on(std::int64_t frame, std::int16_t pitch, float velocity, std::int32_t id) {
    TimedEvent e;
    e.frame = frame;
    e.kind = TimedEvent::kNoteOn;
    e.pitch = pitch;
    e.velocity = velocity;
    e.note_id = id;
    return e;
}

TimedEvent note_off(std::int64_t frame, std::int16_t pitch, std::int32_t id) {
    TimedEvent e;
    e.frame = frame;
    e.kind = TimedEvent::kNoteOff;
    e.pitch = pitch;
    e.note_id = id;
    return e;
}

TimedEvent pedal(std::int64_t frame, bool down) {
    TimedEvent e;
    e.frame = frame;
    e.kind = TimedEvent::kPedal;
    e.down = down;
    return e;
}

bool is_release(const TimedEvent& e) {
    // A pedal going up counts as a release, like a note off.
    return e.kind == TimedEvent::kNoteOff || (e.kind == TimedEvent::kPedal && !e.down);
}

// A note id is the row's position; positions past the 32-bit range wrap as the id field
// of the plug-in's event does.
std::int32_t id_of(std::size_t position) {
    // Position 4294967301 gives id 5, and 2147483648 gives the most negative int32.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(position));
}

}  // namespace

void sort_events(std::vector<TimedEvent>& events) {
    // Stable, so events in the same frame and the same class keep their input order.
    std::stable_sort(events.begin(), events.end(), [](const TimedEvent& a, const TimedEvent& b) {
        if (a.frame != b.frame) return a.frame < b.frame;
        // True only when a is a release and b is not; a note that starts and ends in one frame
        // therefore gets its off before its on.
        return is_release(a) && !is_release(b);
    });
}

std::vector<TimedEvent> notes_file_events(std::string_view text, double rate) {
    std::vector<TimedEvent> events;
    const auto doc = parse_json(text);
    // Text that does not parse, or is not an array, gives no events.
    if (!doc || !doc->is_array()) return events;
    for (const Json& row : *doc) {
        // All-or-nothing: a single non-array row or non-number element empties the whole result
        // before any event is built.
        if (!row.is_array()) return {};
        for (const Json& x : row) {
            if (!x.is_number()) return {};
        }
    }
    for (std::size_t i = 0; i < doc->size(); ++i) {
        const Json& row = (*doc)[i];
        // Rows shorter than four are skipped; elements after the fourth are ignored.
        if (row.size() < 4) continue;
        double v[4];
        bool finite = true;
        for (int k = 0; k < 4; ++k) {
            const auto x = finite_number(row[static_cast<std::size_t>(k)]);
            finite = finite && x.has_value();
            v[k] = x.value_or(0);
        }
        if (!finite) continue;  // a row missing one of its four numbers
        const std::int16_t pitch = pitch_of(v[2]);
        // Columns are start, end, key and velocity; the id is the row's position, skipped rows
        // included, so ids stay tied to the file.
        events.push_back(note_on(seconds_to_frame(v[0], rate), pitch, velocity_of(v[3]), id_of(i)));
        events.push_back(note_off(seconds_to_frame(v[1], rate), pitch, id_of(i)));
    }
    sort_events(events);
    return events;
}

std::optional<JobFile> read_job_file(std::string_view text) {
    const auto doc = parse_json(text);
    if (!doc) return std::nullopt;
    JobFile job;
    // An absent key leaves the JobFile default in place.
    if (const auto cid = json_string(*doc, "cid")) job.cid = parse_class_id(*cid);
    if (const auto rate = json_number(*doc, "rate")) job.rate = *rate;
    if (const auto from = json_number(*doc, "from")) job.from = *from;
    // A negative length becomes 0.
    if (const auto length = json_number(*doc, "length")) job.length = std::max(*length, 0.0);
    if (const auto state = json_string(*doc, "state")) {
        auto bytes = base64_decode(*state);
        // A failed or empty decode leaves state unset, keeping its at-least-one-byte rule.
        if (bytes && !bytes->empty()) job.state = std::move(*bytes);
    }
    if (const Json* notes = json_array(*doc, "notes")) {
        for (std::size_t i = 0; i < notes->size(); ++i) {
            const Json& row = (*notes)[i];
            // Skipped rows still advance i, so note_id remains the row's position in "notes".
            if (!row.is_array() || row.size() < 5) continue;
            // An element that finite_number rejects becomes 0 instead of dropping the row.
            auto at = [&](std::size_t k) { return finite_number(row[k]).value_or(0); };
            job.notes.push_back({at(0), at(1), at(2), at(3), at(4), id_of(i)});
        }
    }
    if (const Json* pedals = json_array(*doc, "pedals")) {
        for (const Json& row : *pedals) {
            // Pedal rows need exactly two elements, unlike note rows, which accept extras.
            if (!row.is_array() || row.size() != 2) continue;
            job.pedals.emplace_back(finite_number(row[0]).value_or(0), finite_number(row[1]).value_or(0));
        }
    }
    return job;
}

std::vector<TimedEvent> job_events(const JobFile& job, bool instrument_has_pedal) {
    // The rate is made usable here, so job.rate keeps the raw value that was read.
    const double rate = usable_rate(job.rate);
    std::vector<TimedEvent> events;
    // Exact count, so none of the pushes below reallocates.
    events.reserve(job.notes.size() * 2 + (instrument_has_pedal ? job.pedals.size() * 2 : 0));
    for (const RenderNoteRow& n : job.notes) {
        const std::int16_t pitch = pitch_of(n.key);
        events.push_back(note_on(seconds_to_frame(n.start, rate), pitch, velocity_of(n.velocity), n.note_id));
        const double off = instrument_has_pedal ? n.key_up : n.sounding_end;
        events.push_back(note_off(seconds_to_frame(off, rate), pitch, n.note_id));
    }
    // Pedal rows are dropped entirely when the instrument has no pedal.
    if (instrument_has_pedal) {
        for (const auto& [down, up] : job.pedals) {
            events.push_back(pedal(seconds_to_frame(down, rate), true));
            events.push_back(pedal(seconds_to_frame(up, rate), false));
        }
    }
    sort_events(events);
    return events;
}

}  // namespace tarsel::host
