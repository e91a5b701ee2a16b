// The host program's command line run as a real child: usage and exit statuses, scan
// output on the private standard output, render and video into WAV files.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "json_text.h"
#include "program_child.h"
#include "test_instrument.h"

namespace tarsel::host::testing {
namespace {

const std::string kUsage = "tarsel-plugin-host scan <bundle>... | render <bundle> <class> <notes.json> <out.wav> [rate]\n";

TEST(Program, UsageAndStatusOfBadCommandLines) {
    TempDir dir;
    const std::string bad_job = dir.file("job.json", "{\"rate\":");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, 2, kUsage},
        {{"Scan"}, 2, kUsage},
        {{"render", "a", "b", "c"}, 2, "render <bundle> <class> <notes.json> <out.wav> [rate]\n"},
        {{"video", "a", "b"}, 2, "video <bundle> <job.json> <out.wav>\n"},
        {{"video", "/none.vst3", bad_job, dir.path("o.wav")}, 2, "no job\n"},
        {{"video", "/none.vst3", dir.path("missing.json"), dir.path("o.wav")}, 2, "no job\n"},
        {{"render", "/none.vst3", "0", "n.json", dir.path("o.wav")}, 1, "no such instrument\n"},
        {{"scan"}, 0, ""},
    };
    for (const Case& c : cases) {
        const auto r = run_program(c.args);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.status, c.status) << c.args.size();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

#if !defined(_WIN32)
// Debian's zam-plugins bundles (effects of a common plug-in framework, which prints to
// standard output while loading): every line is ours and carries what the bundle declares.
TEST(Program, ScanOfRealBundlesAndAFailure) {
    const auto r = run_program({"scan", "/usr/lib/vst3/ZamComp.vst3", "/no/such.vst3", "/usr/lib/vst3/ZamVerb.vst3/"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    std::vector<Json> lines;
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line without its line feed";
        const auto line = parse_json(r.out.substr(at, end - at));
        ASSERT_TRUE(line) << r.out.substr(at, end - at);
        // Compact with members sorted by name: writing it again gives the same text.
        EXPECT_EQ(dump_json(*line), r.out.substr(at, end - at));
        lines.push_back(*line);
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], Json::parse(R"({"bundle":"/usr/lib/vst3/ZamComp.vst3","cid":"2046504473616C63504D435A00000000",
        "name":"ZamComp","sub":"Fx|Dynamics|Mono","vendor":"Damien Zammit"})"));
    EXPECT_EQ(lines[1]["bundle"], "/no/such.vst3");
    EXPECT_EQ(lines[1]["error"].get<std::string>().rfind("load: ", 0), 0u);
    EXPECT_EQ(lines[2], Json::parse(R"({"bundle":"/usr/lib/vst3/ZamVerb.vst3/","cid":"2046504473616C634252565A00000000",
        "name":"ZamVerb","sub":"Fx|Reverb|Stereo","vendor":"Damien Zammit"})"));
}

#endif

}  // namespace
}  // namespace tarsel::host::testing

