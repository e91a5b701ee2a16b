/*
 * Checks render_mix, the offline renderer that splits note rows into per-worker slices, turns each
 * row into attack and release-trigger voices, and sums them into one interleaved stereo buffer.
 * reference_mix builds the expected buffer the slow way: each worker's voices go into one list,
 * each voice is rendered to its end in 4096-frame blocks, and the lists are added in worker order.
 * The paged renderer must match that bit for bit for every worker count and page budget, because
 * float sums depend on their order. The other tests fix the worker counts and slice bounds,
 * frame-exact attack and release placement, saturation of non-finite or huge times and keys,
 * progress counted in voices, and an empty result once the stop flag is set.
 */
#include "sound/render.h"

#include "sound/voices.h"
#include "sound/voices/voice_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace tarsel {
namespace {

using testing::constant_sample;
using testing::make_instrument;
using testing::whole_region;

// Layers and alternatives on every key: two samples chosen by the random value, a looped
// sustain layer, and a release-trigger region.
std::shared_ptr<SoundInstrument> layered_instrument() {
    std::vector<SoundSample> samples;
    for (int s = 0; s < 3; ++s) {
        // Each of the three samples is a sine at a different frequency and rate (8000, 9000 and
        // 10000 Hz). A 40-frame fade-in keeps each one from starting with a jump.
        std::vector<std::int16_t> data(3000);
        for (std::size_t j = 0; j < data.size(); ++j) {
            data[j] = static_cast<std::int16_t>(9000 * std::sin(0.05 * (s + 1) * j) *
                                                (j < 40 ? j / 40.0 : 1.0));
        }
        samples.push_back(SoundSample{data, 1, data.size(), 8000.0f + 1000 * s});
    }
    // All four regions start as whole_region(0, 3000) and are then specialised. Regions 0 and 1
    // split the random range at 0.5, so the seed decides which of the two plays.
    std::vector<SoundRegion> regions(4, whole_region(0, 3000));
    regions[0].hirand = 0.5f;
    regions[1].sample = 1, regions[1].lorand = 0.5f;
    regions[2].sample = 2, regions[2].loop_start = 500, regions[2].loop_end = 2500;
    regions[2].loop_mode = loop_sustain, regions[2].onset = 30, regions[2].pan = 0.3f;
    // Region 3 plays on note-off (trigger = 1) with rt_decay 2, and lovel = 40 limits it to
    // velocities from 40 up.
    regions[3].trigger = 1, regions[3].rt_decay = 2.0f, regions[3].lovel = 40;
    for (SoundRegion& r : regions) {
        r.ampeg_attack = 0.002f;
        r.ampeg_decay = 0.5f;
        r.ampeg_sustain = 0.6f;
        r.ampeg_release = 0.2f;
    }
    return make_instrument(samples, regions);
}

// The render as one worker list per worker, each voice rendered to its end in turn, the
// lists added in worker order: what the paged workers must reproduce exactly.
std::vector<float> reference_mix(const SoundInstrument& inst, const MixRequest& q) {
    // Frame positions are computed with the float rate that voices are given, so start and end
    // frames round the same way as in the renderer.
    const float rate = static_cast<float>(q.rate);
    const std::uint64_t n_frames = mix_frame_count(q.rate, q.length);
    // Trailing values that do not fill a row of four are ignored.
    const std::size_t rows = q.notes.size() / 4;
    std::vector<float> out(2 * n_frames, 0.0f);
    for (unsigned k = 0; k < q.workers; ++k) {
        std::vector<std::pair<std::int64_t, SoundVoice>> entries;
        // Worker k owns rows from mix_slice_begin(k) up to mix_slice_begin(k + 1), and all of that
        // worker's voices go into one list.
        for (std::size_t i = mix_slice_begin(k, rows, q.workers);
             i < mix_slice_begin(k + 1, rows, q.workers); ++i) {
            const double* row = &q.notes[4 * i];
            // Start and end frames are taken relative to the window start, so a note before the
            // window has a negative frame.
            const std::int64_t s = signed_frames_of((row[0] - q.from) * rate);
            const std::int64_t e = signed_frames_of((row[1] - q.from) * rate);
            // A row that ends before it starts, or in the same frame, is held for zero frames.
            const std::int64_t held = e - s >= 1 ? e - s : 0;
            // Rows past the end of the seeds array use seed 0.
            const std::int64_t seed = i < q.seeds.size() ? q.seeds[i] : 0;
            // 65536 is the lead-in given to voice creation, and each attack entry starts that many
            // frames before the note's start frame. This leaves onset pre-roll room to begin
            // before the note.
            for (SoundVoice v : voices_for_note_on(inst, key_of(row[2]), velocity_of(row[3]), seed,
                                                   0, 65536, rate)) {
                if (v.stage < stage_release) {
                    // A voice's release frame is counted from its own entry point: held frames
                    // plus the lead-in, minus its wait, clamped at 0. For example, 48000 held
                    // frames and a wait of 1000 give 112536.
                    const std::int64_t r = held + 65536 - static_cast<std::int64_t>(v.wait);
                    v.release = r > 0 ? r : 0;
                }
                entries.emplace_back(s - 65536, v);
            }
            // Release-trigger voices use the note's seed XORed with a fixed constant and the held
            // time in seconds. Their entries sit the lead-in before the note's end frame.
            for (SoundVoice v : voices_for_note_off(inst, key_of(row[2]), velocity_of(row[3]),
                                                    seed ^ 0x5eed,
                                                    static_cast<float>(std::max(row[1] - row[0], 0.0)),
                                                    65536, rate)) {
                entries.emplace_back(s + held - 65536, v);
            }
        }
        // base is the earliest entry frame in this worker's list, clamped to 0. The list stores
        // frames from base on, so frame p sits at 2 * (p - base).
        std::int64_t base = 0;
        if (!entries.empty()) {
            base = entries[0].first;
            for (auto& en : entries) {
                base = std::min(base, en.first);
            }
            base = std::max<std::int64_t>(base, 0);
        }
        std::vector<float> list;
        std::vector<float> block(2 * 4096);
        for (auto& [start, v] : entries) {
            std::int64_t p = start;
            bool alive = true;
            // Frames before the window are rendered into a scratch block and thrown away. This
            // advances the voice exactly as far as the renderer would before its first audible
            // frame.
            for (; p < 0 && alive;) {
                const std::int64_t n = std::min<std::int64_t>(-p, 4096);
                std::fill(block.begin(), block.end(), 0.0f);
                // render_voice reports whether the voice is still alive, and a false result ends
                // both loops for this voice.
                alive = render_voice(v, inst, block.data(), n);
                p += n;
            }
            p = std::max<std::int64_t>(p, 0);
            while (alive && p < static_cast<std::int64_t>(n_frames)) {
                const std::int64_t n = std::min<std::int64_t>(n_frames - p, 4096);
                std::fill(block.begin(), block.end(), 0.0f);
                alive = render_voice(v, inst, block.data(), n);
                // The list only grows as far as some voice has reached, and new space is
                // zero-filled.
                if (list.size() < static_cast<std::size_t>(2 * (p + n - base))) {
                    list.resize(2 * (p + n - base), 0.0f);
                }
                for (std::int64_t j = 0; j < 2 * n; ++j) {
                    list[2 * (p - base) + j] += block[j];
                }
                p += n;
            }
        }
        // Lists are added into out in worker order, and frames past the window are dropped. This
        // summing order is what the paged workers must reproduce.
        for (std::size_t j = 0; j < list.size() && 2 * base + j < out.size(); ++j) {
            out[2 * base + j] += list[j];
        }
    }
    return out;
}

TEST(MixWorkers, CountAndSlices) {
    // The pairs are processor count and expected worker count. For example, 8 processors give 6
    // workers, and both 14 and 64 give 12.
    const std::pair<unsigned, unsigned> counts[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 6}, {14, 12}, {64, 12}};
    for (auto [processors, workers] : counts) {
        EXPECT_EQ(mix_workers(processors), workers) << processors;
    }
    std::vector<std::size_t> firsts;
    for (std::size_t k = 0; k <= 6; ++k) {
        // With 10 rows over 6 workers the slices begin at 0, 1, 3, 5, 6 and 8 and end at 10, so
        // their sizes are 1, 2, 2, 1, 2 and 2.
        firsts.push_back(mix_slice_begin(k, 10, 6));
    }
    EXPECT_EQ(firsts, (std::vector<std::size_t>{0, 1, 3, 5, 6, 8, 10}));
}

