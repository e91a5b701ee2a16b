#include "sound/sfz.h"

#include "sound/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarsel {
namespace {

using testing::Bytes;
using testing::TempDir;

std::string show(const std::vector<SfzToken>& tokens) {
    std::string out;
    for (const SfzToken& t : tokens) {
        out += t.header ? t.key : t.key + "=[" + std::string(t.value) + "]";
        out += " ";
    }
    return out;
}

TEST(SfzTokens, HeadersOpcodesAndValues) {
    struct Case {
        std::string text, tokens;
    };
    const std::vector<Case> cases = {
        {"<Region> sample=My Piano C4.wav LOKEY=60", "<region> sample=[My Piano C4.wav] lokey=[60] "},
        {"sample=a.wav<region>key=c4", "sample=[a.wav] <region> key=[c4] "},
        {"sample=line\none.wav\n  volume=-3", "sample=[line\none.wav] volume=[-3] "},
        {"lokey =60 hikey=62", "hikey=[62] "},
        {"< region > x=1", "< region > x=[1] "},
        {"<group>tune=5<region", "<group> tune=[5] <region "},
        {"\xEF\xBB\xBF<global>a=b=c", "<global> a=[b=c] "},
        {"x=1>y=2 z=q=r", "x=[1>] y=[2] z=[q=r] "},
        {"sample=\xC3\xA9t\xC3\xA9.wav  ", "sample=[\xC3\xA9t\xC3\xA9.wav] "},
        {"empty= <region>", "empty=[] <region> "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(tokenize_sfz(c.text)), c.tokens) << c.text;
    }
}

TEST(SfzTokens, NoteNames) {
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
        {"60", 60},   {"+61", 61},  {"-1", -1},    {"c4", 60},   {"C4", 60},        {"c#4", 61}, {"Db4", 61},
        {"bb3", 58},  {"a4", 69},   {"c-1", 0},    {"g9", 127},  {"B#3", 60},       {"c", {}},   {"h4", {}},
        {"", {}},     {"c 4", {}},  {"c4.5", {}},  {"60.0", {}}, {"c99999999999", {}},
    };
    for (const auto& [text, key] : cases) {
        EXPECT_EQ(parse_note_name(text), key) << text;
    }
}

TEST(SfzOpcodes, ValuesAndFailures) {
    struct Case {
        std::string name, value;
        std::function<bool(const SfzSettings&)> check;
    };
    SfzSettings base;
    base.lovel = 20;
    const std::vector<Case> cases = {
        {"key", "c4", [](auto& s) { return s.lokey == 60 && s.hikey == 60 && s.pitch_keycenter == 60.0f; }},
        {"key", "x", [](auto& s) { return s.lokey == 0 && s.hikey == 127 && !s.pitch_keycenter; }},
        {"lokey", "x", [](auto& s) { return s.lokey == 0; }},
        {"pitch_keycenter", "x", [](auto& s) { return !s.pitch_keycenter; }},
        {"lovel", "soft", [](auto& s) { return s.lovel == 20; }},
        {"lovel", "+30", [](auto& s) { return s.lovel == 30; }},
        {"pan", "150", [](auto& s) { return s.pan == 1.0f; }},
        {"pan", "-50", [](auto& s) { return s.pan == -0.5f; }},
        {"amp_veltrack", "loud", [](auto& s) { return s.amp_veltrack == 0.0f; }},
        {"amp_veltrack", "50", [](auto& s) { return s.amp_veltrack == 0.5f; }},
        {"ampeg_sustain", "250", [](auto& s) { return s.ampeg_sustain == 1.0f; }},
        {"pitch_keytrack", "50", [](auto& s) { return s.pitch_keytrack == 0.5f; }},
        {"volume", "nan", [](auto& s) { return s.volume == 0.0f; }},
        {"pan", "-inf", [](auto& s) { return s.pan == 0.0f; }},
        {"tune", "1e40", [](auto& s) { return s.tune == 0.0f; }},
        {"tune", "1e-50", [](auto& s) { return s.tune == 0.0f; }},
        {"tune", ".5", [](auto& s) { return s.tune == 0.5f; }},
        {"pitch", "+12.5", [](auto& s) { return s.tune == 12.5f; }},
        {"gain", "-6", [](auto& s) { return s.volume == -6.0f; }},
        {"ampeg_release", "0x10", [](auto& s) { return s.ampeg_release == 0.0f; }},
        {"offset", "-5", [](auto& s) { return s.offset == 0; }},
        {"offset", "99999999999999999999", [](auto& s) { return s.offset == 0; }},
        {"end", "-1", [](auto& s) { return s.end == -1; }},
        {"end", "x", [](auto& s) { return !s.end; }},
        {"loopstart", "100", [](auto& s) { return s.loop_start == 100u; }},
        {"loop_end", "1.5", [](auto& s) { return !s.loop_end; }},
        {"loopmode", "loop_sustain", [](auto& s) { return s.loop_mode == "loop_sustain"; }},
        {"trigger", "release_key", [](auto& s) { return s.trigger == 1 && !s.dropped; }},
        {"trigger", "legato", [](auto& s) { return s.trigger == 0 && !s.dropped; }},
        {"trigger", "Release", [](auto& s) { return s.dropped; }},
        {"sw_last", "60", [](auto& s) { return s.dropped; }},
        {"on_locc64", "1", [](auto& s) { return s.dropped; }},
        {"locc64", "1", [](auto& s) { return s.dropped; }},
        {"locc64", "0", [](auto& s) { return !s.dropped; }},
        {"hicc64", "1", [](auto& s) { return !s.dropped; }},
        {"cutoff", "100", [](auto& s) { return !s.dropped; }},
    };
    for (const Case& c : cases) {
        SfzSettings s = base;
        apply_sfz_opcode(s, c.name, c.value);
        EXPECT_TRUE(c.check(s)) << c.name << "=" << c.value;
    }
}

