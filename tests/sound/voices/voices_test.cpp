/*
 * Checks the voice engine against hand-worked numbers, using small instruments built in memory.
 * Most tests build a region with whole_region, start one voice with start_voice, then advance it
 * with render_voice. Between calls they read or set the voice's public state: position, level,
 * stage, wait and release. start_voice must come before any render, because rendering only
 * continues from the state it leaves. Region choice, the voice limit and the number conversions
 * are tested on their own.
 */
#include "sound/voices.h"

#include "sound/fixtures.h"
#include "sound/voices/voice_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarsel {
namespace {

using testing::constant_sample;
using testing::make_instrument;
using testing::whole_region;

// Renders one frame at a time and returns the left output of each frame; stops when the
// voice ends.
std::vector<float> frame_by_frame(SoundVoice& v, const SoundInstrument& inst, std::size_t n) {
    std::vector<float> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Output frames are interleaved stereo, so one frame needs two floats, and only the left
        // one is kept.
        float f[2] = {0.0f, 0.0f};
        // The frame from the call that returns false is dropped, so the result's size counts only
        // the frames rendered while the voice was still alive.
        if (!render_voice(v, inst, f, 1)) {
            break;
        }
        out.push_back(f[0]);
    }
    return out;
}

TEST(RandomOfSeed, KnownValues) {
    EXPECT_EQ(random_of_seed(0), 0.0f);
    // The draw for seed 1 is an exact multiple of 2^-24, about 0.7044, which the PickRegions cases
    // use for their random ranges.
    EXPECT_EQ(random_of_seed(1), 11818684 * 0x1p-24f);
    EXPECT_NEAR(random_of_seed(2), 0.2295, 1e-4);
    // Negative seeds and the lowest int64 value must still land in [0, 1).
    for (std::int64_t seed : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                              std::int64_t{123456789}}) {
        const float r = random_of_seed(seed);
        EXPECT_GE(r, 0.0f);
        EXPECT_LT(r, 1.0f);
    }
}

TEST(PickRegions, VelocityAndRandomRanges) {
    // seed 1 draws about 0.7044, seed 0 draws 0.
    std::vector<SoundRegion> regions(5, whole_region(0, 10));
    // Regions 0 and 1 split velocity at 63/64 and ignore the draw; regions 2 to 4 take any
    // velocity and split on the draw.
    regions[0].lovel = 1, regions[0].hivel = 63;
    regions[1].lovel = 64, regions[1].hivel = 127;
    regions[2].lorand = 0.0f, regions[2].hirand = 0.5f;
    regions[3].lorand = 0.5f, regions[3].hirand = 1.0f;  // 1 is inclusive
    regions[4].lorand = 0.7044f, regions[4].hirand = 0.7045f;
    auto inst = make_instrument({constant_sample(10)}, regions);
    // Every region is a candidate here, so the result shows which ranges matched, in region order.
    const std::vector<std::uint32_t> all = {0, 1, 2, 3, 4};
    struct Case {
        std::int64_t seed;
        std::int32_t velocity;
        std::vector<std::uint32_t> picked;
    } cases[] = {
        {0, 10, {0, 2}},
        {0, 64, {1, 2}},
        {1, 127, {1, 3, 4}},
        {2, 63, {0, 2}},
    };
    // Worked case: seed 1 draws about 0.7044 at velocity 127, which matches region 1 by velocity,
    // region 3 by its upper half and region 4 by its narrow band, giving {1, 3, 4}. Velocity 63
    // with seed 2 shows that hivel is inclusive.
    for (const Case& c : cases) {
        EXPECT_EQ(pick_regions(*inst, all, c.seed, c.velocity), c.picked) << c.seed;
    }
    // Keys outside 0..127 give no voices at all, not a failure. Key 127 is still inside the range
    // and gives two voices here.
    EXPECT_TRUE(voices_for_note_on(*inst, -1, 100, 0, 1, 0, 44100).empty());
    EXPECT_TRUE(voices_for_note_on(*inst, 128, 100, 0, 1, 0, 44100).empty());
    EXPECT_EQ(voices_for_note_on(*inst, 127, 100, 0, 1, 0, 44100).size(), 2u);
}