TEST(RenderMix, AttackAndReleaseLandOnTheirFrames) {
    SoundRegion r = whole_region(0, 400000);
    r.ampeg_release = 0.5f;
    r.onset = 1000;  // pre-roll: the attack point, not the sample start, lands on the note
    auto inst = make_instrument({constant_sample(400000, 16384, 48000.0f)}, {r});
    struct Case {
        double from;
        std::int64_t attack;  // -1: before the window
        std::uint64_t release;
    } cases[] = {{0.0, 48000, 96000}, {1.5, -1, 24000}, {-0.5, 72000, 120000}};
    for (const Case& c : cases) {
        const std::vector<double> notes = {1.0, 2.0, 60, 1.0};
        std::atomic<std::uint64_t> progress{0};
        std::atomic<bool> stop{false};
        // The request holds the notes, no seeds, the window start, 3 s of length, 48000 Hz and 2
        // workers, so the output is 144000 stereo frames.
        const auto out = render_mix(*inst, {notes, {}, c.from, 3.0, 48000.0, 2}, progress, stop);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), 2 * 144000u);
        const auto left = [&](std::uint64_t f) { return (*out)[2 * f]; };
        if (c.attack >= 0) {
            // The voice starts 1000 frames early: its first frame is the sample's own start.
            EXPECT_EQ(left(c.attack - 1001), 0.0f) << c.from;
            EXPECT_GT(left(c.attack - 1000), 0.0f) << c.from;
        } else {
            // When the attack lies before the window, the voice must already be sounding at the
            // first frame.
            EXPECT_GT(left(0), 0.4f) << c.from;
        }
        // The level stays at 0.5 up to the frame before the release and starts falling on the
        // release frame itself.
        EXPECT_NEAR(left(c.release - 1), 0.5f, 1e-6) << c.from;
        EXPECT_LT(left(c.release), left(c.release - 1)) << c.from;
        // One note on one region gives one voice, so progress ends at one.
        EXPECT_EQ(progress.load(), 1u);
    }
}

