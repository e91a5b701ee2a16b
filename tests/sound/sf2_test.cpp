/*
 * Tests read_sf2 on the installed TimGM6mb SoundFont and on small files built with Sf2File: preset
 * order and names, rejected files, how zones become regions, and how global zones and preset key
 * ranges combine. Each built file overwrites x.sf2 and is mapped before reading.
 */
#include "sound/sf2.h"

#include "sound/sf2_builder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarsel {
namespace {

using namespace testing;

Sf2Load read(const Sf2File& f, std::uint64_t preset, TempDir& dir) {
    write_file(dir.path("x.sf2"), f.build());
    std::string error;
    // A failed map is passed to read_sf2 as it is; the error text is not checked.
    return read_sf2(map_file(dir.path("x.sf2"), error), preset);
}

TEST(Sf2, RealSoundFont) {
    const std::string path = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    std::string error;
    const FileBytes file = map_file(path, error);
    ASSERT_TRUE(file) << "timgm6mb-soundfont is needed";
    const Sf2Load piano = read_sf2(file, 0);
    ASSERT_EQ(piano.error, "");
    ASSERT_EQ(piano.preset_names.size(), 136u);
    EXPECT_EQ(piano.preset_names[0], "Piano 1");
    EXPECT_EQ(piano.preset_names[128], "Standard");
    ASSERT_EQ(piano.samples.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<MappedSamples>(piano.samples[0].data));
    ASSERT_FALSE(piano.regions.empty());
    for (const SoundRegion& r : piano.regions) {
        EXPECT_LT(r.offset, r.end);
        EXPECT_LE(r.end, piano.samples[0].frames);
        EXPECT_LE(r.lokey, r.hikey);
        EXPECT_GE(r.lovel, 1);
    }
    // Every key of the piano has a region.
    for (int key = 21; key <= 108; ++key) {
        EXPECT_TRUE(std::any_of(piano.regions.begin(), piano.regions.end(),
                                [&](const SoundRegion& r) { return r.lokey <= key && key <= r.hikey; }))
            << key;
    }
    const Sf2Load drums = read_sf2(file, 128);
    EXPECT_EQ(drums.error, "");
    EXPECT_GT(drums.regions.size(), 40u);
    EXPECT_EQ(read_sf2(file, 136).error, "preset");
}

TEST(Sf2, PresetOrderAndNames) {
    TempDir dir;
    Sf2File f;
    f.samples = {{0, 10, 0, 0}};
    f.data.assign(16, 100);
    // Presets sort by bank, then program, ties in file order, giving spaced, exactly-twenty-bytes,
    // five, then drums; leading blanks are dropped and a full 20-byte name is read whole.
    f.presets = {{"five", 5, 0, {}}, {"   spaced\0\0", 0, 0, {}}, {"drums", 0, 128, {}},
                 {"exactly-twenty-bytes", 0, 0, {}}};
    const Sf2Load got = read(f, 2, dir);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.preset_names, (std::vector<std::string>{"spaced", "exactly-twenty-bytes", "five", "drums"}));
    EXPECT_EQ(read(f, 4, dir).error, "preset");
    EXPECT_EQ(read(f, 4, dir).preset_names.size(), 4u);
}

TEST(Sf2, BrokenFilesFail) {
    TempDir dir;
    Sf2File f;
    f.samples = {{0, 10, 0, 0}};
    f.data.assign(16, 1);
    f.presets = {{"p", 0, 0, {}}};
    Sf2File no_smpl = f;
    no_smpl.with_smpl = false;
    Sf2File no_presets = f;
    no_presets.presets.clear();
    // A file without smpl fails as sf2, while one with only the EOP terminal has no preset 0.
    EXPECT_EQ(read(no_smpl, 0, dir).error, "sf2");
    EXPECT_EQ(read(no_presets, 0, dir).error, "preset");
    for (const Bytes& bytes : {Bytes{}, Bytes{'R', 'I', 'F', 'F'}, riff("sfbk", {}), riff("WAVE", list("pdta", {}))}) {
        write_file(dir.path("b.sf2"), bytes);
        std::string error;
        EXPECT_EQ(read_sf2(map_file(dir.path("b.sf2"), error), 0).error, "sf2");
    }
}