TEST(StartVoice, PitchStep) {
    struct Case {
        float keycenter, keytrack, tune, sample_rate;
        std::int32_t key;
        float rate;
        double step;
    } cases[] = {
        {60, 1, 0, 44100, 72, 44100, 2.0},
        {60, 1, 0, 44100, 60, 48000, 0.91875},
        {60, 0, 0, 44100, 20, 44100, 1.0},
        {60, 1, 12, 44100, 60, 44100, 2.0},
        {60, 1, -7, 44100, 67, 44100, 1.0},
        {60, 1, 0, 44100, 60, 1, 4096.0},
        {60, 1, 0, 1, 0, 48000, 1.0 / 4096},
    };
    // The expected step is 2^((key − keycenter)·keytrack/12 + tune/12) × sample rate / output
    // rate, with tune in semitones. For example, 44100/48000 gives 0.91875. The last two cases
    // expect the step clamped to 4096 and 1/4096, where the raw ratios would be 44100 and 1/48000.
    for (const Case& c : cases) {
        SoundRegion r = whole_region(0, 100);
        r.pitch_keycenter = c.keycenter;
        r.pitch_keytrack = c.keytrack;
        r.tune = c.tune;
        auto inst = make_instrument({constant_sample(100, 1, c.sample_rate)}, {r});
        EXPECT_NEAR(start_voice(*inst, 0, c.key, 127, 1, 0, c.rate, 0).step, c.step, 1e-12)
            << c.key << " " << c.rate;
    }
}

TEST(StartVoice, GainsAndPan) {
    struct Case {
        std::int32_t velocity;
        float veltrack, volume, pan, db, left, right;
    } cases[] = {
        {127, 1, 1, 0, 0, 1, 1},
        {64, 1, 1, 0, 0, 0.2539525f, 0.2539525f},
        {64, 0, 1, 0, 0, 1, 1},
        {127, 1, 1, -1, 0, 1.4142135f, 0},
        {127, 1, 1, 1, 0, 0, 1.4142135f},
        {127, 1, 0.5f, 0, -6.0206f, 0.25f, 0.25f},
    };
    // Velocity 64 with full veltrack gives (64/127)² ≈ 0.2539525. A hard pan gives √2 on one side
    // and 0 on the other, while centre stays at 1. Volume 0.5 at −6.0206 dB gives 0.5 × 0.5 =
    // 0.25.
    for (const Case& c : cases) {
        SoundRegion r = whole_region(0, 100);
        r.amp_veltrack = c.veltrack;
        r.volume = c.volume;
        r.pan = c.pan;
        auto inst = make_instrument({constant_sample(100)}, {r});
        const SoundVoice v = start_voice(*inst, 0, 60, c.velocity, 1, 0, 44100, c.db);
        EXPECT_NEAR(v.gain_left, c.left, 1e-6) << c.velocity << " " << c.pan;
        EXPECT_NEAR(v.gain_right, c.right, 1e-6) << c.velocity << " " << c.pan;
    }
}

TEST(StartVoice, OnsetPreRoll) {
    SoundRegion r = whole_region(0, 100000);
    r.offset = 10;
    r.onset = 4410;
    r.ampeg_attack = 1.0f;
    auto inst = make_instrument({constant_sample(100000)}, {r});
    // Delay 0: the voice starts at its attack point, its envelope 4410 frames old.
    SoundVoice now = start_voice(*inst, 0, 60, 127, 1, 0, 44100, 0);
    EXPECT_EQ(now.wait, 0u);
    EXPECT_EQ(now.position, 10.0 + 4410);
    EXPECT_EQ(now.stage, stage_attack);
    EXPECT_NEAR(now.level, 4409 / 44100.0, 1e-5);
    // Delay 1 s: it waits 39690 frames and its attack point is heard at frame 44100.
    SoundVoice later = start_voice(*inst, 0, 60, 127, 1, 44100, 44100, 0);
    // 44100 − 4410 = 39690 frames of waiting, so the pre-rolled onset lines the attack point up
    // with the requested delay.
    EXPECT_EQ(later.wait, 39690u);
    EXPECT_EQ(later.position, 10.0);
    // The pre-roll is at most one second.
    inst->regions[0].onset = 90000;
    // An onset of 90000 frames is cut to 44100, one second at this output rate.
    EXPECT_EQ(start_voice(*inst, 0, 60, 127, 1, 0, 44100, 0).position, 10.0 + 44100);
}

