// Bit-exact renders: a table of offline and live cases over TimGM6mb.sf2 and an in-memory
// instrument (stereo and mono samples, both loop modes, release triggers, every envelope
// stage, long onsets, steps longer than a loop), each checked against the FNV-1a hash of
// its output's float bits. Any change to the voice arithmetic or its order shows here.
#include "sound/loading.h"
#include "sound/render.h"
#include "sound/sound_set.h"
#include "sound/voices.h"
#include "sound/voices/voice_fixtures.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>

namespace tarsel {
namespace {

using testing::whole_region;

const char* const sf2_path = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::uint64_t fnv1a(const std::vector<float>& values) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (float v : values) {
        auto bits = std::bit_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b, bits >>= 8) {
            h = (h ^ (bits & 0xff)) * 0x100000001b3ull;
        }
    }
    return h;
}

// Stereo and mono samples; regions on split key ranges exercising each path of the
// voice engine. Region 5 is a release trigger on every key.
std::shared_ptr<SoundInstrument> mixed_instrument() {
    std::vector<SoundSample> samples;
    std::vector<std::int16_t> stereo(2 * 6000);
    for (std::size_t j = 0; j < 6000; ++j) {
        stereo[2 * j] = static_cast<std::int16_t>(11000 * std::sin(0.031 * j));
        stereo[2 * j + 1] = static_cast<std::int16_t>(9000 * std::sin(0.017 * j + 1.0));
    }
    samples.push_back(SoundSample{stereo, 2, 6000, 44100.0f});
    std::vector<std::int16_t> mono(5000);
    for (std::size_t j = 0; j < mono.size(); ++j) {
        mono[j] = static_cast<std::int16_t>((j < 700 ? 0 : 14000) * std::sin(0.043 * j));
    }
    samples.push_back(SoundSample{mono, 1, mono.size(), 32000.0f});

    std::vector<SoundRegion> r(6, whole_region(0, 6000));
    // Stereo, continuous loop, all envelope stages.
    r[0].hikey = 59, r[0].loop_start = 1000, r[0].loop_end = 5000;
    r[0].loop_mode = loop_continuous, r[0].pan = -0.4f;
    r[0].ampeg_delay = 0.01f, r[0].ampeg_attack = 0.02f, r[0].ampeg_hold = 0.01f;
    r[0].ampeg_decay = 0.4f, r[0].ampeg_sustain = 0.5f, r[0].ampeg_release = 0.3f;
    // Mono with a long onset, sustain loop, offset.
    r[1] = whole_region(1, 5000);
    r[1].lokey = 40, r[1].hikey = 90, r[1].offset = 20, r[1].onset = 680;
    r[1].loop_start = 2000, r[1].loop_end = 4000, r[1].loop_mode = loop_sustain;
    r[1].ampeg_attack = 0.005f, r[1].ampeg_decay = 1.0f, r[1].ampeg_sustain = 0.3f;
    r[1].ampeg_release = 0.1f, r[1].tune = 0.37f, r[1].pan = 0.8f;
    // Stereo, tiny loop played so high that a step passes the whole loop.
    r[2].lokey = 60, r[2].loop_start = 3000, r[2].loop_end = 3003;
    r[2].loop_mode = loop_continuous, r[2].pitch_keytrack = 3.0f, r[2].ampeg_release = 0.05f;
    // Mono, no loop, decaying to silence, alternatives by random value.
    r[3] = whole_region(1, 5000);
    r[3].hirand = 0.5f, r[3].ampeg_decay = 0.05f, r[3].ampeg_sustain = 0.0f;
    r[3].pitch_keytrack = 0.5f;
    r[4] = r[3];
    r[4].lorand = 0.5f, r[4].hirand = 1.0f, r[4].volume = 0.5f, r[4].amp_veltrack = 0.2f;
    // Release trigger.
    r[5] = whole_region(0, 6000);
    r[5].trigger = 1, r[5].rt_decay = 3.0f, r[5].onset = 400, r[5].ampeg_attack = 0.001f;
    return testing::make_instrument(std::move(samples), std::move(r));
}

std::shared_ptr<const SoundInstrument> instrument_of(int preset) {
    if (preset < 0) {
        return mixed_instrument();
    }
    InstrumentLoad load = load_instrument(sf2_path, preset);
    return load.instrument;
}

std::uint64_t next(std::uint64_t& x) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x >> 33;
}

