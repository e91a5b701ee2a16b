/*
 * Tests load_instrument, which uses the SoundFont reader for a .sf2 extension in any case and the
 * SFZ reader for every other name, and finish_instrument, which prunes and clamps regions,
 * switches off loops that do not fit, finds onsets and fills the per-key attack and release lists.
 * The SoundFont cases copy the installed TimGM6mb file. Failures leave no instrument; only the SFZ
 * file that was read but gave no region sets the preset list.
 */
#include "sound/loading.h"

#include "sound/fixtures.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

using testing::Bytes;
using testing::TempDir;

const std::string soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Builds a one-channel, 16-bit WAVE file at the given rate whose only data chunk holds the values.
Bytes wav16(const std::vector<std::int16_t>& values, int rate = 44100) {
    Bytes data;
    for (std::int16_t v : values) {
        testing::put(data, static_cast<std::uint16_t>(v), 2);
    }
    Bytes body = testing::fmt_chunk(1, 1, static_cast<std::uint32_t>(rate), 16);
    testing::append(body, testing::chunk("data", data));
    return testing::riff("WAVE", body);
}

TEST(LoadInstrument, ReaderByExtension) {
    TempDir dir;
    std::filesystem::copy_file(soundfont, dir.path("Piano.SF2"));
    testing::write_file(dir.path("a.wav"), wav16({1000, 2000}));
    // The bare ".sf2" name has no extension, so it goes to the SFZ reader like the others.
    for (const char* name : {"piano.sfz", "piano", "piano.txt", ".sf2"}) {
        testing::write_text(dir.path(name), "<region> sample=a.wav");
    }
    // A negative preset loads without error; the test expects its instrument to match preset 0's
    // size, with 1 as the first size entry.
    const InstrumentLoad sf2 = load_instrument(dir.path("Piano.SF2"), -3);
    ASSERT_EQ(sf2.error, "");
    ASSERT_TRUE(sf2.presets);
    EXPECT_EQ(sf2.presets->size(), 136u);
    const InstrumentLoad first = load_instrument(dir.path("Piano.SF2"), 0);
    EXPECT_EQ(instrument_size(sf2.instrument.get()), instrument_size(first.instrument.get()));
    EXPECT_EQ(instrument_size(sf2.instrument.get())[0], 1);
    EXPECT_EQ(instrument_size(nullptr), PackedInt64{});
    for (const char* name : {"piano.sfz", "piano", "piano.txt", ".sf2"}) {
        SCOPED_TRACE(name);
        const InstrumentLoad sfz = load_instrument(dir.path(name), 0);
        ASSERT_EQ(sfz.error, "");
        EXPECT_EQ(sfz.presets, PackedStrings{});
        EXPECT_EQ(instrument_size(sfz.instrument.get()), (PackedInt64{1, 1}));
    }
    struct Failure {
        std::string path;
        std::int64_t preset;
        std::string error;
        bool presets_set;
    };
    testing::write_text(dir.path("text.sf2"), "not a soundfont");
    testing::write_text(dir.path("star.sfz"), "<region> sample=*sine");
    // Preset 136 is one past the 136 presets; star.sfz's only region names *sine and yields no
    // region, hence "empty".
    for (const Failure& f : {Failure{dir.path("none.sf2"), 0, "open", false}, Failure{dir.path("text.sf2"), 0, "sf2", false},
                             Failure{dir.path("Piano.SF2"), 136, "preset", false}, Failure{dir.path("none.sfz"), 0, "open", false},
                             Failure{dir.path("star.sfz"), 0, "empty", true}}) {
        SCOPED_TRACE(f.path);
        const InstrumentLoad got = load_instrument(f.path, f.preset);
        EXPECT_EQ(got.error, f.error);
        EXPECT_FALSE(got.instrument);
        EXPECT_EQ(got.presets.has_value(), f.presets_set);
    }
}

SoundInstrument with_sample(std::vector<std::int16_t> values, float rate = 44100.0f) {
    SoundInstrument inst;
    const auto frames = values.size();
    inst.samples.push_back({std::move(values), 1, frames, rate});
    return inst;
}

SoundRegion region(std::uint64_t offset, std::uint64_t end) {
    SoundRegion r;
    r.offset = offset;
    r.end = end;
    return r;
}

