// The MusicXML reader on small partwise documents, one behaviour per document.
#include "score/musicxml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "score/musicxml_parts.h"

namespace tarsel {
namespace {

// Passes the string's characters to the reader as a byte span, so tests can feed XML text
// literals; limits take ScoreLimits' own defaults unless a test passes a smaller budget, as
// UnrollingIsCapped does.
ScoreResult parse(std::string_view xml, const ScoreLimits& limits = {}) {
    return parse_musicxml({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()}, limits);
}

// A partwise document with one part per argument; each argument is the part's content.
std::string partwise(std::vector<std::string> parts) {
    // Only P1 is declared in the part-list however many parts follow, so
    // PartsMergeOntoOneStaffSequence also expects the reader to accept a part P2 that has no
    // score-part entry.
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<score-partwise version=\"4.0\">"
                      "<part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list>";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Parts get ids from their argument order, counting from 1: the first argument is P1, the
        // second P2.
        doc += "<part id=\"P" + std::to_string(i + 1) + "\">" + parts[i] + "</part>";
    }
    return doc + "</score-partwise>";
}

// The number defaults to "1"; tests that need the pickup "0", distinct numbers or a number with
// bad UTF-8 pass their own.
std::string measure(const std::string& content, const std::string& number = "1") {
    return "<measure number=\"" + number + "\">" + content + "</measure>";
}

// `extra` is placed inside the note after the duration, which is where the tests put voice, type,
// stem, staff, tie and notations.
std::string pitch(const char* step, int octave, int duration, const std::string& extra = "") {
    return "<note><pitch><step>" + std::string(step) + "</step><octave>" + std::to_string(octave) +
           "</octave></pitch><duration>" + std::to_string(duration) + "</duration>" + extra + "</note>";
}

// The check is non-fatal, so the caller still gets the score and can go on checking it; the
// document is streamed into the failure message to show which input failed.
Score read_ok(const std::string& xml) {
    ScoreResult r = parse(xml);
    EXPECT_EQ(r.error, "") << xml;
    return r.score;
}

TEST(MusicXml, Errors) {
    // The cases cover bytes that are not XML, a partwise root without a part, a part not directly
    // under the root, a prefixed root, and a timewise root or timewise element anywhere, which
    // gives the timewise error even inside a partwise measure.
    struct Case {
        std::string doc;
        const char* error;
    } cases[] = {
        {"", kErrNotScore},
        {"PK", kErrNotScore},
        {"<score-partwise/>", kErrNotScore},
        {"<score-partwise><part-list/></score-partwise>", kErrNotScore},
        {"<score-partwise><x><part>" + measure(pitch("C", 4, 1)) + "</part></x></score-partwise>", kErrNotScore},
        {"<mx:score-partwise><part/></mx:score-partwise>", kErrNotScore},
        {"<score-timewise><measure><part/></measure></score-timewise>", kErrScoreTimewise},
        {"<score-partwise><part><measure><score-timewise/></measure></part></score-partwise>", kErrScoreTimewise},
        // Truncated and malformed documents never give a partial score.
        {"<score-partwise><part>" + measure(pitch("C", 4, 1)) + "</part>", kErrNotScore},
        {"<score-partwise><part>" + measure(pitch("C", 4, 1)) + "</part></score-partwise", kErrNotScore},
        {"<score-partwise><part><measure></part></measure></score-partwise>", kErrNotScore},
    };
    // Each case must give exactly its error and an empty score: no measures and no notes, even
    // when a whole measure was read before the document broke off.
    for (const Case& c : cases) {
        const ScoreResult r = parse(c.doc);
        EXPECT_EQ(r.error, c.error) << c.doc;
        EXPECT_TRUE(r.score.measures.empty() && r.score.notes.empty());
    }
    EXPECT_EQ(parse(partwise({""})).error, "");  // a part without measures is a score
}

TEST(MusicXml, NotesChordsGraceBackupForward) {
    const std::string attrs =
        "<attributes><divisions>2</divisions><key><fifths>-3</fifths><mode>minor</mode></key>"
        "<time><beats>3+2</beats><beat-type>8</beat-type></time><staves>2</staves>"
        "<clef number=\"1\"><sign>G</sign><line>2</line></clef><clef number=\"2\"><sign>F</sign></clef></attributes>";
    const std::string content =
        attrs + pitch("C", 4, 2, "<voice>1</voice><type>quarter</type><stem>up</stem><staff>1</staff>") +
        pitch("E", 4, 2, "<type>quarter</type>").insert(6, "<chord/>").replace(0, 0, "") +
        "<note><grace slash=\"yes\"/><pitch><step>D</step><octave>4</octave></pitch><type>eighth</type></note>" +
        pitch("G", 4, 3, "<tie type=\"start\"/><notations><slur type=\"start\"/><articulations><accent/>"
                         "<staccato/></articulations><fermata/></notations>") +
        "<backup><duration>10</duration></backup>"
        "<note><rest measure=\"yes\"/><duration>8</duration><voice>2</voice><staff>2</staff></note>"
        "<forward><duration>4</duration></forward>";
    // Position trace in divisions: C4 runs 0 to 2, the chord member and grace note add nothing, G4
    // runs 2 to 5, the backup of 10 is expected to stop at the measure start, and the rest then
    // starts at 0.
    const Score s = read_ok(partwise({measure(content)}));
    ASSERT_EQ(s.measures.size(), 1u);
    const ScoreMeasure& m = s.measures[0];
    EXPECT_EQ(m.len, 6.0);  // the rest ends at 8 divisions, the forward reaches 12
    EXPECT_EQ(m.beats, 5);
    EXPECT_EQ(m.beat_type, 8);
    EXPECT_EQ(m.fifths, -3);
    EXPECT_TRUE(m.minor && m.time_shown && m.key_shown);
    ASSERT_EQ(m.clefs.size(), 2u);
    EXPECT_EQ(m.clefs[0].line, 2);
    EXPECT_EQ(m.clefs[1].staff, 1);
    EXPECT_EQ(m.clefs[1].line, 4);
    EXPECT_EQ(s.staves, 2);

    // The expected list is in start order, so the rest written last is third, before the grace
    // note and G4 at 1.0; G4 has no type, so its 3 divisions (1.5 quarters) are expected as type 2
    // with one dot.
    struct Want {
        double start, duration;
        std::int64_t staff, voice, key, type, dots, flags;
    } want[] = {
        {0.0, 1.0, 0, 1, 60, 2, 0, kNoteStemUp},
        {0.0, 1.0, 0, 1, 64, 2, 0, kNoteChord},
        {0.0, 4.0, 1, 2, -1, 0, 0, kNoteMeasureRest},
        {1.0, 0.0, 0, 1, 62, 3, 0, kNoteGrace | kNoteGraceSlash},
        {1.0, 1.5, 0, 1, 67, 2, 1, kNoteTieStart | kNoteSlurStart | kNoteAccent | kNoteStaccato | kNoteFermata},
    };
    // Fatal, so the loop below never indexes past a short notes vector.
    ASSERT_EQ(s.notes.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const ScoreNote& n = s.notes[i];
        const Want& w = want[i];
        EXPECT_EQ(n.start, w.start) << i;
        EXPECT_EQ(n.duration, w.duration) << i;
        EXPECT_EQ(n.staff, w.staff) << i;
        EXPECT_EQ(n.voice, w.voice) << i;
        EXPECT_EQ(n.key, w.key) << i;
        EXPECT_EQ(n.type, w.type) << i;
        EXPECT_EQ(n.dots, w.dots) << i;
        EXPECT_EQ(n.flags, w.flags) << i;
        // Every note lies in the single measure, index 0.
        EXPECT_EQ(n.measure, 0) << i;
    }
}

TEST(MusicXml, PitchAndValueFallbacks) {
    struct Case {
        std::string note;
        std::int64_t key, alter, type, dots;
    } cases[] = {
        // Without type or duration a note counts as a 64th.
        {"<pitch><step>C</step><alter>-1</alter><octave>4</octave></pitch>", 59, -1, 6, 0},
        {"<pitch><step>C</step><alter>0.5</alter><octave>4</octave></pitch>", 61, 1, 6, 0},
        {"<pitch><step>C</step><alter>x</alter><octave>4</octave></pitch>", 60, 0, 6, 0},
        {"<pitch><step>H</step><octave>x</octave></pitch>", 60, 0, 6, 0},
        {"<pitch><step>B</step><octave>9223372036854775807</octave></pitch>", 127, 0, 6, 0},
        {"<pitch><step>C</step><alter>-1e300</alter><octave>-9223372036854775808</octave></pitch>", 0, INT64_MIN, 6, 0},
        {"<pitch><step>A</step><octave>0</octave></pitch><type>maxima</type><dot/><dot/>", 21, 0, -1, 2},
        {"<pitch><step>G</step><octave>4</octave></pitch><duration>3</duration>", 67, 0, 1, 1},
        {"<grace/><pitch><step>G</step><octave>4</octave></pitch><dot/>", 67, 0, 6, 0},
    };
    // Each note is alone in a measure at the default divisions; without type or duration it is a
    // 64th, type 6.
    for (const Case& c : cases) {
        const Score s = read_ok(partwise({measure("<note>" + c.note + "</note>")}));
        ASSERT_EQ(s.notes.size(), 1u) << c.note;
        // Expected keys: C4 is 60, so the alter of -1 gives 59, an alter of 0.5 rounds up to 61,
        // an unreadable alter adds 0, and an unknown step with an unreadable octave falls back to
        // 60.
        EXPECT_EQ(s.notes[0].key, c.key) << c.note;
        // The huge octaves clamp the key to 127 and 0, while the alter of -1e300 is expected to
        // saturate at INT64_MIN rather than be dropped.
        EXPECT_EQ(s.notes[0].alter, c.alter) << c.note;
        // "maxima" gives type -1; a duration of 3 quarters with no type gives type 1 with one dot,
        // a dotted half.
        EXPECT_EQ(s.notes[0].type, c.type) << c.note;
        // A grace note is expected to lose its dot, keeping 0 dots.
        EXPECT_EQ(s.notes[0].dots, c.dots) << c.note;
    }
}

TEST(MusicXml, SignaturesAndClefs) {
    struct Case {
        std::string attributes;
        std::int64_t beats, beat_type, line;
    } cases[] = {
        {"<time><beats>3+2</beats><beat-type>8</beat-type></time><clef><sign>F</sign></clef>", 5, 8, 4},
        {"<time><beats>3/8</beats><beat-type>x</beat-type></time><clef><sign>C</sign></clef>", 1, 4, 3},
        {"<time><beats> 2 + x + 2 </beats></time><clef><sign>percussion</sign><line>0</line></clef>", 4, 4, 2},
        {"<time><beats>-7</beats></time><clef><sign>F</sign><line>x</line></clef>", 1, 4, 2},
        {"<beats>7</beats><clef><sign>FF</sign><line>5</line></clef>", 4, 4, 5},  // beats outside time
    };
    for (const Case& c : cases) {
        // Every case is one attributes block in one measure; the expected clef is the only clef
        // read.
        const Score s = read_ok(partwise({measure("<attributes>" + c.attributes + "</attributes>")}));
        ASSERT_EQ(s.measures.size(), 1u);
        // Beats are expected as the sum of the integer terms of a "+" list, skipping other terms
        // (" 2 + x + 2 " gives 4); "3/8" and "-7" are expected as 1, and beats outside <time>
        // leave the default 4.
        EXPECT_EQ(s.measures[0].beats, c.beats) << c.attributes;
        // An unreadable beat-type or none at all leaves 4.
        EXPECT_EQ(s.measures[0].beat_type, c.beat_type) << c.attributes;
        ASSERT_EQ(s.measures[0].clefs.size(), 1u);
        EXPECT_EQ(s.measures[0].clefs[0].line, c.line) << c.attributes;
    }
}

TEST(MusicXml, TitlesEntitiesAndMarkup) {
    // An undeclared entity empties the text, so the movement title is the first non-empty.
    const std::string head =
        "<work><work-title>&nbsp;</work-title></work><movement-title>Pr&#xE9;lude &amp; Fugue</movement-title>";
    std::string doc = partwise({measure(pitch("C", 4, 1))});
    // The title elements go before the part-list, where a score header holds them.
    doc.insert(doc.find("<part-list>"), head);
    const Score s = read_ok(doc);
    // "&#xE9;" is expected as its two UTF-8 bytes and "&amp;" as "&"; the work title, emptied by
    // the undeclared entity, is passed over.
    EXPECT_EQ(s.title, "Pr\xC3\xA9lude & Fugue");

    // A byte-order mark changes nothing; comments and CDATA neither replace nor clear text.
    const std::string with_markup = partwise({measure(
        "<note><pitch><step>D<!-- x --></step><octave><![CDATA[9]]>5</octave></pitch><duration>1</duration></note>")});
    const Score a = read_ok(with_markup);
    const Score b = read_ok("\xEF\xBB\xBF" + with_markup);
    ASSERT_EQ(a.notes.size(), 1u);
    // 74 is D in octave 5 (D4 is 62, plus 12), so the CDATA "9" adds nothing to the octave and the
    // comment does not split "D".
    EXPECT_EQ(a.notes[0].key, 74);
    EXPECT_EQ(b.notes[0].key, 74);

    // Prefixed names, and notes or measures written as empty elements, are not read.
    const Score c = read_ok(partwise({measure("<mx:note><pitch><step>D</step></pitch></mx:note><note/>") + "<measure/>"}));
    EXPECT_EQ(c.notes.size(), 0u);
    EXPECT_EQ(c.measures.size(), 1u);
}

// One measure of 4/4 with `directions` placed after a quarter note (divisions 2).
Score with_directions(const std::string& directions) {
    // At divisions 2 the first C4 ends at quarter 1.0, where each direction lands unless its
    // offset moves it; the last C4 of 6 divisions fills the measure to 4 quarters.
    return read_ok(partwise({measure("<attributes><divisions>2</divisions></attributes>" + pitch("C", 4, 2) +
                                     directions + pitch("C", 4, 6))}));
}

TEST(MusicXml, Directions) {
    struct Case {
        const char* name;
        std::string xml;
        // Tempos are (time, value) pairs; dynamics and pedals pair a time with an integer value.
        std::vector<std::pair<double, double>> tempos;
        std::vector<std::pair<double, std::int64_t>> dynamics, pedals;
        std::vector<ScoreMark> marks;
    } cases[] = {
        {"mf",
         "<direction placement=\"above\"><direction-type><dynamics><mf/></dynamics></direction-type><staff>2</staff></direction>",
         {}, {{1.0, 80}}, {}, {{"mf", 1.0, 0.0, 1, MarkKind::dynamics, 0.0, 0.0, true}}},
        {"sfz and other",
         "<direction><direction-type><dynamics><sfz/><other-dynamics>sempre</other-dynamics></dynamics></direction-type></direction>",
         {}, {}, {},
         {{"sfz", 1.0, 0.0, 0, MarkKind::dynamics, 0.0, 0.0, false},
          {"sempre", 1.0, 0.0, 0, MarkKind::dynamics, 0.0, 0.0, false}}},
        {"dotted metronome",
         "<direction><direction-type><metronome><beat-unit>quarter</beat-unit><beat-unit-dot/>"
         "<per-minute>60</per-minute></metronome></direction-type></direction>",
         {{1.0, 90.0}}, {}, {}, {{"", 1.0, 0.0, 0, MarkKind::tempo, 60.0, 1.5, false}}},
        {"metronome range with words",
         "<direction><direction-type><words>Andante</words></direction-type><direction-type><metronome>"
         "<beat-unit>half</beat-unit><per-minute>c. 72-80</per-minute></metronome></direction-type></direction>",
         {{1.0, 144.0}}, {}, {}, {{"Andante", 1.0, 0.0, 0, MarkKind::tempo, 72.0, 2.0, false}}},
        {"sound in direction",
         "<direction><direction-type><words>Allegro</words></direction-type>"
         "<sound tempo=\"132\" dynamics=\"100\" damper-pedal=\"no\"/></direction>",
         {{1.0, 132.0}}, {{1.0, 90}}, {{1.0, 0}}, {{"Allegro", 1.0, 0.0, 0, MarkKind::tempo, 0.0, 1.0, false}}},
        {"sound outside direction", "<sound tempo=\"120\" dynamics=\"200\" damper-pedal=\"yes\"/><sound tempo=\"-5\" dynamics=\"0.5\"/>",
         {{1.0, 120.0}}, {{1.0, 127}, {1.0, 1}}, {{1.0, 1}}, {}},
        {"tempo words", "<direction><direction-type><words>poco  rit.</words></direction-type></direction>",
         {}, {}, {}, {{"poco rit.", 1.0, 0.0, 0, MarkKind::tempo, 0.0, 1.0, false}}},
        {"plain words joined",
         "<direction><direction-type><words> a </words><words>tempo  </words><words>dolce</words></direction-type></direction>",
         {}, {}, {}, {{"a tempo dolce", 1.0, 0.0, 0, MarkKind::tempo, 0.0, 1.0, false}}},
        {"words", "<direction><direction-type><words>dolce</words></direction-type></direction>",
         {}, {}, {}, {{"dolce", 1.0, 0.0, 0, MarkKind::words, 0.0, 0.0, false}}},
        {"negative offset", "<direction><direction-type><words>dolce</words></direction-type><offset>-10</offset></direction>",
         {}, {}, {}, {{"dolce", 0.0, 0.0, 0, MarkKind::words, 0.0, 0.0, false}}},
        {"pedals",
         "<direction><direction-type><pedal type=\"start\"/></direction-type></direction>"
         "<direction><direction-type><pedal type=\"change\"/><pedal type=\"continue\"/></direction-type><offset>2</offset></direction>",
         {}, {}, {{1.0, 1}, {2.0, 2}},
         {{"", 1.0, 0.0, 0, MarkKind::pedal_down, 0.0, 0.0, false},
          {"", 2.0, 0.0, 0, MarkKind::pedal_change, 0.0, 0.0, false}}},
        {"wedge continue", "<direction><direction-type><wedge type=\"continue\"/></direction-type></direction>", {}, {}, {}, {}},
        {"dynamics outside a direction", "<dynamics><ff/></dynamics>", {}, {}, {}, {}},
    };
    // Worked values: a dotted quarter at 60 gives 90 per quarter (60 × 1.5), a half at 72 gives
    // 144; a sound dynamics of 100 gives 90, 200 is capped at 127, 0.5 gives 1, and tempo -5 is
    // skipped.
    for (const Case& c : cases) {
        const Score s = with_directions(c.xml);
        // Pedal start gives 1 and change 2, while continue gives nothing; an offset of 2 divisions
        // adds one quarter (2.0), and an offset of -10 is expected to clamp the mark to 0.0.
        EXPECT_EQ(s.tempos, c.tempos) << c.name;
        EXPECT_EQ(s.dynamics, c.dynamics) << c.name;
        EXPECT_EQ(s.pedals, c.pedals) << c.name;
        ASSERT_EQ(s.marks.size(), c.marks.size()) << c.name;
        for (std::size_t i = 0; i < c.marks.size(); ++i) {
            const ScoreMark& got = s.marks[i];
            const ScoreMark& want = c.marks[i];
            // Words are trimmed and runs of spaces collapsed; texts such as "rit." or "a tempo"
            // are expected as tempo marks with unit 1.0, plain "dolce" as words.
            EXPECT_EQ(got.text, want.text) << c.name;
            EXPECT_EQ(got.time, want.time) << c.name;
            EXPECT_EQ(got.staff, want.staff) << c.name;
            EXPECT_EQ(got.kind, want.kind) << c.name;
            EXPECT_EQ(got.value, want.value) << c.name;
            EXPECT_EQ(got.unit, want.unit) << c.name;
            EXPECT_EQ(got.above, want.above) << c.name;
        }
    }
}

// The offset is in divisions and the staff is written as in the document, counting from 1.
std::string wedge(const char* type, int staff, int offset) {
    return std::string("<direction><direction-type><wedge type=\"") + type + "\"/></direction-type><offset>" +
           std::to_string(offset) + "</offset><staff>" + std::to_string(staff) + "</staff></direction>";
}

TEST(MusicXml, HairpinsPairWithTheirStops) {
    // At divisions 2 an offset of 2 is one quarter: the crescendo opens on staff 1 at 1.0, the
    // stop on staff 2 at 1.5 leaves it open, and the staff 1 stop closes it at 2.0.
    const Score s = with_directions(
        wedge("crescendo", 1, 0) + wedge("stop", 2, 1) + wedge("stop", 1, 2) +  // closed on its staff at 2.0
        wedge("diminuendo", 1, 3) +                                             // no stop left: dropped
        wedge("crescendo", 2, 3) + wedge("stop", 2, 3));                        // ends where it starts
    ASSERT_EQ(s.marks.size(), 1u);
    EXPECT_EQ(s.marks[0].kind, MarkKind::crescendo);
    EXPECT_EQ(s.marks[0].time, 1.0);
    EXPECT_EQ(s.marks[0].end, 2.0);
    EXPECT_EQ(s.marks[0].staff, 0);
    // All six wedge elements are kept as raw entries, paired or not; only the closed, non-empty
    // pair becomes a mark.
    EXPECT_EQ(s.wedges.size(), 6u);
}

TEST(MusicXml, PartsMergeOntoOneStaffSequence) {
    const std::string tempo = "<direction><direction-type><metronome><beat-unit>quarter</beat-unit>"
                              "<per-minute>100</per-minute></metronome></direction-type><sound tempo=\"100\"/></direction>";
    const std::string piano = "<attributes><divisions>1</divisions><staves>2</staves><time><beats>3</beats>"
                              "<beat-type>4</beat-type></time></attributes>" + tempo + pitch("E", 4, 1, "<staff>2</staff>");
    const std::string violin = tempo + "<backup><duration>1</duration></backup>" + pitch("E", 5, 1, "<voice>2</voice>");
    const Score s = read_ok(partwise({measure(piano, "1"),
                                      measure(violin, "1") + measure(pitch("G", 4, 2), "2") + measure("", "3")}));
    // The piano's two staves and the violin's one are stacked, so the violin's notes land on staff
    // index 2.
    EXPECT_EQ(s.staves, 3);
    ASSERT_EQ(s.notes.size(), 3u);
    EXPECT_EQ(s.notes[0].staff, 1);
    EXPECT_EQ(s.notes[0].voice, 1);
    EXPECT_EQ(s.notes[1].staff, 2);
    // The violin's voice 2 is expected as 12, keeping it apart from the piano's voices.
    EXPECT_EQ(s.notes[1].voice, 12);
    // Both parts give the same tempo at 0.0 and the list is expected to hold it once, with a
    // single tempo mark.
    EXPECT_EQ(s.tempos, (std::vector<std::pair<double, double>>{{0.0, 100.0}}));
    ASSERT_EQ(s.marks.size(), 1u);
    EXPECT_EQ(s.marks[0].staff, 0);
    // Measures only the second part has: no number, 0/0, length from that part's content.
    ASSERT_EQ(s.measures.size(), 3u);
    // The violin backs up 1 and plays one quarter, and the piano's note is one quarter, so the
    // measure is 1.0 long.
    EXPECT_EQ(s.measures[0].len, 1.0);  // as far as the content reaches, whatever the 3/4
    EXPECT_EQ(s.measures[1].number, "");
    EXPECT_EQ(s.measures[1].beats, 0);
    EXPECT_EQ(s.measures[1].len, 2.0);
    EXPECT_EQ(s.measures[2].len, 0.0);
    // G4 opens measure 2, whose q is 1.0 because measure 1 is 1.0 long.
    EXPECT_EQ(s.notes[2].start, 1.0);
}

TEST(MusicXml, MeasureLengths) {
    const std::string six_eight = "<attributes><time><beats>6</beats><beat-type>8</beat-type></time></attributes>";
    const std::string three_four = "<attributes><time><beats>3</beats><beat-type>4</beat-type></time></attributes>";
    const Score s = read_ok(partwise({measure(pitch("C", 4, 3), "0") + measure(three_four, "1") +
                                      measure(six_eight, "2") + measure(pitch("C", 4, 5), "3")}));
    ASSERT_EQ(s.measures.size(), 4u);
    const double lens[] = {3.0, 3.0, 3.0, 5.0};
    const double qs[] = {0.0, 3.0, 6.0, 9.0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.measures[i].len, lens[i]);
        EXPECT_EQ(s.measures[i].q, qs[i]);
    }
    EXPECT_EQ(s.measures[0].beats, 4);  // the pickup keeps the running signature
    // notes[1] is the C4 of the fourth measure, starting at that measure's q of 9.
    EXPECT_EQ(s.notes[1].start, 9.0);
    EXPECT_EQ(s.notes[1].measure, 3);
}