// Rows of notes, dense enough that the live cases pass the voice limit.
std::vector<double> rows_of(std::uint64_t seed, int count, double seconds) {
    std::vector<double> rows;
    for (int i = 0; i < count; ++i) {
        const double start = seconds * static_cast<double>(next(seed) % 10000) / 10000.0;
        const double length = static_cast<double>(next(seed) % 1000) / 1000.0;
        rows.insert(rows.end(), {start, start + length, static_cast<double>(21 + next(seed) % 88),
                                 static_cast<double>(1 + next(seed) % 127) / 127.0});
    }
    return rows;
}

std::vector<float> offline(const SoundInstrument& inst, double rate, unsigned workers,
                           std::uint64_t seed) {
    const std::vector<double> rows = rows_of(seed, 100, 1.5);
    std::vector<std::int64_t> seeds;
    for (std::size_t i = 0; i < rows.size() / 4; ++i) {
        seeds.push_back(static_cast<std::int64_t>(i * 7919));
    }
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> stop{false};
    MixRequest q{rows, seeds, -0.2, 2.0, rate, workers};
    auto out = render_mix(inst, q, progress, stop);
    return out ? std::vector<float>(out->begin(), out->end()) : std::vector<float>{};
}

// Notes on and off, all_off, and blocks of varying size, in one fixed interleaving.
std::vector<float> live(std::shared_ptr<const SoundInstrument> inst, double rate,
                        std::uint64_t seed) {
    SoundSet set;
    {
        StateLock s(*set.state());
        s->instrument = std::move(inst);
    }
    SetPlayback playback = set.stream(rate)._instantiate_playback();
    std::vector<float> out;
    std::vector<float> block(2 * 1024);
    std::vector<std::int64_t> ids;
    for (int b = 0; b < 100; ++b) {
        const std::uint64_t r = next(seed);
        for (std::uint64_t n = r % 5; n > 0; --n) {
            ids.push_back(set.note_on(static_cast<std::int64_t>(21 + next(seed) % 88),
                                      static_cast<double>(next(seed) % 128) / 127.0,
                                      static_cast<double>(next(seed) % 50) / 1000.0,
                                      static_cast<std::int64_t>(next(seed))));
        }
        if (!ids.empty() && r % 3 == 0) {
            set.note_off(ids[next(seed) % ids.size()], static_cast<double>(next(seed) % 30) / 1000.0);
        }
        if (b == 70) {
            set.all_off();
        }
        const auto frames = static_cast<std::int32_t>(1 + next(seed) % 1024);
        playback._mix(block.data(), 1.0f, frames);
        out.insert(out.end(), block.begin(), block.begin() + 2 * frames);
    }
    return out;
}

TEST(Golden, RendersKeepTheirBits) {
    struct Case {
        const char* name;
        bool live;
        int preset;  // index into TimGM6mb's presets; -1 the in-memory instrument
        double rate;
        unsigned workers;
        std::uint64_t hash;
    } cases[] = {
        {"offline piano 44.1k", false, 0, 44100, 1, 0x5585f7de2ccd1aaeull},
        {"offline organ 48k, 3 workers", false, 19, 48000, 3, 0xdf52766af1d238b1ull},
        {"offline strings 96k", false, 48, 96000, 2, 0x39bc9ecadc708673ull},
        {"offline mixed 44.1k", false, -1, 44100, 1, 0x67eb614025f4027dull},
        {"offline mixed 96k, 3 workers", false, -1, 96000, 3, 0x1b2b630d5be58444ull},
        {"live piano 48k", true, 0, 48000, 1, 0xa27c99fb6ce8c685ull},
        {"live organ 44.1k", true, 19, 44100, 1, 0xa632ec9805713320ull},
        {"live mixed 96k", true, -1, 96000, 1, 0x87fc815eba3da370ull},
    };
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
        const auto inst = instrument_of(c.preset);
        ASSERT_TRUE(inst) << c.name;
        const std::vector<float> out =
            c.live ? live(inst, c.rate, ++seed) : offline(*inst, c.rate, c.workers, ++seed);
        ASSERT_FALSE(out.empty()) << c.name;
        double energy = 0.0;
        for (float v : out) {
            energy += static_cast<double>(v) * v;
        }
        EXPECT_GT(energy, 1.0) << c.name;
        EXPECT_EQ(fnv1a(out), c.hash) << c.name << std::hex << " 0x" << fnv1a(out);
    }
}

}  // namespace
}  // namespace tarsel
