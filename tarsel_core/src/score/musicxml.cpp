/*
 * Reads a partwise MusicXML document in one streaming pass over tokenizer events and turns it into
 * written measures per part, which finish_score then assembles into a Score. read() pulls events
 * and hands each start tag to start() and each end tag to end(), keeping a stack of open elements
 * so a child can be judged by its parent. Notes, clefs and directions build up in member state
 * between their start and end tags and are appended to measure_ when they close. measure_ is
 * copied into the current part when its end tag arrives, within a byte budget. Positions are
 * counted in divisions and become quarter notes by dividing by divisions_.
 */
#include "score/musicxml.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/text.h"
#include "score/musicxml_parts.h"
#include "score/musicxml_values.h"
#include "score/xml_tokenizer.h"

namespace tarsel {
namespace {

// Every element name the reader acts on; anything else is `other`.
enum class El : std::uint8_t {
    other, score_partwise, score_timewise, part, measure, note, chord, grace, rest, dot, tie,
    tied, slur, beam, accent, strong_accent, staccato, staccatissimo, spiccato, trill_mark,
    fermata, clef, repeat, ending, divisions, staves, fifths, mode, beats, beat_type, sign,
    line, clef_octave_change, step, alter, octave, duration, backup, forward, type,
    accidental, voice, staff, stem, actual_notes, normal_notes, work_title, movement_title,
    key, time, direction, dynamics, other_dynamics, wedge, pedal, metronome, beat_unit_dot,
    beat_unit, per_minute, words, offset, sound,
};

// Switches on the length first, so each name is compared only against the known names of that
// length. An unknown name, or a known name with the wrong length, gives El::other.
El classify(std::string_view n) {
    switch (n.size()) {
    case 3:
        if (n == "dot") return El::dot;
        if (n == "tie") return El::tie;
        if (n == "key") return El::key;
        break;
    case 4:
        if (n == "note") return El::note;
        if (n == "part") return El::part;
        if (n == "rest") return El::rest;
        if (n == "tied") return El::tied;
        if (n == "slur") return El::slur;
        if (n == "beam") return El::beam;
        if (n == "clef") return El::clef;
        if (n == "mode") return El::mode;
        if (n == "sign") return El::sign;
        if (n == "line") return El::line;
        if (n == "step") return El::step;
        if (n == "type") return El::type;
        if (n == "stem") return El::stem;
        if (n == "time") return El::time;
        break;
    case 5:
        if (n == "chord") return El::chord;
        if (n == "grace") return El::grace;
        if (n == "beats") return El::beats;
        if (n == "alter") return El::alter;
        if (n == "voice") return El::voice;
        if (n == "staff") return El::staff;
        if (n == "wedge") return El::wedge;
        if (n == "pedal") return El::pedal;
        if (n == "words") return El::words;
        if (n == "sound") return El::sound;
        break;
    case 6:
        if (n == "accent") return El::accent;
        if (n == "repeat") return El::repeat;
        if (n == "ending") return El::ending;
        if (n == "staves") return El::staves;
        if (n == "fifths") return El::fifths;
        if (n == "octave") return El::octave;
        if (n == "backup") return El::backup;
        if (n == "offset") return El::offset;
        break;
    case 7:
        if (n == "measure") return El::measure;
        if (n == "fermata") return El::fermata;
        if (n == "forward") return El::forward;
        break;
    case 8:
        if (n == "duration") return El::duration;
        if (n == "staccato") return El::staccato;
        if (n == "spiccato") return El::spiccato;
        if (n == "dynamics") return El::dynamics;
        break;
    case 9:
        if (n == "divisions") return El::divisions;
        if (n == "beat-type") return El::beat_type;
        if (n == "direction") return El::direction;
        if (n == "metronome") return El::metronome;
        if (n == "beat-unit") return El::beat_unit;
        break;
    case 10:
        if (n == "trill-mark") return El::trill_mark;
        if (n == "accidental") return El::accidental;
        if (n == "work-title") return El::work_title;
        if (n == "per-minute") return El::per_minute;
        break;
    case 12:
        if (n == "actual-notes") return El::actual_notes;
        if (n == "normal-notes") return El::normal_notes;
        break;
    case 13:
        if (n == "strong-accent") return El::strong_accent;
        if (n == "staccatissimo") return El::staccatissimo;
        if (n == "beat-unit-dot") return El::beat_unit_dot;
        break;
    case 14:
        if (n == "score-partwise") return El::score_partwise;
        if (n == "score-timewise") return El::score_timewise;
        if (n == "movement-title") return El::movement_title;
        if (n == "other-dynamics") return El::other_dynamics;
        break;
    case 18:
        if (n == "clef-octave-change") return El::clef_octave_change;
        break;
    default:
        break;
    }
    return El::other;
}

// Everything gathered between a direction's start and end tags; start() resets it for each
// direction. The has_ flags tell a value that was read apart from its default. beat_unit is in
// quarter notes.
struct DirectionState {
    bool placement_above = false;
    std::int64_t staff = 0;
    double offset = 0.0;
    std::vector<std::string> dynamics_texts;
    std::int64_t velocity = 0;
    bool has_velocity = false;
    std::int64_t wedge = 0;
    bool has_wedge = false;
    std::vector<std::int64_t> pedal_values;
    std::vector<MarkKind> pedal_kinds;
    double sound_tempo = 0.0;
    bool has_sound_tempo = false;
    bool has_metronome = false;
    double beat_unit = 1.0;
    double undotted_unit = 1.0;
    int unit_dots = 0;
    double per_minute = 0.0;
    bool has_per_minute = false;
    std::vector<std::string> words;
};

// State carries across calls: key, time and divisions last from one measure to the next within a
// part, and position_ runs through the measure.
class MusicXmlReader {
public:
    // stored_measure_bytes caps the estimated size of all measures kept across every part.
    explicit MusicXmlReader(std::size_t stored_measure_bytes) : max_stored_bytes_(stored_measure_bytes) {}
    // Empty on success.
    std::string read(std::string_view doc);
    // One entry per part element found directly under score-partwise.
    std::vector<ScorePart> parts;
    std::string title;

private:
    // In start() the new element is not yet pushed, so top() is its parent. In end() the closing
    // element is still on the stack, so parent() is the element enclosing it.
    El top() const { return stack_.empty() ? El::other : stack_.back(); }
    El parent() const { return stack_.size() < 2 ? El::other : stack_[stack_.size() - 2]; }
    // Gives the decoded, trimmed text of the element that is closing. The view points into
    // text_buf_ and stays valid only until the next call.
    std::string_view text();
    // Returns false when the document must stop here as timewise.
    bool start(El el, std::string_view name, std::string_view attrs);
    void end(El el);
    void complete_note();
    void complete_clef();
    void complete_direction();
    void sound(std::string_view attrs);
    void store_measure();

