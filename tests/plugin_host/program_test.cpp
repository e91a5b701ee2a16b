// The host program's command line run as a real child: usage and exit statuses, scan
// output on the private standard output, render and video into WAV files.
#include <gtest/gtest.h>

#include <cstring>

#include "json_text.h"
#include "program_child.h"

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

}  // namespace
}  // namespace tarsel::host::testing