TEST(RenderVoice, EnvelopeStages) {
    const auto voice_with = [](SoundRegion r, float rate) {
        auto inst = make_instrument({constant_sample(400000)}, {r});
        return std::make_pair(inst, start_voice(*inst, 0, 60, 127, 1, 0, rate, 0));
    };
    {
        // Attack 10 ms at 48 kHz: one frame of level 0, then steps of 1/480, 1 after 480.
        SoundRegion r = whole_region(0, 400000);
        r.ampeg_attack = 0.01f;
        auto [inst, v] = voice_with(r, 48000);
        float first[2] = {0, 0};
        ASSERT_TRUE(render_voice(v, *inst, first, 1));
        EXPECT_EQ(first[0], 0.0f);
        for (int k = 1; k < 480; ++k) {
            // Advances one frame only to check the level after it; the output is discarded.
            frame_by_frame(v, *inst, 1);
            ASSERT_NEAR(v.level, k / 480.0f, 1e-4) << k;
        }
        frame_by_frame(v, *inst, 1);
        EXPECT_EQ(v.level, 1.0f);
        EXPECT_EQ(v.stage, stage_sustain);
    }
    {
        // No attack, hold or decay: the first frame plays at the sustain level.
        SoundRegion r = whole_region(0, 400000);
        r.ampeg_sustain = 0.5f;
        auto [inst, v] = voice_with(r, 48000);
        const auto out = frame_by_frame(v, *inst, 1);
        EXPECT_EQ(v.level, 0.5f);
        // 0.25 is the sustain level 0.5 times the sample value 16384/32768, at full gain for
        // velocity 127.
        EXPECT_NEAR(out[0], 0.25f, 1e-6);
    }
    {
        // Delay 1 ms, then 1 ms of hold at level 1, then the decay starts.
        SoundRegion r = whole_region(0, 400000);
        r.ampeg_delay = 0.001f;
        r.ampeg_hold = 0.001f;
        r.ampeg_decay = 1.0f;
        r.ampeg_sustain = 0.5f;
        auto [inst, v] = voice_with(r, 48000);
        // At 48 kHz, 1 ms is 48 frames. This renders 48 delay frames, 48 hold frames and 2 decay
        // frames.
        const auto out = frame_by_frame(v, *inst, 48 + 48 + 2);
        for (int i = 0; i < 48; ++i) {
            ASSERT_EQ(out[i], 0.0f) << i;
        }
        EXPECT_EQ(v.stage, stage_decay);
        // During the hold the level is 1, so the output is just the sample value 0.5.
        EXPECT_NEAR(out[48], 0.5f, 1e-6);
        EXPECT_NEAR(out[48 + 47], 0.5f, 1e-6);
        EXPECT_LT(out[48 + 49], out[48 + 47]);
        EXPECT_NEAR(v.position, 50 * 0.91875, 1e-9);  // it moves only from frame 49 on
    }
    {
        // 1 ms of hold in one block, then no decay: the frame whose countdown passes 1
        // already plays at the sustain level.
        SoundRegion r = whole_region(0, 400000);
        r.ampeg_hold = 0.001f;
        r.ampeg_sustain = 0.5f;
        auto [inst, v] = voice_with(r, 48000);
        std::vector<float> out(2 * 100, 0.0f);
        ASSERT_TRUE(render_voice(v, *inst, out.data(), 100));
        EXPECT_NEAR(out[2 * 0], 0.5f, 1e-6);
        EXPECT_NEAR(out[2 * 47], 0.5f, 1e-6);
        // Frame 48 is the first one past the 48-frame hold, and it already plays at level 0.5.
        EXPECT_NEAR(out[2 * 48], 0.25f, 1e-6);
        EXPECT_NEAR(out[2 * 99], 0.25f, 1e-6);
        EXPECT_EQ(v.stage, stage_sustain);
    }
    {
        // A 1 s release from level 1 at 48 kHz ends when the level passes 1e-4.
        SoundRegion r = whole_region(0, 400000);
        r.ampeg_release = 1.0f;
        auto [inst, v] = voice_with(r, 48000);
        frame_by_frame(v, *inst, 10);
        // release counts frames until the note is released; 0 releases it on the next render.
        v.release = 0;
        const auto out = frame_by_frame(v, *inst, 100000);
        // The expected count assumes four decades of fall take 4/4.5 of the release time: 48000 ×
        // 4 / 4.5 ≈ 42667 frames. The 10 frames played before release are not counted.
        EXPECT_NEAR(static_cast<double>(out.size()), 48000 * 4 / 4.5, 20);
        EXPECT_EQ(v.stage, stage_done);
    }
    {
        // Sustain 0 with a decay: the level falls until it leaves the normal float range
        // (about 8.4 decay times), then the voice ends.
        SoundRegion r = whole_region(0, 400000);
        r.ampeg_decay = 0.01f;
        r.ampeg_sustain = 0.0f;
        auto [inst, v] = voice_with(r, 48000);
        const auto out = frame_by_frame(v, *inst, 100000);
        // 480 × 37.93 / 4.5 ≈ 4046 frames, since the smallest normal float is about 10^-37.93.
        EXPECT_NEAR(static_cast<double>(out.size()), 480 * 37.93 / 4.5, 10);
        EXPECT_EQ(v.level, 0.0f);
        EXPECT_EQ(v.stage, stage_done);
    }
}