// Onset pre-rolls longer than the lead-in at a 96 kHz render.
std::shared_ptr<SoundInstrument> late_onset_instrument() {
    std::vector<std::int16_t> data(20000);
    for (std::size_t j = 0; j < data.size(); ++j) {
        data[j] = static_cast<std::int16_t>((j < 6500 ? 300 : 9000) * std::sin(0.07 * j));
    }
    SoundRegion r = whole_region(0, 20000);
    r.onset = 6400;  // 76800 frames of pre-roll at 96 kHz
    r.ampeg_attack = 0.5f;
    r.ampeg_release = 0.1f;
    // t is a release-trigger copy of the same region, so note-offs also start with the long
    // pre-roll.
    SoundRegion t = r;
    t.trigger = 1;
    return make_instrument({SoundSample{data, 1, data.size(), 8000.0f}}, {r, t});
}

TEST(RenderMix, PagedWorkersSumLikeWholeWorkerLists) {
    struct Case {
        std::shared_ptr<SoundInstrument> inst;
        double rate;
    } cases[] = {{layered_instrument(), 8000.0}, {late_onset_instrument(), 96000.0}};
    for (const Case& c : cases) {
        // Unsorted notes, some before and after the window, with fewer seeds than rows.
        std::vector<double> notes;
        std::vector<std::int64_t> seeds;
        std::uint64_t x = 12345;
        const auto next = [&] {
            // A 64-bit linear congruential step with a fixed starting value makes the notes
            // repeatable. The top 53 bits become a double in [0, 1).
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<double>(x >> 11) * 0x1p-53;
        };
        for (int i = 0; i < 90; ++i) {
            // Starts fall in [-1, 4) s and lengths reach 1.5 s, around a window of 0.25 to 3.25 s.
            // Keys run from 40 to 80 and velocities from 0 to 1.
            const double start = -1.0 + 5.0 * next();
            notes.insert(notes.end(), {start, start + 1.5 * next(), 40.0 + 40 * next(), next()});
            // Only the first 70 rows get seeds, so rows 70 to 89 fall back to seed 0.
            if (i < 70) {
                seeds.push_back(static_cast<std::int64_t>(x));
            }
        }
        notes.push_back(1.0);  // a partial row is ignored
        for (unsigned workers : {1u, 3u, 6u, 12u}) {
            // The reference sums whole worker lists; the page budget does not change it.
            const std::vector<float> reference =
                reference_mix(*c.inst, MixRequest{notes, seeds, 0.25, 3.0, c.rate, workers, 0});
            // Both budgets must reproduce the same reference for every worker count.
            for (std::size_t budget : {std::size_t{1}, std::size_t{0}}) {
                const MixRequest q{notes, seeds, 0.25, 3.0, c.rate, workers, budget};
                std::atomic<std::uint64_t> progress{0};
                std::atomic<bool> stop{false};
                const auto out = render_mix(*c.inst, q, progress, stop);
                ASSERT_TRUE(out);
                // The comparison is exact, not approximate: any change in summing order would show
                // here.
                EXPECT_EQ(std::vector<float>(out->begin(), out->end()), reference) << c.rate << " " << workers << " " << budget;
                std::uint64_t voices = 0;
                // Progress must equal the voices picked for all 90 whole rows, counting both
                // attack lists and release lists with the changed seed. Notes outside the window
                // are counted too.
                for (std::size_t i = 0; i < 90; ++i) {
                    const std::int64_t seed = i < seeds.size() ? seeds[i] : 0;
                    const std::int32_t key = key_of(notes[4 * i + 2]);
                    const std::int32_t vel = velocity_of(notes[4 * i + 3]);
                    voices += pick_regions(*c.inst, c.inst->attack_lists[key], seed, vel).size();
                    voices += pick_regions(*c.inst, c.inst->release_lists[key], seed ^ 0x5eed, vel).size();
                }
                EXPECT_EQ(progress.load(), voices);
            }
        }
    }
}