testing::Bytes tone_wav(int frames, int channels = 1, int rate = 44100, std::optional<std::pair<int, int>> loop = {}) {
    Bytes data;
    for (int i = 0; i < frames * channels; ++i) {
        testing::put(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(1000 + i % 7)), 2);
    }
    Bytes body = testing::fmt_chunk(1, static_cast<std::uint32_t>(channels), static_cast<std::uint32_t>(rate), 16);
    if (loop) {
        testing::append(body, testing::smpl_chunk(static_cast<std::uint32_t>(loop->first), static_cast<std::uint32_t>(loop->second)));
    }
    testing::append(body, testing::chunk("data", data));
    return testing::riff("WAVE", body);
}

// An instrument laid out as sample libraries are: samples in folders with blanks and
// mixed case, written with backslashes, under a default path given after the regions.
TEST(SfzLoad, InstrumentLikeARealOne) {
    TempDir dir;
    testing::write_file(dir.path("Samples/Grand Piano/C4 soft.wav"), tone_wav(2000));
    testing::write_file(dir.path("Samples/Grand Piano/C4 loud.wav"), tone_wav(2000, 2, 48000));
    testing::write_file(dir.path("Samples/Grand Piano/c4 rr2.wav"), tone_wav(1500));
    testing::write_file(dir.path("Samples/Grand Piano/release.wav"), tone_wav(800));
    testing::write_file(dir.path("Samples/Grand Piano/looped.wav"), tone_wav(1000, 1, 44100, std::pair{200, 300}));
    testing::write_text(dir.path("Grand Piano.sfz"), R"(// Grand piano, two layers and round robins
<control> default_path=samples\GRAND PIANO\
<global> ampeg_release=0.5 volume=-6 lokey=c4
<master> pitch_keycenter=60 hikey=C#4
<group> lovel=1 hivel=64 tune=50 transpose=-12
<region> sample=C4 Soft.wav lorand=0 hirand=0.5 end=999
<region> sample=c4 RR2.WAV lorand=0.5 hirand=1 end=5000
<group> lovel=65 hivel=127 amp_veltrack=50
<region> sample=c4 loud.wav pan=150 end=-1
<effect> locc64=1 volume=12
<group> trigger=release rt_decay=3
<region> sample=release.wav trigger=attack
<region> sample=release.wav offset=10 loop_start=100
<region> sample=looped.wav
<region> sample=looped.wav loop_start=100
<region> sample=looped.wav loop_start=10 loop_end=19 loop_mode=loop_sustain
<region> sample=looped.wav loop_mode=one_shot
<region> sample=*sine
<region> sample=C4 soft.wav trigger=Release
<region> sample=C4 soft.wav sw_last=60
<REGION> SAMPLE=C4 soft.wav KEY=d4 offset=5000
)");
    const SfzLoad got = load_sfz(dir.path("Grand Piano.sfz"));
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.samples.size(), 5u);
    ASSERT_EQ(got.regions.size(), 10u);
    const auto& r = got.regions;
    // Layers and round robins.
    EXPECT_EQ(r[0].lovel, 1);
    EXPECT_EQ(r[0].hivel, 64);
    EXPECT_EQ(r[0].hirand, 0.5f);
    EXPECT_EQ(r[1].lorand, 0.5f);
    EXPECT_EQ(r[2].lovel, 65);
    // Inherited from global, master and group.
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(r[i].lokey, 60);
        EXPECT_EQ(r[i].hikey, 61);
        EXPECT_EQ(r[i].pitch_keycenter, 60.0f);
        EXPECT_EQ(r[i].ampeg_release, 0.5f);
        EXPECT_NEAR(r[i].volume, 0.501f, 0.001f);
    }
    EXPECT_FLOAT_EQ(r[0].tune, -11.5f);
    EXPECT_EQ(r[2].tune, 0.0f);
    EXPECT_EQ(r[2].amp_veltrack, 0.5f);
    EXPECT_EQ(r[2].pan, 1.0f);
    EXPECT_EQ(got.samples[r[2].sample].channels, 2u);
    EXPECT_EQ(got.samples[r[2].sample].rate, 48000.0f);
    // end is inclusive in the file, exclusive in the region.
    EXPECT_EQ(r[0].end, 1000u);
    EXPECT_EQ(r[1].end, 1500u);
    EXPECT_EQ(r[2].end, 1u);
    // The effect header ignored its opcodes without clearing the levels; a region's own
    // trigger overrides its group's.
    EXPECT_EQ(r[3].trigger, 0);
    EXPECT_EQ(r[4].trigger, 1);
    EXPECT_EQ(r[4].rt_decay, 3.0f);
    EXPECT_EQ(r[4].offset, 10u);
    // Loops: none in the file and one opcode gives 0..0; the file's loop, alone or
    // partly overridden; both opcodes; a loop mode that switches the file loop off.
    EXPECT_EQ(std::make_pair(r[4].loop_start, r[4].loop_end), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_EQ(r[4].loop_mode, loop_none);
    EXPECT_EQ(std::make_pair(r[5].loop_start, r[5].loop_end), std::make_pair(std::uint64_t{200}, std::uint64_t{301}));
    EXPECT_EQ(r[5].loop_mode, loop_continuous);
    EXPECT_EQ(std::make_pair(r[6].loop_start, r[6].loop_end), std::make_pair(std::uint64_t{100}, std::uint64_t{301}));
    EXPECT_EQ(std::make_pair(r[7].loop_start, r[7].loop_end), std::make_pair(std::uint64_t{10}, std::uint64_t{20}));
    EXPECT_EQ(r[7].loop_mode, loop_sustain);
    EXPECT_EQ(r[8].loop_mode, loop_none);
    // Capital header and opcodes; an offset past the sample is cut to its length.
    EXPECT_EQ(r[9].lokey, 62);
    EXPECT_EQ(r[9].pitch_keycenter, 62.0f);
    EXPECT_EQ(r[9].offset, 2000u);
    EXPECT_EQ(r[9].sample, r[0].sample);
}