TEST(RenderVoice, CatmullRomBetweenFrames) {
    // y = 10 j^2 is reproduced exactly halfway between frames (a straight line would not).
    std::vector<std::int16_t> data;
    for (int j = 0; j < 50; ++j) {
        data.push_back(static_cast<std::int16_t>(10 * j * j));
    }
    // A 22050 Hz sample played at 44100 gives a step of 0.5, so every second output frame falls
    // halfway between two samples. 10·49² = 24010 still fits in int16.
    SoundSample s{data, 1, 50, 22050.0f};
    auto inst = make_instrument({s}, {whole_region(0, 50)});
    SoundVoice v = start_voice(*inst, 0, 60, 127, 1, 0, 44100, 0);
    ASSERT_EQ(v.step, 0.5);
    const auto out = frame_by_frame(v, *inst, 200);
    ASSERT_EQ(out.size(), 99u);  // the frame at 49.5 is the last; the voice then ends
    // Frames near both ends are skipped because there the interpolation lacks its outer neighbour
    // frames. Dividing by the gain leaves the sample value scaled by 1/32768.
    for (int f = 4; f < 90; ++f) {
        const double x = f * 0.5;
        ASSERT_NEAR(out[f] / v.gain_left, 10 * x * x / 32768, 1e-5) << f;
    }
}