    std::vector<El> stack_;
    // Text of the latest text event. Every tag clears it, so at an end tag it holds only text that
    // follows the element's last child.
    std::string_view raw_text_;
    std::string text_buf_;
    bool seen_partwise_ = false;
    WrittenMeasure measure_;
    // Divisions per quarter note; reset to 1 at each part.
    double divisions_ = 1.0;
    std::int64_t beats_ = 4, beat_type_ = 4, fifths_ = 0;
    bool minor_ = false;
    // Current time within the measure, in divisions. chord_start_ keeps the start of the last note
    // that is not a chord note, so chord notes can share it.
    double position_ = 0.0;
    double chord_start_ = 0.0;
    ScoreNote note_;
    bool in_note_ = false;
    double note_duration_ = 0.0;
    bool is_rest_ = false;
    bool type_seen_ = false;
    // Number attribute of the latest beam; the beam's value is stored by this number when the beam
    // closes.
    std::uint64_t beam_number_ = 1;
    ScoreClef clef_;
    bool in_direction_ = false;
    DirectionState dir_;
    // Texts held by the current measure's marks and clefs, and bytes stored in all parts.
    std::size_t measure_text_bytes_ = 0;
    std::size_t stored_bytes_ = 0;
    std::size_t max_stored_bytes_;
    // Once set, no later measure is stored, even a smaller one that would still fit.
    bool storage_full_ = false;
};

// Returns nullopt when the attribute is missing. Comparing nullopt with a string literal is false,
// so callers can test for a value with a single ==.
std::optional<std::string_view> attribute(std::string_view attrs, std::string_view name) {
    std::string_view v;
    if (attrs.empty() || !find_xml_attribute(attrs, name, v)) return std::nullopt;
    return v;
}

std::optional<std::int64_t> integer_text(std::string_view s) { return parse_integer_text(s); }

// Also maps NaN to 0.0, because the comparison is false for NaN.
double nonnegative(double x) { return x > 0.0 ? x : 0.0; }

std::string_view MusicXmlReader::text() {
    if (raw_text_.empty() || !decode_xml_text(raw_text_, text_buf_)) return {};
    return trim_white(text_buf_);
}

// Returns kErrNotScore on a tokenizer error, or when the document ends without a score-partwise
// element or without any part.
std::string MusicXmlReader::read(std::string_view doc) {
    XmlTokenizer tok(doc);
    while (true) {
        const XmlEvent e = tok.next();
        switch (e.kind) {
        case XmlEventKind::error:
            return kErrNotScore;
        case XmlEventKind::eof:
            if (!seen_partwise_ || parts.empty()) return kErrNotScore;
            return {};
        case XmlEventKind::text:
            raw_text_ = e.data;
            break;
        case XmlEventKind::start:
        case XmlEventKind::empty: {
            const El el = classify(e.name);
            // A self-closing element gets start() but is never pushed, so end() never runs for it.
            // Only its attributes count; for example an empty clef element is never completed.
            if (!start(el, e.name, e.data)) return kErrScoreTimewise;
            if (e.kind == XmlEventKind::start) stack_.push_back(el);
            raw_text_ = {};
            break;
        }
        case XmlEventKind::end:
            // The end tag is matched to the innermost open element, not by its name. A stray end
            // tag on an empty stack is handled as El::other.
            end(stack_.empty() ? El::other : stack_.back());
            if (!stack_.empty()) stack_.pop_back();
            raw_text_ = {};
            break;
        }
    }
}

bool MusicXmlReader::start(El el, std::string_view name, std::string_view attrs) {
    // Any element directly inside dynamics (top() is still dynamics, since the child is not yet
    // pushed) records its own tag name as the mark text. It also sets the velocity when
    // dynamics_velocity knows that name.
    if (in_direction_ && top() == El::dynamics) {
        // Any child of `dynamics` is a dynamics mark; `other-dynamics` gets its text later.
        if (el != El::other_dynamics) {
            if (const std::int64_t v = dynamics_velocity(name); v > 0) {
                dir_.velocity = v;
                dir_.has_velocity = true;
            }
            dir_.dynamics_texts.push_back(utf8_lossy(name));
        }
    }
    switch (el) {
    case El::score_partwise:
        seen_partwise_ = true;
        break;
    case El::score_timewise:
        return false;
    case El::part:
        // Only a part directly under score-partwise starts a new part. Divisions, time and key go
        // back to their defaults, so nothing carries over from the previous part.
        if (top() == El::score_partwise) {
            parts.emplace_back();
            divisions_ = 1.0;
            beats_ = 4;
            beat_type_ = 4;
            fifths_ = 0;
            minor_ = false;
        }
        break;
    case El::measure:
        // A new measure inherits the time and key in force, and its position restarts at zero.
        measure_ = WrittenMeasure{};
        measure_text_bytes_ = 0;
        if (auto n = attribute(attrs, "number")) measure_.number = utf8_lossy(*n);
        measure_.beats = beats_;
        measure_.beat_type = beat_type_;
        measure_.fifths = fifths_;
        measure_.minor = minor_;
        position_ = 0.0;
        chord_start_ = 0.0;
        break;
    case El::note:
        note_ = ScoreNote{};
        // key, type and voice get reader defaults here. complete_note replaces key and, when no
        // type element was read, type.
        note_.key = 0;
        note_.type = 0;
        note_.voice = 1;
        note_duration_ = 0.0;
        is_rest_ = false;
        type_seen_ = false;
        beam_number_ = 1;
        in_note_ = true;
        break;
    case El::chord:
        if (in_note_) note_.flags |= kNoteChord;
        break;
    case El::grace:
        if (in_note_) {
            note_.flags |= kNoteGrace;
            if (attribute(attrs, "slash") == "yes") note_.flags |= kNoteGraceSlash;
        }
        break;
    case El::rest:
        if (in_note_) {
            is_rest_ = true;
            if (attribute(attrs, "measure") == "yes") note_.flags |= kNoteMeasureRest;
        }
        break;
    case El::dot:
        if (in_note_) note_.dots = add_saturated(note_.dots, 1);
        break;
    case El::tie:
    case El::tied:
        if (in_note_) {
            const auto t = attribute(attrs, "type");
            if (t == "start") note_.flags |= kNoteTieStart;
            // tie and tied both set the flags. A note carrying both a stop and a start gets both
            // bits.
            if (t == "stop") note_.flags |= kNoteTieStop;
        }
        break;
    case El::slur:
        if (in_note_) {
            const auto t = attribute(attrs, "type");
            if (t == "start") note_.flags |= kNoteSlurStart;
            if (t == "stop") note_.flags |= kNoteSlurStop;
        }
        break;
    case El::beam:
        if (in_note_) {
            const auto n = attribute(attrs, "number");
            const auto v = n ? parse_unsigned_text(*n) : std::nullopt;
            // A missing or unparsable number means beam 1. end() stores only beams 1 to 3.
            beam_number_ = v.value_or(1);
        }
        break;
    case El::accent:
    case El::strong_accent:
        if (in_note_) note_.flags |= kNoteAccent;
        break;
    case El::staccato:
    case El::staccatissimo:
    case El::spiccato:
        if (in_note_) note_.flags |= kNoteStaccato;
        break;
    case El::trill_mark:
        if (in_note_) note_.flags |= kNoteTrill;
        break;
    case El::fermata:
        if (in_note_) note_.flags |= kNoteFermata;
        break;
    case El::clef: {
        clef_ = ScoreClef{};
        const auto n = attribute(attrs, "number");
        const auto v = n ? integer_text(*n) : std::nullopt;
        // MusicXML clef numbers count from 1; staff is 0-based, and a clef without a number goes
        // to staff 0. Position is the current time in quarters.
        clef_.staff = v ? add_saturated(*v, -1) : 0;
        clef_.position = position_ / divisions_;
        break;
    }
    case El::repeat: {
        const auto dir = attribute(attrs, "direction");
        const auto t = attribute(attrs, "times");
        const std::int64_t times = (t ? integer_text(*t) : std::nullopt).value_or(0);
        // A backward repeat with no times, or a non-positive count, plays twice.
        if (dir == "backward") measure_.repeat_times = times > 0 ? times : 2;
        else if (dir == "forward") measure_.repeat_forward = true;
        break;
    }
    case El::ending: {
        const auto t = attribute(attrs, "type");
        // The number list is split at commas and spaces; empty pieces fail to parse and are
        // skipped. "1, 2" gives piece "1", then "" (skipped), then "2", so endings becomes {1, 2}.
        if (t == "start") {
            measure_.endings.clear();
            std::string_view rest = attribute(attrs, "number").value_or(std::string_view{});
            while (true) {
                const std::size_t cut = rest.find_first_of(", ");
                const std::string_view piece = trim_white(rest.substr(0, cut));
                if (const auto v = integer_text(piece)) measure_.endings.push_back(*v);
                if (cut == std::string_view::npos) break;
                rest.remove_prefix(cut + 1);
            }
        } else if (t == "stop" || t == "discontinue") {
            measure_.ending_stop = true;
        }
        break;
    }
    case El::direction:
        in_direction_ = true;
        dir_ = DirectionState{};
        dir_.placement_above = attribute(attrs, "placement") == "above";
        break;
    case El::wedge:
        if (in_direction_) {
            const auto t = attribute(attrs, "type");
            if (t == "crescendo" || t == "diminuendo" || t == "stop") {
                // Encoding matches Score::wedges: +1 crescendo, -1 diminuendo, 0 stop.
                dir_.wedge = t == "crescendo" ? 1 : t == "diminuendo" ? -1 : 0;
                dir_.has_wedge = true;
            }
        }
        break;
    case El::pedal:
        if (in_direction_) {
            const auto t = attribute(attrs, "type");
            // Values follow the Score::pedals encoding (0 up, 1 down, 2 change), and each one gets
            // a matching printed kind. Other type values add nothing.
            if (t == "start" || t == "resume") {
                dir_.pedal_values.push_back(1);
                dir_.pedal_kinds.push_back(MarkKind::pedal_down);
            } else if (t == "change") {
                dir_.pedal_values.push_back(2);
                dir_.pedal_kinds.push_back(MarkKind::pedal_change);
            } else if (t == "stop" || t == "discontinue") {
                dir_.pedal_values.push_back(0);
                dir_.pedal_kinds.push_back(MarkKind::pedal_up);
            }
        }
        break;
    case El::metronome:
        if (in_direction_) dir_.has_metronome = true;
        break;
    case El::beat_unit_dot:
        if (in_direction_) {
            // Dots are capped at 1000. The dotted length is undotted × (2 − 2^−dots): a quarter
            // with one dot gives 1.5 and with two dots 1.75. end() for beat-unit resets the dots,
            // so dots count only when they follow their beat-unit.
            dir_.unit_dots = std::min(dir_.unit_dots + 1, 1000);
            dir_.beat_unit = dir_.undotted_unit * (2.0 - std::ldexp(1.0, -dir_.unit_dots));
        }
        break;
    case El::sound:
        sound(attrs);
        break;
    default:
        break;
    }
    return true;
}

void MusicXmlReader::sound(std::string_view attrs) {
    // Outside a direction, sound events are timed at the current position without any offset.
    const double t = position_ / divisions_;
    const auto tempo_text = attribute(attrs, "tempo");
    std::optional<double> tempo = tempo_text ? parse_real_text(*tempo_text) : std::nullopt;
    // A tempo must parse and be greater than zero; NaN fails the test too.
    if (tempo && !(*tempo > 0.0)) tempo.reset();
    std::optional<std::int64_t> velocity;
    if (const auto d = attribute(attrs, "dynamics")) {
        // The dynamics attribute is scaled by 0.9, rounded and clamped to 1..127; for example 100
        // gives velocity 90.
        if (const auto v = parse_real_text(*d)) velocity = std::clamp<std::int64_t>(round_saturated(*v * 0.9), 1, 127);
    }
    std::optional<std::int64_t> damper;
    // "no" lifts the pedal (0); any other value presses it (1).
    if (const auto d = attribute(attrs, "damper-pedal")) damper = *d == "no" ? 0 : 1;
    if (in_direction_) {
        if (tempo) {
            dir_.sound_tempo = *tempo;
            dir_.has_sound_tempo = true;
        }
        if (velocity) {
            dir_.velocity = *velocity;
            dir_.has_velocity = true;
        }
        // Inside a direction the pedal value is queued without a pedal kind. complete_direction
        // then records the event, but no printed pedal mark.
        if (damper) dir_.pedal_values.push_back(*damper);
    } else {
        if (tempo) measure_.tempos.emplace_back(t, *tempo);
        if (velocity) measure_.dynamics.emplace_back(t, *velocity);
        if (damper) measure_.pedals.emplace_back(t, *damper);
    }
}

void MusicXmlReader::end(El el) {
    switch (el) {
    case El::divisions: {
        const auto v = parse_real_text(text());
        // A missing or unparsable value means 1. Values below 1e-9 are raised to it so the later
        // divisions never divide by zero or by a negative number.
        divisions_ = v ? std::max(*v, 1e-9) : 1.0;
        break;
    }
    case El::staves:
        // A part always has at least one staff.
        if (!parts.empty()) parts.back().staves = std::max<std::int64_t>(integer_text(text()).value_or(1), 1);
        break;
    case El::fifths:
        // Only fifths inside key counts. The current measure is marked as showing its key.
        if (parent() == El::key) {
            fifths_ = integer_text(text()).value_or(0);
            measure_.fifths = fifths_;
            measure_.key_shown = true;
        }
        break;
    case El::mode:
        if (parent() == El::key) {
            minor_ = text() == "minor";
            measure_.minor = minor_;
        }
        break;
    case El::beats:
        if (parent() == El::time) {
            // Compound counts such as "3+2" are summed to 5. Unparsable pieces are skipped, and
            // the total is at least 1.
            std::string_view rest = text();
            std::int64_t sum = 0;
            while (true) {
                const std::size_t cut = rest.find('+');
                if (const auto v = integer_text(trim_white(rest.substr(0, cut)))) sum = add_saturated(sum, *v);
                if (cut == std::string_view::npos) break;
                rest.remove_prefix(cut + 1);
            }
            beats_ = std::max<std::int64_t>(sum, 1);
            measure_.beats = beats_;
            measure_.time_shown = true;
        }
        break;
    case El::beat_type:
        beat_type_ = integer_text(text()).value_or(4);
        measure_.beat_type = beat_type_;
        break;
    case El::sign:
        if (parent() == El::clef) clef_.sign = std::string(text());
        break;
    case El::line:
        // An unparsable line becomes 2. A missing line stays 0, and complete_clef picks a default
        // from the sign.
        if (parent() == El::clef) clef_.line = integer_text(text()).value_or(2);
        break;
    case El::clef_octave_change:
        clef_.octave_change = integer_text(text()).value_or(0);
        break;
    case El::clef:
        complete_clef();
        break;
    case El::step:
        if (in_note_) note_.step = step_index(text()).value_or(0);
        break;
    case El::alter:
        if (in_note_) {
            const auto v = parse_real_text(text());
            note_.alter = v ? round_saturated(*v) : 0;
        }
        break;
    case El::octave:
        if (in_note_) note_.octave = integer_text(text()).value_or(4);
        break;
    case El::duration: {
        // Inside a note this is the note's length. Under backup it moves the position back, never
        // below zero. Under forward it moves ahead and can stretch the measure's extent, the
        // furthest time reached in quarters.
        const double d = parse_real_text(text()).value_or(0.0);
        if (in_note_) {
            note_duration_ = d;
        } else if (parent() == El::backup) {
            position_ = nonnegative(position_ - d);
        } else if (parent() == El::forward) {
            position_ += d;
            measure_.extent = max_ignoring_nan(measure_.extent, position_ / divisions_);
        }
        break;
    }
    case El::type:
        if (in_note_) {
            note_.type = note_type_power(text());
            type_seen_ = true;
        }
        break;
    case El::accidental:
        if (in_note_) note_.accidental = accidental_code(text());
        break;
    case El::voice:
        if (in_note_) note_.voice = integer_text(text()).value_or(1);
        break;
    case El::staff:
        // A direction's staff is floored at 1 before becoming 0-based, so it is never negative. A
        // note's staff gets no floor, and a missing one gives staff 0.
        if (in_direction_ && parent() == El::direction) {
            dir_.staff = add_saturated(std::max<std::int64_t>(integer_text(text()).value_or(1), 1), -1);
        } else if (in_note_) {
            const auto v = integer_text(text());
            note_.staff = v ? add_saturated(*v, -1) : 0;
        }
        break;
    case El::stem:
        if (in_note_) {
            const std::string_view t = text();
            if (t == "up") note_.flags |= kNoteStemUp;
            else if (t == "down") note_.flags |= kNoteStemDown;
        }
        break;
    case El::beam:
        if (in_note_) {
            const std::int64_t v = beam_value(text());
            if (beam_number_ == 1) note_.beam1 = v;
            else if (beam_number_ == 2) note_.beam2 = v;
            else if (beam_number_ == 3) note_.beam3 = v;
        }
        break;
    case El::actual_notes:
        if (in_note_) note_.tuplet_actual = integer_text(text()).value_or(0);
        break;
    case El::normal_notes:
        if (in_note_) note_.tuplet_normal = integer_text(text()).value_or(0);
        break;
    case El::note:
        complete_note();
        break;
    case El::measure:
        if (!parts.empty()) store_measure();
        break;
    case El::work_title:
    case El::movement_title:
        // The first title with non-empty text wins, whether it comes from work-title or
        // movement-title.
        if (title.empty()) title = std::string(text());
        break;
    case El::words:
        if (in_direction_) {
            const std::string_view t = text();
            if (!t.empty()) dir_.words.emplace_back(t);
        }
        break;
    case El::other_dynamics:
        if (in_direction_) {
            const std::string_view t = text();
            if (!t.empty()) dir_.dynamics_texts.emplace_back(t);
        }
        break;
    case El::beat_unit:
        if (in_direction_) {
            const std::string_view t = text();
            // Note names map to lengths in quarters. Any other text, "quarter" included, gives
            // 1.0. The undotted unit is saved so that dots which follow can scale it.
            dir_.beat_unit = t == "whole" ? 4.0 : t == "half" ? 2.0 : t == "eighth" ? 0.5
                             : t == "16th" ? 0.25 : t == "32nd" ? 0.125 : 1.0;
            dir_.undotted_unit = dir_.beat_unit;
            dir_.unit_dots = 0;
        }
        break;
    case El::per_minute:
        if (in_direction_) {
            const auto v = number_in_text(text());
            // has_per_minute is set only when the text holds a number. complete_direction needs
            // this flag or a sound tempo before it adds a tempo event.
            dir_.has_per_minute = v.has_value();
            if (v) dir_.per_minute = *v;
        }
        break;
    case El::offset:
        // The offset is in divisions and is added to the current position when the direction
        // completes.
        if (in_direction_ && parent() == El::direction) dir_.offset = parse_real_text(text()).value_or(0.0);
        break;
    case El::direction:
        complete_direction();
        break;
    default:
        break;
    }
}

// Estimates a measure's footprint as fixed struct sizes per element plus the lengths of its texts,
// with each timed event pair counted as 16 bytes. The subtraction cannot wrap, because
// stored_bytes_ only grows by amounts that passed this check. For example, with a cap of 1000 and
// 900 stored, a 150-byte measure sets storage_full_.
void MusicXmlReader::store_measure() {
    const WrittenMeasure& m = measure_;
    const std::size_t bytes = sizeof(WrittenMeasure) + m.number.size() + measure_text_bytes_ +
                              m.notes.size() * sizeof(ScoreNote) + m.marks.size() * sizeof(ScoreMark) +
                              m.clefs.size() * sizeof(ScoreClef) + m.endings.size() * sizeof(std::int64_t) +
                              (m.tempos.size() + m.dynamics.size() + m.wedges.size() + m.pedals.size()) * 16;
    if (storage_full_ || bytes > max_stored_bytes_ - stored_bytes_) {
        storage_full_ = true;
        return;
    }
    stored_bytes_ += bytes;
    parts.back().measures.push_back(m);
}

// A chord note starts where the preceding non-chord note started. Chord and grace notes leave the
// position unchanged, so only the first note of a chord advances time.
void MusicXmlReader::complete_note() {
    static constexpr std::int64_t kStepSemitones[7] = {0, 2, 4, 5, 7, 9, 11};
    const bool chord = (note_.flags & kNoteChord) != 0;
    const bool grace = (note_.flags & kNoteGrace) != 0;
    if (!chord) chord_start_ = position_;
    note_.start = chord_start_ / divisions_;
    note_.duration = grace ? 0.0 : note_duration_ / divisions_;
    if (!type_seen_) {
        // When no type element was read, the type is inferred from the duration. The duration is
        // floored at 1/16 quarter so that a grace note's 0.0 still gives a value.
        const auto [type, dots] = duration_to_type(max_ignoring_nan(0.0625, note_.duration));
        note_.type = type;
        note_.dots = dots;
    }
    if (is_rest_) {
        note_.key = -1;
        if (note_.flags & kNoteMeasureRest) {
            note_.type = 0;
            note_.dots = 0;
        }
    } else {
        // key = 12 × octave + step semitones + alter + 12. C4 gives 48 + 0 + 0 + 12 = 60; the
        // result is clamped to 0..127, and an out-of-range step is clamped to 0..6 first.
        std::int64_t key = mul_saturated(12, note_.octave);
        key = add_saturated(key, kStepSemitones[std::clamp<std::int64_t>(note_.step, 0, 6)]);
        key = add_saturated(key, note_.alter);
        key = add_saturated(key, 12);
        note_.key = std::clamp<std::int64_t>(key, 0, 127);
    }
    const double end = (chord || grace) ? position_ : position_ + note_duration_;
    measure_.extent = max_ignoring_nan(measure_.extent, end / divisions_);
    measure_.notes.push_back(note_);
    position_ = end;
    in_note_ = false;
}

void MusicXmlReader::complete_clef() {
    // A clef without a line gets the usual line for its sign: 4 for F, 3 for C, 2 for anything
    // else.
    if (clef_.line == 0) clef_.line = clef_.sign == "F" ? 4 : clef_.sign == "C" ? 3 : 2;
    measure_text_bytes_ += clef_.sign.size();
    measure_.clefs.push_back(clef_);
}

void MusicXmlReader::complete_direction() {
    // Time is (offset + position) / divisions in quarters, clamped at zero so a negative offset
    // cannot place the direction before the measure.
    const double t = nonnegative((dir_.offset + position_) / divisions_);
    // A sound tempo overrides the metronome. Otherwise quarters per minute = beat unit ×
    // per-minute; for example, a dotted quarter at 60 gives 1.5 × 60 = 90.
    const double tempo = dir_.has_sound_tempo ? dir_.sound_tempo : dir_.beat_unit * dir_.per_minute;
    if ((dir_.has_sound_tempo || dir_.has_per_minute) && tempo > 0.0) measure_.tempos.emplace_back(t, tempo);
    if (dir_.has_velocity) measure_.dynamics.emplace_back(t, dir_.velocity);
    if (dir_.has_wedge) measure_.wedges.emplace_back(t, dir_.wedge);
    for (std::int64_t v : dir_.pedal_values) measure_.pedals.emplace_back(t, v);

    // Each mark copies the direction's time, staff and placement. Its text length is added to the
    // measure's text bytes for the storage budget.
    auto mark = [&](MarkKind kind, std::string text, double value, double unit) {
        ScoreMark m;
        m.text = std::move(text);
        m.time = t;
        m.staff = dir_.staff;
        m.kind = kind;
        m.value = value;
        m.unit = unit;
        m.above = dir_.placement_above;
        measure_text_bytes_ += m.text.size();
        measure_.marks.push_back(std::move(m));
    };
    for (std::string& text : dir_.dynamics_texts) mark(MarkKind::dynamics, std::move(text), 0.0, 0.0);
    if (dir_.has_wedge) {
        // A wedge of type stop becomes a wedge_stop mark.
        mark(dir_.wedge > 0 ? MarkKind::crescendo : dir_.wedge < 0 ? MarkKind::diminuendo : MarkKind::wedge_stop,
             {}, 0.0, 0.0);
    }
    std::string joined;
    // All words of the direction are joined with single spaces, and runs of Unicode space are then
    // collapsed.
    for (const std::string& w : dir_.words) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    std::string words = collapse_unicode_space(joined);
    // With a metronome the words become the tempo mark's text, with value 0 when no per-minute
    // number was read. Without one, words become a tempo mark only when the direction has a sound
    // tempo or has_tempo_word accepts them.
    if (dir_.has_metronome) {
        mark(MarkKind::tempo, std::move(words), dir_.has_per_minute ? dir_.per_minute : 0.0, dir_.beat_unit);
    } else if (!words.empty()) {
        if (dir_.has_sound_tempo || has_tempo_word(words)) {
            mark(MarkKind::tempo, std::move(words), 0.0, dir_.beat_unit);
        } else {
            mark(MarkKind::words, std::move(words), 0.0, 0.0);
        }
    }
    // The marks of one direction are stored in this order: dynamics, hairpin, tempo or words, then
    // pedal.
    for (MarkKind kind : dir_.pedal_kinds) mark(kind, {}, 0.0, 0.0);
    in_direction_ = false;
}

}  // namespace

// On a read error the result carries the error and a default score. Otherwise finish_score builds
// the score from the parts within limits.unrolled_entries.
ScoreResult parse_musicxml(std::span<const std::uint8_t> bytes, const ScoreLimits& limits) {
    ScoreResult result;
    MusicXmlReader reader(limits.stored_measure_bytes);
    const std::string_view doc(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    result.error = reader.read(doc);
    if (!result.error.empty()) return result;
    result.score = finish_score(reader.parts, std::move(reader.title), limits.unrolled_entries);
    return result;
}

}  // namespace tarsel