namespace tarsel::host::testing {
namespace {

using test_instrument::kind_hex;
using test_instrument::note_mark;

// Sample indices that are not silent on a channel, with their values.
std::vector<std::pair<std::size_t, float>> marks(const Wav& w, int channel) {
    std::vector<std::pair<std::size_t, float>> out;
    for (std::size_t i = 0; i < w.frames(); ++i) {
        const float v = channel == 0 ? w.left(i) : w.right(i);
        if (v != 0.0f) out.emplace_back(i, v);
    }
    return out;
}

void expect_float_stereo_header(const Wav& w, std::uint32_t rate) {
    EXPECT_TRUE(w.tags_ok);
    EXPECT_EQ(w.riff_size, 36 + 8 * w.frames());
    EXPECT_EQ(w.data_size, 8 * w.frames());
    EXPECT_EQ(w.fmt_size, 16u);
    EXPECT_EQ(w.format, 3);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, rate);
    EXPECT_EQ(w.byte_rate, 8 * rate);
    EXPECT_EQ(w.frame_bytes, 8);
    EXPECT_EQ(w.bits, 32);
}

// What the plug-in prints while loading goes to standard error; our lines alone reach
// standard output.
TEST(Program, ScanOfTheTestInstrument) {
    EnvVariable print(test_instrument::kPrintVariable, "plug-in talking");
    const auto r = run_program({"scan", kTestBundle});
    EXPECT_EQ(r.status, 0);
#if defined(_WIN32)
    // The runtime's standard output is in text mode there, as plug-ins find it.
    EXPECT_EQ(r.err, "plug-in talking\r\nplug-in talking\n");
#else
    EXPECT_EQ(r.err, "plug-in talking\nplug-in talking\n");
#endif
    EXPECT_EQ(r.out, "{\"bundle\":\"" + kTestBundle + "\",\"cid\":\"" + kind_hex(test_instrument::kInstrument) +
                         "\",\"name\":\"Tarsel Test Instrument\",\"sub\":\"Instrument|Synth\",\"vendor\":\"Quenvale Test\"}\n"
                         "{\"bundle\":\"" + kTestBundle + "\",\"cid\":\"" + kind_hex(test_instrument::kEffect) +
                         "\",\"name\":\"Tarsel Test Effect\",\"sub\":\"Fx\",\"vendor\":\"Tarsel Effects\"}\n");
}

// Each note leaves its marks at its on and off frames; a short row is skipped but keeps its
// place; the file ends 3 s after the last event.
TEST(Program, RenderOfANotesFile) {
    TempDir dir;
    const std::string notes = dir.file("n.json", "[[0, 1, 60, 0.75], [2, 3], [0.5, 0.25, 72, 1]]");
    const std::string wav = dir.path("out.wav");
    // A lower-case class id matches the listed text; the rate word is honoured.
    std::string lower = kind_hex(test_instrument::kInstrument);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto r = run_program({"render", kTestBundle, lower, notes, wav, "8000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\trendered 4.0 s in "), std::string::npos) << r.err;
    const Wav w = read_wav(read_all(wav));
    expect_float_stereo_header(w, 8000);
    ASSERT_EQ(w.frames(), 4u * 8000);
    // The note whose off comes before its on: both land where they are, off first.
    const auto left = marks(w, 0);
    ASSERT_EQ(left.size(), 4u);
    EXPECT_EQ(left[0], std::make_pair(std::size_t{0}, note_mark(60)));
    EXPECT_EQ(left[1], std::make_pair(std::size_t{2000}, -note_mark(72)));
    EXPECT_EQ(left[2], std::make_pair(std::size_t{4000}, note_mark(72)));
    EXPECT_EQ(left[3], std::make_pair(std::size_t{8000}, -note_mark(60)));
    const auto right = marks(w, 1);
    ASSERT_EQ(right.size(), 2u);
    EXPECT_EQ(right[0], std::make_pair(std::size_t{0}, 0.75f));
    EXPECT_EQ(right[1], std::make_pair(std::size_t{4000}, 1.0f));
}

#if defined(_WIN32)
std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// Words that are not ASCII, with spaces, reach the program whole as UTF-8: the bundle is
// found, named back unchanged in the scan lines, and the notes and WAV files are opened by
// their wide names.
TEST(Program, WideCharacterWordsOnTheCommandLine) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path folder = fs::path(dir.path("")) / fs::path(u8"Flügel Bänke \u4e2d");
    const fs::path bundle = folder / fs::path(u8"Flügel.vst3");
    fs::create_directories(bundle / "Contents" / "x86_64-win");
    fs::copy_file(fs::path(kTestBundle) / "Contents" / "x86_64-win" / "TarselTestInstrument.vst3",
                  bundle / "Contents" / "x86_64-win" / fs::path(u8"Flügel.vst3"));
    const auto scan = run_program({"scan", utf8(bundle)});
    EXPECT_EQ(scan.status, 0);
    const auto first = parse_json(scan.out.substr(0, scan.out.find('\n')));
    ASSERT_TRUE(first) << scan.out;
    EXPECT_EQ((*first)["bundle"], utf8(bundle));
    EXPECT_EQ((*first)["name"], "Tarsel Test Instrument");