TEST(RenderVoice, LoopModes) {
    std::vector<std::int16_t> ramp;
    for (int j = 0; j < 100; ++j) {
        ramp.push_back(static_cast<std::int16_t>(100 + j));
    }
    SoundRegion r = whole_region(0, 100);
    r.loop_start = 20;
    r.loop_end = 40;
    // A 10 s release outlasts the 1000 frames rendered after release, so a looping voice cannot
    // die out within the test by fading alone.
    r.ampeg_release = 10.0f;
    struct Case {
        std::uint8_t mode;
        bool ends_while_held;
        bool ends_after_release;
    } cases[] = {{loop_none, true, true}, {loop_continuous, false, false}, {loop_sustain, false, true}};
    for (const Case& c : cases) {
        r.loop_mode = c.mode;
        auto inst = make_instrument({SoundSample{ramp, 1, 100, 44100.0f}}, {r});
        SoundVoice v = start_voice(*inst, 0, 60, 127, 1, 0, 44100, 0);
        const auto held = frame_by_frame(v, *inst, 1000);
        EXPECT_EQ(held.size() < 1000, c.ends_while_held) << int(c.mode);
        if (held.size() < 1000) {
            continue;
        }
        // A voice that survived 1000 held frames must be circling inside the 20..40 loop.
        EXPECT_GE(v.position, 20.0);
        EXPECT_LT(v.position, 40.0);
        v.release = 0;
        const auto released = frame_by_frame(v, *inst, 1000);
        EXPECT_EQ(released.size() < 1000, c.ends_after_release) << int(c.mode);
    }
}

TEST(RenderVoice, StepLongerThanLoopStaysInLoop) {
    // Loop of 3 frames at steps of 1.5 (one subtraction suffices) and 7 (it does not).
    SoundRegion r = whole_region(0, 100);
    r.loop_start = 10;
    r.loop_end = 13;
    r.offset = 10;
    r.loop_mode = loop_continuous;
    // At 44100 output, 66150 Hz gives a step of 1.5 and 308700 Hz gives 7. A step of 7 over a
    // 3-frame loop needs the wrap to subtract the loop length twice.
    for (float sample_rate : {66150.0f, 308700.0f}) {
        auto inst = make_instrument({constant_sample(100, 16384, sample_rate)}, {r});
        SoundVoice v = start_voice(*inst, 0, 60, 127, 1, 0, 44100, 0);
        const double step = sample_rate / 44100.0;
        double expected = 10.0;
        for (int f = 0; f < 1000; ++f) {
            const auto out = frame_by_frame(v, *inst, 1);
            ASSERT_EQ(out.size(), 1u);
            ASSERT_NEAR(out[0], 0.5f, 1e-6) << f;
            expected += step;
            // Mirrors the expected wrap: subtract the loop length until the position is below
            // loop_end. For example, 10 + 7 = 17 becomes 14, then 11.
            while (expected >= 13.0) {
                expected -= 3.0;
            }
            ASSERT_NEAR(v.position, expected, 1e-9) << f;
        }
    }
}

TEST(RenderVoice, MappedSamplesPlayLikeOwnedOnes) {
    testing::TempDir dir;
    std::vector<std::int16_t> values;
    // The single leading byte puts every value at an odd offset in the file, which is why
    // MappedSamples is given offset 1.
    testing::Bytes bytes = {0xEE};  // odd offset
    for (int j = 0; j < 300; ++j) {
        values.push_back(static_cast<std::int16_t>((j * 7919) % 60000 - 30000));
        testing::put(bytes, static_cast<std::uint16_t>(values.back()), 2);
    }
    bytes.pop_back();  // the last value is cut short and reads 0
    values.pop_back();
    testing::write_file(dir.path("s.raw"), bytes);
    std::string error;
    FileBytes file = map_file(dir.path("s.raw"), error);
    ASSERT_TRUE(file);
    for (std::uint64_t channels : {1u, 2u}) {
        // 320 or 160 frames claims more than the 299 values present, so both sources must read
        // past their data in the same way.
        const std::uint64_t frames = 320 / channels;  // longer than the data
        SoundRegion r = whole_region(0, frames);
        // A fractional key centre makes the step non-integer, so the interpolation reads
        // neighbouring frames from each source.
        r.pitch_keycenter = 59.3f;
        auto owned = make_instrument({SoundSample{values, channels, frames, 44100.0f}}, {r});
        auto mapped = make_instrument({SoundSample{MappedSamples{file, 1}, channels, frames, 44100.0f}}, {r});
        SoundVoice a = start_voice(*owned, 0, 60, 100, 1, 0, 44100, 0);
        // b starts as an exact copy of a, so any difference in output comes from the sample source
        // alone.
        SoundVoice b = a;
        std::vector<float> out_a(2 * 400), out_b(2 * 400);
        render_voice(a, *owned, out_a.data(), 400);
        render_voice(b, *mapped, out_b.data(), 400);
        EXPECT_EQ(out_a, out_b);
    }
}