// One preset over one instrument: what each region becomes.
TEST(Sf2, ZonesBecomeRegions) {
    TempDir dir;
    Sf2File f;
    f.data.assign(4000, 1000);
    f.samples = {
        {100, 1100, 200, 900, 44100, 60, 0, 1},  // 0: mono
        {0, 1000, 0, 0, 22050, 60, 0, 1},        // 1: half rate
        {0, 1000, 0, 0, 44100, 64, 0, 4},        // 2: left
        {0, 1000, 0, 0, 44100, 64, 0, 2},        // 3: right
        {0, 1000, 0, 0, 44100, 60, 0, 0x8001},   // 4: ROM
        {0, 1000, 0, 0, 44100, 60, 0, 0x11},     // 5: compressed
        {0, 1000, 0, 0, 0, 60, 0, 1},            // 6: rate 0
    };
    // The zones naming the ROM sample, the compressed sample, the rate-0 sample and index 7 give
    // no region, leaving seven: zones 0 to 4, then the last two as r[5] and r[6].
    f.instruments = {{
        {range(43, 60, 72), gen(53, 0)},                             // keys 60..72
        {gen(34, 1200), gen(37, 1000), gen(54, 1), gen(53, 0)},      // envelope, loop
        {gen(53, 1)},                                                 // tune by rate
        {gen(53, 2)},
        {gen(53, 3)},
        {gen(53, 4)},
        {gen(53, 5)},
        {gen(53, 6)},
        {gen(53, 7)},  // past the sample headers
        {gen(54, 3), gen(37, 2000), gen(0, 50), gen(4, 1), gen(53, 0)},
        {gen(54, 2), gen(37, static_cast<std::uint16_t>(-100)), gen(17, 250), gen(53, 0)},
    }};
    // The preset's 0..64 narrows the first zone's 60..72 to 60..64; its second zone names
    // instrument 0x8000, past the list, and adds nothing.
    f.presets = {{"p", 0, 0, {{range(43, 0, 64), gen(41, 0)}, {gen(41, 0x8000)}}}};
    const Sf2Load got = read(f, 0, dir);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.regions.size(), 7u);
    const auto& r = got.regions;
    EXPECT_EQ(r[0].lokey, 60);
    EXPECT_EQ(r[0].hikey, 64);
    // Offset, end and loop come from sample 0's header; the zone sets no envelope or loop, so it
    // gets attack 0, release 0.005, sustain 1 and no loop.
    EXPECT_EQ(r[0].offset, 100u);
    EXPECT_EQ(r[0].end, 1100u);
    EXPECT_EQ(r[0].loop_start, 200u);
    EXPECT_EQ(r[0].loop_end, 900u);
    EXPECT_EQ(r[0].ampeg_attack, 0.0f);
    EXPECT_EQ(r[0].ampeg_release, 0.005f);
    EXPECT_EQ(r[0].ampeg_sustain, 1.0f);
    EXPECT_EQ(r[0].loop_mode, loop_none);
    EXPECT_EQ(r[0].lovel, 1);
    // 1200 becomes a 2 s attack and 1000 a sustain level of 1e-5; loop mode 1 loops continuously.
    EXPECT_EQ(r[1].ampeg_attack, 2.0f);
    EXPECT_FLOAT_EQ(r[1].ampeg_sustain, 1e-5f);
    EXPECT_EQ(r[1].loop_mode, loop_continuous);
    // Sample 1's rate is half the shared sample's 44100 Hz, so the region is tuned down 12
    // semitones.
    EXPECT_FLOAT_EQ(r[2].tune, -12.0f);
    EXPECT_EQ(r[2].pitch_keycenter, 60.0f);
    // Sample types 4 and 2 give pans -1 and 1, and their header pitch 64 becomes the key center.
    EXPECT_EQ(r[3].pan, -1.0f);
    EXPECT_EQ(r[4].pan, 1.0f);
    EXPECT_EQ(r[3].pitch_keycenter, 64.0f);
    // Loop mode 3 is a sustain loop; 10^-7.2 is what 1440 gives under the rule turning 1000 into
    // 1e-5, so 2000 is capped there.
    EXPECT_EQ(r[5].loop_mode, loop_sustain);
    EXPECT_FLOAT_EQ(r[5].ampeg_sustain, std::pow(10.0f, -7.2f));
    EXPECT_EQ(r[5].offset, 4000u);  // 100 + 50 + 32768 clamped to the chunk
    EXPECT_EQ(r[6].loop_mode, loop_none);
    EXPECT_EQ(r[6].ampeg_sustain, 1.0f);
    EXPECT_EQ(r[6].pan, 0.5f);
    EXPECT_EQ(got.samples[0].frames, 4000u);
    EXPECT_EQ(got.samples[0].rate, 44100.0f);
}

TEST(Sf2, GlobalZonesAndKeyRangeIntersection) {
    TempDir dir;
    Sf2File f;
    f.data.assign(100, 1);
    f.samples = {{0, 50, 0, 0}};
    // Instrument 0 starts with a zone that has no sample, acting as its global zone; instrument 1
    // has only its key-ranged zone.
    f.instruments = {{{gen(34, 0)}, {range(43, 60, 72), gen(53, 0)}}, {{range(43, 60, 72), gen(53, 0)}}};
    struct Case {
        const char* name;
        std::vector<Zone> zones;
        std::vector<std::pair<int, int>> keys;  // per region
        float attack;
    };
    // Attack 0 in a global zone gives 1 s, unlike an absent attack, which gives 0; a global preset
    // 1200 adds to it for 2 s. A zone without an instrument is global only when first, and indexes
    // past the list give no region and no error.
    const std::vector<Case> cases = {
        {"preset keys 0..64", {{range(43, 0, 64), gen(41, 0)}}, {{60, 64}}, 1.0f},
        {"preset keys 80..90", {{range(43, 80, 90), gen(41, 0)}}, {}, 0},
        {"global preset zone adds to the instrument", {{gen(34, 1200)}, {gen(41, 0)}}, {{60, 72}}, 2.0f},
        {"second zone without instrument is ignored", {{gen(41, 1)}, {gen(34, 1200)}, {gen(41, 1)}},
         {{60, 72}, {60, 72}}, 0.0f},
        {"instrument index past the list", {{gen(41, 2)}, {gen(41, 0xFFFF)}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.presets = {{"p", 0, 0, c.zones}};
        const Sf2Load got = read(f, 0, dir);
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(got.regions.size(), c.keys.size());
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(got.regions[i].lokey, c.keys[i].first);
            EXPECT_EQ(got.regions[i].hikey, c.keys[i].second);
            EXPECT_EQ(got.regions[i].ampeg_attack, c.attack);
        }
    }
}

}  // namespace
}  // namespace tarsel