TEST(SfzLoad, EveryFormatInOneInstrument) {
    TARSEL_LINUX_ONLY("makes its files with sox, flac or oggenc");
    TempDir dir;
    const std::string s = dir.path("s");
    std::filesystem::create_directories(s);
    ASSERT_TRUE(testing::run("sox -n -r 44100 -b 16 -c 1 " + s + "/a16.wav synth 0.1 sine 440"));
    ASSERT_TRUE(testing::run("sox " + s + "/a16.wav -b 24 " + s + "/a24.wav"));
    ASSERT_TRUE(testing::run("sox " + s + "/a16.wav -e floating-point -b 32 " + s + "/af.wav"));
    ASSERT_TRUE(testing::run("sox " + s + "/a16.wav -b 8 " + s + "/a8.wav"));
    ASSERT_TRUE(testing::run("sox " + s + "/a16.wav -b 24 " + s + "/a24.flac"));
    ASSERT_TRUE(testing::run("sox " + s + "/a16.wav -c 2 " + s + "/a16s.flac"));
    ASSERT_TRUE(testing::run("oggenc -Q -o " + s + "/a.ogg " + s + "/a16.wav"));
    ASSERT_TRUE(testing::run("cp " + s + "/a.ogg " + s + "/b.OGA"));
    std::string text = "<control> default_path=s/\n";
    for (const char* f : {"a16.wav", "a24.wav", "af.wav", "a8.wav", "a24.flac", "a16s.flac", "a.ogg", "b.oga"}) {
        text += std::string("<region> sample=") + f + "\n";
    }
    testing::write_text(dir.path("all.sfz"), text);
    const SfzLoad got = load_sfz(dir.path("all.sfz"));
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.samples.size(), 8u);
    float first_peak = -1;
    for (const SoundSample& sample : got.samples) {
        EXPECT_EQ(sample.frames, 4410u);
        EXPECT_EQ(sample.rate, 44100.0f);
        // Every form decodes to the same tone, within the loss of its format.
        float peak = 0;
        for (std::uint64_t i = 0; i < sample.frames; ++i) {
            peak = std::max(peak, std::fabs(sample_frame(sample, i).first));
        }
        if (first_peak < 0) {
            first_peak = peak;
        }
        EXPECT_NEAR(peak, first_peak, 0.03f);
    }
    EXPECT_EQ(got.samples[5].channels, 2u);
}