TEST(RenderVoice, BlocksSoundLikeSingleFrames) {
    // Whole blocks take a faster path through steady stretches; it must give the very
    // same numbers as rendering one frame per call.
    std::vector<std::int16_t> wave;
    for (int j = 0; j < 6000; ++j) {
        wave.push_back(static_cast<std::int16_t>(12000 * std::sin(0.031 * j) + 3000 * std::sin(0.17 * j)));
    }
    struct Case {
        std::uint64_t channels;
        std::uint8_t loop_mode;
        float decay, sustain, release, keycenter;
        std::uint64_t release_at;
        float hold = 0.001f;
        std::uint64_t end = 0;  // 0: the sample's end
    } cases[] = {
        {1, loop_none, 0.0f, 1.0f, 0.05f, 60.0f, 1000},
        {1, loop_continuous, 0.02f, 0.3f, 0.05f, 55.5f, 5000},
        {2, loop_sustain, 0.02f, 0.0f, 0.05f, 60.0f, 2500},
        {2, loop_continuous, 0.5f, 0.5f, 0.2f, 71.0f, 700},
        {1, loop_sustain, 0.001f, 0.2f, 0.01f, 40.0f, 4000},
        // A hold over many blocks, then straight to the sustain level.
        {1, loop_continuous, 0.0f, 0.3f, 0.05f, 60.0f, 19000, 0.3f},
        // An end past 2^30 frames (whole sample frames through 64 bits), silent past the
        // data, until the release dies away.
        {2, loop_none, 0.3f, 0.5f, 0.03f, 48.0f, 8000, 0.01f, std::uint64_t{1} << 31},
    };
    for (const Case& c : cases) {
        SoundRegion r = whole_region(0, 6000 / c.channels);
        r.offset = 10;
        // The loop end depends on the channel count so that the loop always fits inside the frames
        // the sample has.
        r.loop_start = 200, r.loop_end = 2000 / c.channels + 300, r.loop_mode = c.loop_mode;
        r.ampeg_attack = 0.001f, r.ampeg_hold = c.hold;
        if (c.end != 0) {
            r.end = c.end;
        }
        r.ampeg_decay = c.decay, r.ampeg_sustain = c.sustain, r.ampeg_release = c.release;
        r.pitch_keycenter = c.keycenter;
        auto inst = make_instrument({SoundSample{wave, c.channels, 6000 / c.channels, 44100.0f}}, {r});
        // start_voice is given 37 here, in the argument that OnsetPreRoll uses as a delay in
        // frames, so the block path also crosses a waiting stretch.
        SoundVoice blocks = start_voice(*inst, 0, 60, 100, 1, 37, 44100, 0);
        blocks.release = c.release_at;
        SoundVoice single = blocks;
        std::vector<float> a(2 * 20000, 0.0f), b(2 * 20000, 0.0f);
        bool alive_a = true, alive_b = true;
        // Blocks of 1024 frames, with a shorter final block, are compared against one-frame calls.
        // Both loops stop as soon as their voice ends.
        for (std::size_t f = 0; f < 20000 && alive_a; f += 1024) {
            alive_a = render_voice(blocks, *inst, a.data() + 2 * f, std::min<std::size_t>(1024, 20000 - f));
        }
        for (std::size_t f = 0; f < 20000 && alive_b; ++f) {
            alive_b = render_voice(single, *inst, b.data() + 2 * f, 1);
        }
        // Floats are compared exactly, so the block path must match the single-frame path bit for
        // bit.
        EXPECT_EQ(a, b) << int(c.loop_mode) << " " << c.channels;
        EXPECT_EQ(alive_a, alive_b);
        EXPECT_EQ(blocks.position, single.position);
        EXPECT_EQ(blocks.level, single.level);
        EXPECT_EQ(blocks.stage, single.stage);
    }
}

