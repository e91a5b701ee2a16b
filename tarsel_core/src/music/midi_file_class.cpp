/*
 * Turns MIDI file bytes into an engine dictionary, and notes back into MIDI bytes, as the two
 * static methods of the engine class MidiFile. midi_file_parse passes the reader a callback, which
 * the reader calls with its thread-kept result only when reading succeeds. fill copies every list
 * into engine values while that storage is still live. On failure the reader's error text becomes
 * the dictionary's only entry.
 */
#include "music/midi_file_class.h"

#include "music/midi_read.h"
#include "music/midi_write.h"

namespace tarsel {

namespace {

void fill(const MidiFileData& data, ValueDict& dict) {
    // start and end are floats; key, velocity, hand and track ints.
    NumberRows notes{6, 0b111100, {}};
    // Reserving all six values per note up front lets the flat list grow only once.
    notes.values.reserve(data.notes.size() * 6);
    for (const NoteRow& n : data.notes) {
        notes.values.insert(notes.values.end(), {n.start, n.end, static_cast<double>(n.key),
                                                 static_cast<double>(n.velocity), static_cast<double>(n.hand),
                                                 static_cast<double>(n.track)});
    }
    ValueArray tracks;
    for (const TrackSummary& t : data.tracks) {
        ValueDict d;
        d.set("name", t.name);
        d.set("notes", t.notes);
        d.set("lo", t.lo);
        d.set("hi", t.hi);
        tracks.push_back(std::move(d));
    }
    ValueArray pedals;
    for (const PedalRow& p : data.pedals) pedals.push_back(ValueArray{p.down, p.up});
    ValueArray beats;
    beats.reserve(data.beats.size());
    for (const MidiBeat& b : data.beats) beats.push_back(ValueArray{b.time, b.downbeat});
    ValueArray marks;
    for (const MidiMark& m : data.marks) marks.push_back(ValueArray{m.time, m.text});
    ValueArray lyrics;
    for (const LyricLine& l : data.lyrics) lyrics.push_back(ValueArray{l.start, l.end, l.text});
    ValueArray keys;
    for (const MidiKeyChange& k : data.keys) keys.push_back(ValueArray{k.time, k.fifths, k.minor});
    // Flattened as triples of beat, beats and beat type, so a reader steps through it by three.
    PackedFloat64 times;
    for (const TimeChangeRow& t : data.times) {
        times.push_back(t.beat);
        times.push_back(static_cast<double>(t.beats));
        times.push_back(static_cast<double>(t.beat_type));
    }

    // Keys are set in the order the header promises.
    dict.set("notes", std::move(notes));
    dict.set("tracks", std::move(tracks));
    dict.set("pedals", std::move(pedals));
    dict.set("bars", PackedFloat32(data.bars));
    dict.set("beats", std::move(beats));
    dict.set("bpm", data.bpm);
    dict.set("marks", std::move(marks));
    dict.set("lyrics", std::move(lyrics));
    dict.set("keys", std::move(keys));
    dict.set("quarters", PackedFloat64(data.quarters));
    dict.set("times", std::move(times));
}

}  // namespace

// The data given to the callback is the reader's kept storage, emptied when the read ends, so
// everything must be copied inside fill.
ValueDict midi_file_parse(const PackedBytes& bytes) {
    ValueDict dict;
    // The reader's output lists are this thread's own and keep their storage from call to
    // call, within the reader's bound; the engine values are built straight from them.
    if (const char* error = read_midi_file_kept(bytes, [&](const MidiFileData& data) { fill(data, dict); }))
        dict.set("error", std::string(error));
    return dict;
}

PackedBytes midi_file_write(const PackedFloat64& notes, const PackedFloat64& pedals, const PackedStrings& names) {
    return write_performance_midi(notes, pedals, names);
}

}  // namespace tarsel

#include "engine/binding.h"

namespace tarsel {
namespace {

struct MidiFileInstance {};

const ClassDef midi_file_class = define_class<MidiFileInstance>("MidiFile", "RefCounted", Stage::core)
    .static_method("parse", &midi_file_parse, {"bytes"})
    .static_method("write", &midi_file_write, {"notes", "pedals", "names"});

}  // namespace
}  // namespace tarsel