// Measures given as barline content; each measure also holds one whole note.
std::vector<std::int64_t> written_order(std::vector<std::string> barlines) {
    std::string part;
    for (std::size_t i = 0; i < barlines.size(); ++i) {
        part += measure(pitch("C", 4, 4) + barlines[i], std::to_string(i + 1));
    }
    const Score s = read_ok(partwise({part}));
    std::vector<std::int64_t> order;
    // A whole note of 4 divisions at the default divisions makes every played measure 4 quarters,
    // so each q must be 4 times its place in play order, however repeats reorder the written
    // measures.
    for (std::size_t k = 0; k < s.measures.size(); ++k) {
        order.push_back(s.measures[k].written);
        EXPECT_EQ(s.measures[k].q, 4.0 * static_cast<double>(k));
    }
    // One note per played measure, so each replay copies its notes.
    EXPECT_EQ(s.notes.size(), s.measures.size());
    return order;
}

TEST(MusicXml, RepeatsAndEndings) {
    const std::string fwd = "<barline><repeat direction=\"forward\"/></barline>";
    const std::string back = "<barline><repeat direction=\"backward\"/></barline>";
    const std::string back3 = "<barline><repeat direction=\"backward\" times=\"3\"/></barline>";
    auto ending = [](const char* numbers, const char* end_type, std::string repeat) {
        return std::string("<barline><ending type=\"start\" number=\"") + numbers + "\"/></barline><barline><ending type=\"" +
               end_type + "\" number=\"" + numbers + "\"/>" + repeat + "</barline>";
    };
    const std::string again = "<repeat direction=\"backward\"/>";
    using V = std::vector<std::int64_t>;
    // A backward repeat with no forward one returns to the first measure.
    EXPECT_EQ(written_order({"", back}), (V{0, 1, 0, 1}));
    EXPECT_EQ(written_order({fwd, ending("1", "stop", again), ending("2", "discontinue", "")}), (V{0, 1, 0, 2}));
    // times="3" plays measures 1 and 2 three times before going on to measure 3.
    EXPECT_EQ(written_order({"", fwd, back3, ""}), (V{0, 1, 2, 1, 2, 1, 2, 3}));
    // The second backward repeat returns only to the measure after the first, not to the start.
    EXPECT_EQ(written_order({back, "", back}), (V{0, 0, 1, 2, 1, 2}));
    // Ending "1, 2" plays on passes 1 and 2; times="3" gives a third pass, which takes ending 3.
    EXPECT_EQ(written_order({fwd, ending("1, 2", "stop", "<repeat direction=\"backward\" times=\"3\"/>"),
                             ending("3", "stop", "")}),
              (V{0, 1, 0, 1, 0, 2}));
    // After the last pass the pass number starts again at 1, so a later ending 3 is skipped.
    EXPECT_EQ(written_order({fwd, ending("1, 2", "stop", again), ending("3", "stop", "")}), (V{0, 1, 0, 1}));
    // "1-2" holds no integer: no ending, the measure plays on every pass.
    EXPECT_EQ(written_order({fwd, ending("1-2", "stop", again)}), (V{0, 1, 0, 1}));
    // An ending whose pass never comes, and no stop after it: the walk ends.
    EXPECT_EQ(written_order({"", "<barline><ending type=\"start\" number=\"2\"/></barline>", ""}), (V{0}));
}

