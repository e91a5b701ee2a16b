// Goals: ScoreFile.from_midi of a 200 KB piano MIDI file under 30 ms; ScoreFile.midi of a
// 300 KB MusicXML piano score under 10 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "music/midi_write.h"
#include "score/score_file.h"

namespace {

// A two-hand performance with some rubato, swelling velocities and a pedal every bar,
// written by the performance writer until the file is about `target` bytes.
tarsel::PackedBytes piano_midi(std::size_t target) {
    std::vector<double> notes, pedals;
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run builds the same file.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    double t = 0.0;
    tarsel::PackedBytes file;
    for (int beat = 0;; ++beat) {
        // Beat lengths vary from 0.25 to 0.33 in steps of 0.02, giving the rubato.
        const double len = 0.25 + 0.02 * static_cast<double>(next() % 5);
        // The base velocity rises by 10 every 8 beats through six levels (50 to 100), then wraps,
        // plus 0 to 7 of noise. Beat 20 gives (20/8)%6 = 2, so 70 plus noise.
        const double velocity = 50.0 + static_cast<double>((beat / 8) % 6) * 10.0 + static_cast<double>(next() % 8);
        // right hand: a melody note and a third below; left hand: a bass note every other beat
        const double key = 60.0 + static_cast<double>(next() % 24);
        // Each note is five values: start, end, key, velocity, and 0 for the right hand. The
        // melody key lies in 60 to 83; the lower note is 4 keys below and 10 softer. Both end at
        // 90% of the beat, so the notes are detached.
        notes.insert(notes.end(), {t, t + len * 0.9, key, velocity, 0, t, t + len * 0.9, key - 4, velocity - 10, 0});
        // The left-hand bass (fifth value 1) lies in keys 36 to 47 and holds for two beat lengths,
        // 15 softer than the melody.
        if (beat % 2 == 0) notes.insert(notes.end(), {t, t + 2 * len, 36.0 + static_cast<double>(next() % 12), velocity - 15, 1});
        // A pedal every four beats, pressed 0.05 after the beat and lifted 0.05 before four beat
        // lengths later.
        if (beat % 4 == 0) pedals.insert(pedals.end(), {t + 0.05, t + 4 * len - 0.05});
        t += len;
        // The whole file is written again only every 256 beats, so the returned file reaches
        // `target` and overshoots by up to 256 beats of material. The loop has no other way out.
        if (beat % 256 == 255) {
            file = tarsel::write_performance_midi(notes, pedals, std::vector<std::string>{"Right", "Left"});
            if (file.size() >= target) return file;
        }
    }
}

std::string piano_musicxml(std::size_t target) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><score-partwise version=\"4.0\"><work><work-title>Bench</work-title>"
        "</work><part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list><part id=\"P1\">";
    const char* steps[] = {"C", "D", "E", "F", "G", "A", "B"};
    const char* levels[] = {"p", "mp", "mf", "f"};
    // The length is checked before each measure, and the closing tags are added after the loop.
    for (int m = 1; doc.size() < target; ++m) {
        doc += "<measure number=\"" + std::to_string(m) + "\">";
        if (m == 1) {
            // Measure 1 sets a key of two flats, 4/4 time, two staves and a metronome of 96 to the
            // quarter.
            doc += "<attributes><divisions>4</divisions><key><fifths>-2</fifths></key><time><beats>4</beats>"
                   "<beat-type>4</beat-type></time><staves>2</staves><clef number=\"1\"><sign>G</sign><line>2</line>"
                   "</clef><clef number=\"2\"><sign>F</sign><line>4</line></clef></attributes>"
                   "<direction placement=\"above\"><direction-type><metronome><beat-unit>quarter</beat-unit>"
                   "<per-minute>96</per-minute></metronome></direction-type><sound tempo=\"96\"/></direction>";
        }
        // Dynamics step through p, mp, mf, f every four measures: m = 1 gives p, m = 5 gives mp, m
        // = 13 gives f, and m = 17 starts again at p. Each one opens a crescendo that stops at
        // measures where m % 4 == 3.
        if (m % 4 == 1) {
            doc += std::string("<direction><direction-type><dynamics><") + levels[(m / 4) % 4] +
                   "/></dynamics></direction-type></direction><direction><direction-type><wedge type=\"crescendo\"/>"
                   "</direction-type></direction>";
        }
        if (m % 4 == 3) doc += "<direction><direction-type><wedge type=\"stop\"/></direction-type></direction>";
        // A pedal starts on odd measures and is stopped at the end of the following even measure.
        if (m % 2 == 1) doc += "<direction><direction-type><pedal type=\"start\"/></direction-type></direction>";
        // Eight eighths of duration 2 fill the 16 divisions of staff 1; even i adds a chord note
        // two steps up, in octave 4.
        for (int i = 0; i < 8; ++i) {
            const int step = (m * 3 + i) % 7;
            doc += std::string("<note><pitch><step>") + steps[step] + "</step><octave>5</octave></pitch><duration>2"
                   "</duration><voice>1</voice><type>eighth</type><stem>up</stem><staff>1</staff></note>";
            if (i % 2 == 0) {
                doc += std::string("<note><chord/><pitch><step>") + steps[(step + 2) % 7] +
                       "</step><octave>4</octave></pitch><duration>2</duration><voice>1</voice><type>eighth</type>"
                       "<stem>up</stem><staff>1</staff></note>";
            }
        }
        doc += "<backup><duration>16</duration></backup>";
        // Two tied halves on the same pitch, 8 + 8, fill staff 2 after the backup.
        doc += std::string("<note><pitch><step>") + steps[m % 7] + "</step><octave>2</octave></pitch><duration>8"
               "</duration><tie type=\"start\"/><voice>5</voice><type>half</type><staff>2</staff></note>";
        doc += std::string("<note><pitch><step>") + steps[m % 7] + "</step><octave>2</octave></pitch><duration>8"
               "</duration><tie type=\"stop\"/><voice>5</voice><type>half</type><staff>2</staff></note>";
        if (m % 2 == 0) doc += "<direction><direction-type><pedal type=\"stop\"/></direction-type></direction>";
        doc += "</measure>";
    }
    return doc + "</part></score-partwise>";
}