TEST(SfzLoad, LevelsAndControl) {
    TempDir dir;
    testing::write_file(dir.path("ok.wav"), tone_wav(10));
    testing::write_file(dir.path("sub/ok.wav"), tone_wav(20));
    struct Case {
        std::string text;
        std::vector<std::pair<int, int>> keys;  // (lokey, hikey) per region
        std::uint64_t frames = 10;              // of the first region's sample
    };
    const std::vector<Case> cases = {
        {"lokey=10 <region> sample=ok.wav", {{10, 127}}},
        {"lokey=10 <global> <region> sample=ok.wav", {{0, 127}}},
        {"<group> lokey=10 <region> sample=ok.wav <group> <region> sample=ok.wav", {{10, 127}, {0, 127}}},
        {"<group> lokey=10 <effect> hikey=5 <region> sample=ok.wav", {{10, 127}}},
        {"<master> lokey=10 <group> hikey=20 <region> sample=ok.wav <master> <region> sample=ok.wav",
         {{10, 20}, {0, 127}}},
        {"<region> sample=ok.wav lokey=1 <region> sample=ok.wav", {{1, 127}, {0, 127}}},
        {"<region> sample=ok.wav <control> lokey=5 hikey=6", {{0, 127}}},
        {"<region> sample=ok.wav <control> default_path=sub/", {{0, 127}}, 20},
        {"<control> default_path=sub\\ <control> default_path=./ <region> sample=ok.wav", {{0, 127}}, 10},
        {"<region> sample=ok.wav hikey=c4 < region > hikey=1", {{0, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::write_text(dir.path("i.sfz"), c.text);
        const SfzLoad got = load_sfz(dir.path("i.sfz"));
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(got.regions.size(), c.keys.size());
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(got.regions[i].lokey, c.keys[i].first);
            EXPECT_EQ(got.regions[i].hikey, c.keys[i].second);
        }
        EXPECT_EQ(got.samples[got.regions[0].sample].frames, c.frames);
    }
}

TEST(SfzLoad, SampleErrorsEndTheLoad) {
    TempDir dir;
    testing::write_file(dir.path("ok.wav"), tone_wav(10));
    struct Case {
        std::string text, error;
    };
    const std::vector<Case> cases = {
        {"<region> sample=ok.wav <region> sample=gone.wav", "open:" + dir.path("gone.wav")},
        {"<region> sample=C:\\piano\\ok.wav", "open:" + dir.path("missing")},
        {"<region> sample=ok.wav key=60 <region> sample=none.flac", "flac:" + dir.path("none.flac")},
        {"#include \"nothing.sfz\"", "open"},
        {"sample=ok.wav", ""},  // no region: nothing to load
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::write_text(dir.path("i.sfz"), c.text);
        const SfzLoad got = load_sfz(dir.path("i.sfz"));
        EXPECT_EQ(got.error, c.error);
        EXPECT_TRUE(got.regions.empty());
        EXPECT_TRUE(got.samples.empty());
    }
    EXPECT_EQ(load_sfz(dir.path("no.sfz")).error, "open");
}

}  // namespace
}  // namespace tarsel