// Of the eight regions, 5..5 is empty and bad_sample names a sample that does not exist, so both
// go; 50..500 is cut to 50..100; 200..300 starts past the 100 frames and becomes 100..100 but
// stays.
TEST(FinishInstrument, RemovesAndClampsRegions) {
    SoundInstrument inst = with_sample(std::vector<std::int16_t>(100, 1000));
    SoundRegion bad_sample = region(0, 10);
    bad_sample.sample = 1;
    SoundRegion loop_at_end = region(0, 100);
    loop_at_end.loop_start = 10;
    loop_at_end.loop_end = 100;
    loop_at_end.loop_mode = loop_continuous;
    SoundRegion loop_past_end = loop_at_end;
    loop_past_end.end = 99;
    SoundRegion loop_before_offset = loop_at_end;
    loop_before_offset.offset = 20;
    SoundRegion empty_loop = loop_at_end;
    empty_loop.loop_start = 100;
    inst.regions = {region(5, 5), bad_sample, region(50, 500), region(200, 300), loop_at_end, loop_past_end,
                    loop_before_offset, empty_loop};
    ASSERT_TRUE(finish_instrument(inst));
    ASSERT_EQ(inst.regions.size(), 6u);
    EXPECT_EQ(std::make_pair(inst.regions[0].offset, inst.regions[0].end), std::make_pair(std::uint64_t{50}, std::uint64_t{100}));
    // Cut to the sample, the start moves to the end: the region stays, silent.
    EXPECT_EQ(std::make_pair(inst.regions[1].offset, inst.regions[1].end), std::make_pair(std::uint64_t{100}, std::uint64_t{100}));
    // The loop 10..100 fits; it is switched off when end 99 falls inside it, when offset 20 passes
    // its start, or when its start equals its end.
    EXPECT_EQ(inst.regions[2].loop_mode, loop_continuous);
    EXPECT_EQ(inst.regions[3].loop_mode, loop_none);
    EXPECT_EQ(inst.regions[4].loop_mode, loop_none);
    EXPECT_EQ(inst.regions[5].loop_mode, loop_none);

    // 1..1 is empty and 3..2 starts after its end; unlike 200..300 above, both are removed, and
    // with no region left the call returns false.
    SoundInstrument none = with_sample({1, 2});
    none.regions = {region(1, 1), region(3, 2)};
    EXPECT_FALSE(finish_instrument(none));
}

TEST(FinishInstrument, Onsets) {
    std::vector<std::int16_t> rising(44100, 0);
    rising[13229] = 3276;  // just below a tenth of the peak
    rising[13230] = 3277;
    rising[20000] = 32767;
    rising[30000] = -32768;
    struct Case {
        const char* name;
        std::vector<std::int16_t> values;
        float rate;
        std::uint64_t offset;
        std::uint64_t onset;
    };
    std::vector<std::int16_t> late = rising;
    late[40000] = 32767;
    // Onsets count frames from the region's offset to the first value reaching a tenth of the
    // peak, less a margin of 88 frames at 44100 Hz or 16 at 8000 Hz, and stay at 0 when that goes
    // below the offset or nothing rises: from 13000 the attack is 230 frames in, giving 142.
    const std::vector<Case> cases = {
        {"attack 0.3 s in", rising, 44100, 0, 13230 - 88},
        {"from an offset", rising, 44100, 13000, 230 - 88 + 0},
        {"within the margin", rising, 44100, 13200, 0},
        {"silent first half second", std::vector<std::int16_t>(30000, 0), 44100, 0, 0},
        {"margin at 8000 Hz", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100}, 8000, 0, 20 - 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundInstrument inst = with_sample(c.values, c.rate);
        inst.regions = {region(c.offset, c.values.size())};
        ASSERT_TRUE(finish_instrument(inst));
        EXPECT_EQ(inst.regions[0].onset, c.onset);
    }
}

TEST(FinishInstrument, KeyLists) {
    SoundInstrument inst = with_sample(std::vector<std::int16_t>(10, 1));
    // The range -5..200 is clamped to every key and lokey 128 reaches none; lists hold region
    // indexes, so the unplayable region still holds index 1, and the release-triggered one appears
    // only in key 60's release list.
    SoundRegion all = region(0, 10);
    all.lokey = -5;
    all.hikey = 200;
    SoundRegion none = all;
    none.lokey = 128;
    SoundRegion release = region(0, 10);
    release.lokey = release.hikey = 60;
    release.trigger = 1;
    SoundRegion middle = region(0, 10);
    middle.lokey = 59;
    middle.hikey = 61;
    inst.regions = {all, none, release, middle};
    ASSERT_TRUE(finish_instrument(inst));
    for (int k = 0; k < 128; ++k) {
        const std::vector<std::uint32_t> attack = k >= 59 && k <= 61 ? std::vector<std::uint32_t>{0, 3}
                                                                     : std::vector<std::uint32_t>{0};
        const std::vector<std::uint32_t> release = k == 60 ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{};
        EXPECT_EQ(inst.attack_lists[k], attack) << k;
        EXPECT_EQ(inst.release_lists[k], release) << k;
    }
}

}  // namespace
}  // namespace tarsel