    const fs::path notes = folder / fs::path(u8"nötes.json");
    std::ofstream(notes) << "[[0, 1, 60, 0.75]]";
    const fs::path wav = folder / fs::path(u8"außen klang.wav");
    const auto r = run_program({"render", utf8(bundle), "0", utf8(notes), utf8(wav), "8000"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(wav, std::ios::binary);
    const Wav w = read_wav(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(w.frames(), 4u * 8000);
    EXPECT_EQ(marks(w, 0).size(), 2u);
}
#endif

TEST(Program, RenderChoicesAndFailures) {
    TempDir dir;
    const std::string wav = dir.path("out.wav");
    const std::string broken = dir.file("broken.json", "[[0, 1, 60, 0.75], [\"x\"]]");
    // Class by position; a notes file with a string renders the 3 s tail only; a rate word
    // that is not a number gives 48000.
    auto r = run_program({"render", kTestBundle, "+0", broken, wav, "abc"});
    ASSERT_EQ(r.status, 0) << r.err;
    Wav w = read_wav(read_all(wav));
    expect_float_stereo_header(w, 48000);
    EXPECT_EQ(w.frames(), 3u * 48000);
    EXPECT_TRUE(marks(w, 0).empty());
    // The second listed class is the effect; position 2 is past the end.
    r = run_program({"render", kTestBundle, "1", broken, wav, "100"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_program({"render", kTestBundle, "2", broken, wav});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no such instrument\n");
    // A render that would not fit a WAV file is refused before it starts.
    const std::string long_notes = dir.file("long.json", "[[0, 20000000, 60, 1]]");
    r = run_program({"render", kTestBundle, "0", long_notes, wav, "48000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot write the sound\n");
    // A file that cannot be written: status 1, no message, nothing left behind.
    r = run_program({"render", kTestBundle, "0", broken, dir.path("no/such/folder.wav"), "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("cannot"), std::string::npos);
}

// The kept window of a job: 20 s of pre-roll, note offs at key-up and pedal marks because
// the instrument maps the sustain pedal, events before the render's start never delivered.
TEST(Program, VideoOfAJobFile) {
    TempDir dir;
    const std::string job = dir.file("job.json", R"({"cid":")" + kind_hex(test_instrument::kInstrument) + R"(",
        "rate":1000,"from":30,"length":10,"notes":[[31,32,33,60,0.5],[5,45,45,61,1],[25,26,27,62,1],"x",
        [39.5,50,50,64,0.25]],"pedals":[[31.5,32.5],[1,2,3]]})");
    const std::string wav = dir.path("v.wav");
    const auto r = run_program({"video", kTestBundle, job, wav});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("frames 0\n", 0), 0u) << r.err;  // the pre-roll reports 0
    // A line per step of more than half a second; the last, short step has none.
    EXPECT_NE(r.err.find("frames 9696\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frames 10000\n"), std::string::npos) << r.err;
    const Wav w = read_wav(read_all(wav));
    expect_float_stereo_header(w, 1000);
    ASSERT_EQ(w.frames(), 10000u);
    const auto left = marks(w, 0);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0], std::make_pair(std::size_t{1000}, note_mark(60)));
    EXPECT_EQ(left[1], std::make_pair(std::size_t{2000}, -note_mark(60)));
    EXPECT_EQ(left[2], std::make_pair(std::size_t{9500}, note_mark(64)));
    const auto right = marks(w, 1);
    // Pedal points take effect at the start of their 1024-frame block (the render began at
    // frame 10000, so blocks start at output frames 480 and 1504).
    ASSERT_EQ(right.size(), 4u);
    EXPECT_EQ(right[0], std::make_pair(std::size_t{480}, 3.0f));
    EXPECT_EQ(right[1], std::make_pair(std::size_t{1000}, 0.5f));
    EXPECT_EQ(right[2], std::make_pair(std::size_t{1504}, 2.0f));
    EXPECT_EQ(right[3], std::make_pair(std::size_t{9500}, 0.25f));
}

TEST(Program, VideoFailures) {
    TempDir dir;
    const std::string job = dir.file("job.json", R"({"cid":"00","length":1})");
    auto r = run_program({"video", kTestBundle, job, dir.path("v.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot make the instrument\n");
    const std::string fine = dir.file("fine.json", R"({"cid":")" + kind_hex(test_instrument::kInstrument) + R"(","length":0.01})");
    r = run_program({"video", kTestBundle, fine, dir.path("no/folder.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write the sound\n"), std::string::npos);
    const std::string huge = dir.file("huge.json", R"({"cid":")" + kind_hex(test_instrument::kInstrument) + R"(","length":1e9})");
    r = run_program({"video", kTestBundle, huge, dir.path("v.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot write the sound\n");
}

}  // namespace
}  // namespace tarsel::host::testing