void BM_FromMidi(benchmark::State& state) {
    // The file is built once, outside the timed loop. A first read checks for an "error" entry and
    // records how many notes came out.
    const tarsel::PackedBytes file = piano_midi(200 * 1024);
    const tarsel::ValueDict first = tarsel::score_file_from_midi(file);
    if (first.find("error") != nullptr) state.SkipWithError("the file did not read");
    const tarsel::Value* notes = first.find("notes");
    state.counters["score_notes"] = notes ? static_cast<double>(notes->as<tarsel::PackedFloat64>().size() / 19) : 0.0;
    for (auto _ : state) {
        tarsel::ValueDict d = tarsel::score_file_from_midi(file);
        benchmark::DoNotOptimize(d);
    }
    state.counters["file_kb"] = static_cast<double>(file.size()) / 1024.0;
}
BENCHMARK(BM_FromMidi)->Unit(benchmark::kMillisecond);

void BM_Midi(benchmark::State& state) {
    const std::string doc = piano_musicxml(300 * 1024);
    // The XML text is copied byte for byte into the packed input the reader takes.
    const tarsel::PackedBytes bytes(doc.begin(), doc.end());
    // One untimed call first, to confirm the score converts without an "error" entry.
    if (tarsel::score_file_midi(bytes).find("error") != nullptr) state.SkipWithError("the score did not play");
    for (auto _ : state) {
        tarsel::ValueDict d = tarsel::score_file_midi(bytes);
        benchmark::DoNotOptimize(d);
    }
    state.counters["file_kb"] = static_cast<double>(bytes.size()) / 1024.0;
}
BENCHMARK(BM_Midi)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