TEST(AddVoices, LimitReplacesQuietestReleasingElseOldest) {
    const auto full = [] {
        // A full set of voice_limit sustaining voices at level 1, whose note equals its index, so
        // the survivors can be identified.
        std::vector<SoundVoice> voices(voice_limit);
        for (std::size_t i = 0; i < voices.size(); ++i) {
            voices[i].note = i;
            voices[i].level = 1.0f;
            voices[i].stage = stage_sustain;
        }
        return voices;
    };
    struct Case {
        std::vector<std::pair<std::size_t, float>> releasing;  // index, level
        std::size_t added;
        std::vector<std::uint64_t> removed;
    } cases[] = {
        {{}, 1, {0}},
        {{}, 3, {0, 1, 2}},
        {{{3, 0.5f}, {7, 0.2f}, {9, 0.2f}}, 1, {7}},
        {{{3, 0.5f}, {7, 0.2f}, {9, 0.2f}}, 4, {7, 9, 3, 0}},
        {{{5, 0.0f}, {6, -0.0f}}, 1, {6}},
    };
    for (const Case& c : cases) {
        std::vector<SoundVoice> voices = full();
        for (auto [i, level] : c.releasing) {
            voices[i].stage = stage_release;
            voices[i].level = level;
        }
        std::vector<SoundVoice> added(c.added);
        for (std::size_t i = 0; i < c.added; ++i) {
            added[i].note = 1000 + i;
        }
        add_voices(voices, added);
        ASSERT_EQ(voices.size(), voice_limit);
        std::vector<std::uint64_t> expected;
        for (std::uint64_t i = 0; i < voice_limit; ++i) {
            if (std::find(c.removed.begin(), c.removed.end(), i) == c.removed.end()) {
                expected.push_back(i);
            }
        }
        // Survivors keep their order, and the new voices are appended after them in the order they
        // were given.
        for (std::size_t i = 0; i < c.added; ++i) {
            expected.push_back(1000 + i);
        }
        std::vector<std::uint64_t> notes;
        for (const SoundVoice& v : voices) {
            notes.push_back(v.note);
        }
        EXPECT_EQ(notes, expected) << c.added;
    }
}

TEST(Conversions, SaturateAndRound) {
    EXPECT_EQ(velocity_of(0.0), 1);
    EXPECT_EQ(velocity_of(1.5), 127);
    // 0.5 × 127 = 63.5 rounds up to 64. Zero, NaN and large negative values all give the lowest
    // velocity, 1.
    EXPECT_EQ(velocity_of(0.5), 64);
    EXPECT_EQ(velocity_of(std::nan("")), 1);
    EXPECT_EQ(velocity_of(-1e300), 1);
    EXPECT_EQ(key_of(std::int64_t{1} << 40), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(key_of(-(std::int64_t{1} << 40)), std::numeric_limits<std::int32_t>::min());
    // −60.9 gives −60, so key_of truncates toward zero. Out-of-range values saturate to the int32
    // limits, and NaN gives 0.
    EXPECT_EQ(key_of(-60.9), -60);
    EXPECT_EQ(key_of(1e20), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(key_of(std::nan("")), 0);
    EXPECT_EQ(frames_of(24000.5), 24001u);
    EXPECT_EQ(frames_of(-3.0), 0u);
    EXPECT_EQ(frames_of(INFINITY), std::numeric_limits<std::uint64_t>::max());
    // −2.5 gives −3, so halves round away from zero. Infinities and huge values saturate to the
    // int64 limits.
    EXPECT_EQ(signed_frames_of(-2.5), -3);
    EXPECT_EQ(signed_frames_of(-INFINITY), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(signed_frames_of(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_sub(std::numeric_limits<std::int64_t>::min(), std::int64_t{65536}),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturating_add(std::numeric_limits<std::uint64_t>::max() - 1, std::uint64_t{5}),
              std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tarsel