TEST(MusicXml, UnrollingIsCapped) {
    // A repeat that would play a million times stops at the play-order cap.
    const Score s = read_ok(partwise({measure(pitch("C", 4, 1) + "<barline><repeat direction=\"backward\" "
                                                                 "times=\"1000000\"/></barline>")}));
    // One measure with one note, so the measure and note counts both reach the cap.
    EXPECT_EQ(s.measures.size(), kMaxPlayedMeasures);
    EXPECT_EQ(s.notes.size(), kMaxPlayedMeasures);

    // Each end of nested measures stores the current measure again; stored bytes are bounded.
    std::string nested = "<attributes><divisions>1</divisions></attributes>";
    // Fifty nested openings, each closed below, with both notes inside the innermost.
    for (int i = 0; i < 50; ++i) nested += "<measure>";
    nested += pitch("C", 4, 1) + pitch("D", 4, 1);
    for (int i = 0; i < 50; ++i) nested += "</measure>";
    const Score all = read_ok(partwise({nested}));
    EXPECT_EQ(all.measures.size(), 50u);
    EXPECT_EQ(all.notes.size(), 100u);
    ScoreLimits small;
    // The budget fits exactly ten stored measures of two notes each, so ten of the fifty are kept
    // without any error.
    small.stored_measure_bytes = 10 * (sizeof(WrittenMeasure) + 2 * sizeof(ScoreNote));
    const ScoreResult cut = parse(partwise({nested}), small);
    EXPECT_EQ(cut.error, "");
    EXPECT_EQ(cut.score.measures.size(), 10u);

    // Notes, marks and events stop at the entry cap, cut inside a measure if need be.
    std::vector<ScorePart> parts(1);
    WrittenMeasure m;
    m.extent = 1.0;
    // With no forward repeat, the measure replays from the start until the entry cap stops it.
    m.repeat_times = 100;
    m.notes.resize(7);
    m.marks.resize(3, ScoreMark{"w", 0.0, 0.0, 0, MarkKind::words, 0.0, 0.0, false});
    m.pedals.resize(5);
    parts[0].measures.push_back(m);
    // Cap of 20 entries: 7 notes per pass make 21 by the third pass, so that pass keeps 6 notes
    // while its 5 pedals and 3 marks are still expected in full (15 and 9).
    const Score c = finish_score(parts, "", 20);
    // The third measure reaches the cap: its notes are cut and no measure follows.
    EXPECT_EQ(c.measures.size(), 3u);
    EXPECT_EQ(c.notes.size(), 20u);
    EXPECT_EQ(c.pedals.size(), 15u);
    EXPECT_EQ(c.marks.size(), 9u);
}

TEST(MusicXml, MeasureNumberRepairedPerInvalidSubpart) {
    // A surrogate's lead byte and the continuation bytes after it: one U+FFFD each.
    const Score s = read_ok(partwise({measure(pitch("C", 4, 1), "1\xED\xA0\x80\x80" "b")}));
    ASSERT_EQ(s.measures.size(), 1u);
    EXPECT_EQ(s.measures[0].number, "1\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace tarsel