TEST(RenderMix, OddTimesAndKeysSaturate) {
    auto inst = layered_instrument();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    const std::vector<double> notes = {
        nan, nan, nan, nan,        // time 0, key 0, velocity 1
        0.5, inf, 60, 1,           // never released inside the window
        0.5, 1e300, 1e300, 0.5,    // key saturates to the 32-bit maximum: no voice
        1e300, 2e300, 60, 1,       // after the window
        0.2, 0.1, -1e300, 1,       // ends before it starts; key saturates low: no voice
    };
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> stop{false};
    // The 2 s window at 8000 Hz holds 16000 stereo frames, which is 32000 floats.
    const auto out = render_mix(*inst, {notes, {}, 0.0, 2.0, 8000.0, 3}, progress, stop);
    ASSERT_TRUE(out);
    for (float v : *out) {
        ASSERT_TRUE(std::isfinite(v));
    }
    // The 24000 floats after index 8000 (from 0.5 s on) must not all be zero, so the note held to
    // infinity still sounds there.
    EXPECT_NE(std::count(out->begin() + 8000, out->end(), 0.0f), 24000);
    // A zero or NaN rate gives an empty buffer, not a failed render.
    for (double rate : {0.0, nan}) {
        const auto none = render_mix(*inst, {notes, {}, 0.0, 2.0, rate, 3}, progress, stop);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
}

TEST(RenderMix, StopEndsLongRenders) {
    // A held, looping voice never ends on its own: a long window, or a long run-up to it.
    SoundRegion r = whole_region(0, 1000);
    r.loop_start = 100;
    r.loop_end = 900;
    r.loop_mode = loop_continuous;
    auto inst = make_instrument({constant_sample(1000)}, {r});
    std::vector<double> long_window;
    for (int i = 0; i < 3000; ++i) {
        // Here 3000 notes are held for 1e9 s through a 600 s window. The second case is one note
        // started 1e9 s before a 1 s window, whose run-up alone would take far too long.
        long_window.insert(long_window.end(), {0.0, 1e9, 60, 1});
    }
    const std::vector<double> long_run_up = {-1e9, 1e9, 60, 1};
    struct Case {
        std::vector<double> notes;
        double length;
    } cases[] = {{long_window, 600.0}, {long_run_up, 1.0}};
    for (const Case& c : cases) {
        std::atomic<std::uint64_t> progress{0};
        std::atomic<bool> stop{false};
        // The stop flag is set after 200 ms from another thread, while render_mix is still
        // working.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop = true;
        });
        const auto out = render_mix(*inst, {c.notes, {}, 0.0, c.length, 8000.0, 4}, progress, stop);
        stopper.join();
        // A stopped render gives no result at all.
        EXPECT_FALSE(out);
    }
}

}  // namespace
}  // namespace tarsel
