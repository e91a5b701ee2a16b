// Tokenizer throughput on a large piano score (compare with `xmllint --stream`, run on the
// same file in the same run), and a typical score read all the way to the dictionary.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "score/read_score.h"
#include "score/score_dictionary.h"
#include "score/xml_tokenizer.h"

namespace tarsel {
namespace {

// Builds one <note> element. Its layout position comes from the arguments: default-x is 80 + 7 ×
// duration (duration 2 gives 94) and default-y is -(40 + octave) (octave 4 gives -44). The stem
// points down on staff 1 and up on any other staff. `extra` is placed just after <staff> inside
// the note, which is where the beam lines go.
std::string note(const char* step, int octave, int duration, const char* type, int staff, int voice,
                 const char* extra) {
    // snprintf cuts off anything past 511 characters, so `extra` and the strings passed in must
    // stay short for the note to stay whole.
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "      <note default-x=\"%d\" default-y=\"-%d\">\n        <pitch>\n          <step>%s</step>\n"
                  "          <octave>%d</octave>\n        </pitch>\n        <duration>%d</duration>\n"
                  "        <voice>%d</voice>\n        <type>%s</type>\n        <stem>%s</stem>\n"
                  "        <staff>%d</staff>%s\n      </note>\n",
                  80 + duration * 7, 40 + octave, step, octave, duration, voice, type,
                  staff == 1 ? "down" : "up", staff, extra);
    return buf;
}

// A two-staff piano score in the shape notation programs write, about `bytes` long.
std::string piano_score(std::size_t bytes) {
    // Indexed modulo 7, so pitches cycle C to B as the measure and note counters grow.
    static const char* steps[] = {"C", "D", "E", "F", "G", "A", "B"};
    // Declaration, DOCTYPE, a part list with the single part P1, and the opening of that part;
    // every measure is appended inside it.
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
        "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 4.0 Partwise//EN\" "
        "\"http://www.musicxml.org/dtds/partwise.dtd\">\n<score-partwise version=\"4.0\">\n"
        "  <work>\n    <work-title>Study in C</work-title>\n  </work>\n"
        "  <part-list>\n    <score-part id=\"P1\">\n      <part-name>Piano</part-name>\n    </score-part>\n"
        "  </part-list>\n  <part id=\"P1\">\n";
    // The tail is kept apart so the loop can count its length. Measures are added while header +
    // measures + tail is still below `bytes`, so the result is at least `bytes` long (if any
    // measure fits) and overshoots by less than one measure.
    const std::string tail = "  </part>\n</score-partwise>\n";
    for (int m = 1; doc.size() + tail.size() < bytes; ++m) {
        doc += "    <measure number=\"" + std::to_string(m) + "\" width=\"231.5\">\n";
        // Only the first measure carries attributes. Divisions 4 per quarter makes an eighth 2 and
        // a quarter 4, so a 4/4 measure spans 16.
        if (m == 1) {
            doc += "      <attributes>\n        <divisions>4</divisions>\n        <key>\n          <fifths>0</fifths>\n"
                   "        </key>\n        <time>\n          <beats>4</beats>\n          <beat-type>4</beat-type>\n"
                   "        </time>\n        <staves>2</staves>\n        <clef number=\"1\">\n          <sign>G</sign>\n"
                   "          <line>2</line>\n        </clef>\n        <clef number=\"2\">\n          <sign>F</sign>\n"
                   "          <line>4</line>\n        </clef>\n      </attributes>\n";
        }
        // An mf marking opens measures 1, 5, 9 and so on.
        if (m % 4 == 1) {
            doc += "      <direction placement=\"below\">\n        <direction-type>\n          <dynamics>\n"
                   "            <mf/>\n          </dynamics>\n        </direction-type>\n        <staff>1</staff>\n"
                   "        <sound dynamics=\"88.89\"/>\n      </direction>\n";
        }
        // Staff 1 gets eight eighths of duration 2, totalling 16, one full measure. Beams begin on
        // even i and end on odd i, pairing the notes. The octave is 5 when i is a multiple of 3
        // and 4 otherwise.
        for (int i = 0; i < 8; ++i) {
            const char* beam = i % 2 == 0 ? "\n        <beam number=\"1\">begin</beam>" : "\n        <beam number=\"1\">end</beam>";
            doc += note(steps[(m + i) % 7], 4 + (i % 3 == 0), 2, "eighth", 1, 1, beam);
        }
        // Moves back 16 divisions so staff 2 starts again at the measure's first beat.
        doc += "      <backup>\n        <duration>16</duration>\n      </backup>\n";
        // Four quarters in octaves 2 and 3 fill staff 2; at i = 0 and 2 a second note is stacked
        // on the one just written.
        for (int i = 0; i < 4; ++i) {
            doc += note(steps[(m * 3 + i) % 7], 2 + (i % 2), 4, "quarter", 2, 5, "");
            if (i % 2 == 0) {
                std::string chord = note(steps[(m * 3 + i + 2) % 7], 3, 4, "quarter", 2, 5, "");
                // <chord/> goes before <pitch> so this note sounds with the previous note instead
                // of advancing time.
                chord.insert(chord.find("<pitch>"), "<chord/>\n        ");
                doc += chord;
            }
        }
        doc += "    </measure>\n";
    }
    return doc + tail;
}

const std::string& large_score() {
    // Built once, on first use, and shared by three benchmarks. It is first called before a timed
    // loop starts, so building the 30 MiB (31,457,280 bytes) is not timed.
    static const std::string doc = piano_score(30u << 20);
    return doc;
}

void BM_TokenizeLargeScore(benchmark::State& state) {
    const std::string& doc = large_score();
    for (auto _ : state) {
        // A fresh tokenizer each iteration, so every pass reads the whole document from its start.
        XmlTokenizer tok(doc);
        std::size_t events = 0;
        while (true) {
            const XmlEvent e = tok.next();
            // Both eof and error end the pass. DoNotOptimize on the count keeps the loop from
            // being dropped.
            if (e.kind == XmlEventKind::eof || e.kind == XmlEventKind::error) break;
            ++events;
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TokenizeLargeScore)->Unit(benchmark::kMillisecond);

// The same file through libxml2's streaming reader, as a yardstick; skipped without xmllint.
void BM_XmllintStreamLargeScore(benchmark::State& state) {
    const std::string path = "/tmp/tarsel-score-bench.xml";
    std::ofstream(path, std::ios::binary) << large_score();
    // `command -v` through the shell exits nonzero when xmllint is not on the PATH.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
        state.SkipWithError("skipped: xmllint not installed (Debian libxml2-utils)");
        return;
    }
    const std::string cmd = "xmllint --stream --noout " + path;
    for (auto _ : state) {
        // Each iteration starts a shell and xmllint, so process start is part of the time. Real
        // time is used because the child's work does not show in this process's CPU time.
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("xmllint failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large_score().size()));
    std::remove(path.c_str());
}
BENCHMARK(BM_XmllintStreamLargeScore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadLargeScore(benchmark::State& state) {
    const std::string& doc = large_score();
    for (auto _ : state) {
        // The string's characters are handed over as unsigned bytes with their length.
        ScoreResult r = read_score({reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()});
        if (!r.error.empty()) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r.score.notes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadLargeScore)->Unit(benchmark::kMillisecond);

// A typical 300 KB piano score, read and turned into the dictionary scripts receive.
void BM_ReadTypicalScoreToDictionary(benchmark::State& state) {
    static const std::string doc = piano_score(300u << 10);
    for (auto _ : state) {
        ScoreResult r = read_score({reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()});
        if (!r.error.empty()) state.SkipWithError(r.error.c_str());
        // Turning the score into the dictionary is timed together with reading it.
        ValueDict d = score_to_dictionary(r.score);
        benchmark::DoNotOptimize(d.entries.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadTypicalScoreToDictionary)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarsel

BENCHMARK_MAIN();
