/*
 * Checks SoundSet directly. note_on, note_off and all_off schedule voices in a state shared with
 * each SetPlayback, and _mix renders those voices and advances the state's clock. mix renders a
 * note list offline into a WAV file. Tests reach into the shared state through StateLock to
 * install hand-built instruments and to read voices, held notes, clock and next id. The cases
 * cover calls with no instrument, opening SoundFont and SFZ files, delay placement, release
 * triggers, the voice limit, the state after a throw under the lock, the WAV header, live and
 * offline renders agreeing, concurrent calls against the audio thread and instrument swaps, and
 * non-ASCII paths.
 */
#include "sound/sound_set.h"

#include "sound/fixtures.h"
#include "sound/voices/voice_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

namespace tarsel {
namespace {

using testing::constant_sample;
using testing::make_instrument;
using testing::whole_region;

const char* const sf2_path = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Installs an instrument under the state's lock without going through open, so tests can use
// hand-built instruments.
void use(SoundSet& set, std::shared_ptr<const SoundInstrument> inst) {
    StateLock s(*set.state());
    s->instrument = std::move(inst);
}

std::vector<float> play(SetPlayback& playback, std::size_t frames) {
    std::vector<float> out(2 * frames, 7.0f);  // anything left unwritten shows
    // _mix must report every requested frame as written.
    EXPECT_EQ(playback._mix(out.data(), 1.0f, static_cast<std::int32_t>(frames)),
              static_cast<std::int32_t>(frames));
    return out;
}

// Returns the first frame with a nonzero sample in either channel, or -1 when the whole buffer is
// silent.
std::int64_t first_sound(const std::vector<float>& out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != 0.0f) {
            return static_cast<std::int64_t>(i / 2);
        }
    }
    return -1;
}

// Attack region: constant 0.5, release 10 ms. Release-trigger region: constant 0.25 for
// 2000 frames.
std::shared_ptr<SoundInstrument> attack_and_release(float rt_decay = 0.0f) {
    // The attack sample is 200000 frames at 48000 Hz, long enough to sustain through every block
    // the tests play. The trigger region uses the second, 2000-frame sample.
    SoundRegion a = whole_region(0, 200000);
    a.ampeg_release = 0.01f;
    SoundRegion r = whole_region(1, 2000);
    r.trigger = 1;
    r.rt_decay = rt_decay;
    return make_instrument({constant_sample(200000, 16384, 48000.0f), constant_sample(2000, 8192, 48000.0f)},
                           {a, r});
}

TEST(SoundSet, WithoutInstrument) {
    SoundSet set;
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    // With no instrument, note_on gives 0 and uses up no id, which is why next_id stays 0 below.
    EXPECT_EQ(set.note_on(60, 1.0, 0.0, 0), 0);
    set.note_off(1, 0.0);
    set.all_off();
    EXPECT_TRUE(set.size().empty());
    EXPECT_TRUE(set.presets().empty());
    EXPECT_FALSE(set.mix({0, 1, 60, 1}, {}, 0, 1, 48000, "/nonexistent/x.wav"));
    // A null buffer, or zero frames, writes nothing and reports 0.
    EXPECT_EQ(playback._mix(nullptr, 1.0f, 512), 0);
    float one[2] = {1, 1};
    EXPECT_EQ(playback._mix(one, 1.0f, 0), 0);
    const auto out = play(playback, 512);
    EXPECT_EQ(first_sound(out), -1);
    StateLock s(*set.state());
    // The clock advances by every frame mixed, even when nothing sounds.
    EXPECT_EQ(s->clock, 512u);
    EXPECT_EQ(s->next_id, 0u);
}

TEST(SoundSet, ClassFacts) {
    SoundSet set;
    SetStream stream = set.stream(44100);
    EXPECT_EQ(stream._get_stream_name(), "set");
    EXPECT_EQ(stream._get_length(), 0.0);
    EXPECT_TRUE(stream._is_monophonic());
    SetPlayback playback = stream._instantiate_playback();
    // The playback holds the same state object as the set that made it.
    EXPECT_EQ(playback.state(), set.state());
    EXPECT_FALSE(playback._is_playing());
    playback._start(3.0);
    EXPECT_TRUE(playback._is_playing());
    // _seek leaves the position at 0.0.
    playback._seek(1.0);
    EXPECT_EQ(playback._get_playback_position(), 0.0);
    EXPECT_EQ(playback._get_loop_count(), 0);
    playback._stop();
    EXPECT_FALSE(playback._is_playing());
}

TEST(SoundSet, OpenTimGm6mbAndCountIds) {
    SoundSet set;
    EXPECT_EQ(set.open("/nonexistent/piano.sf2", 0), "open");
    // A negative preset still opens without an error.
    ASSERT_EQ(set.open(sf2_path, -3), "");
    const PackedInt64 size = set.size();
    ASSERT_EQ(size.size(), 2u);
    EXPECT_EQ(size[0], 1);
    EXPECT_GT(size[1], 0);
    EXPECT_FALSE(set.presets().empty());
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    // Ids start at 1 and rise by one per note.
    EXPECT_EQ(set.note_on(60, 0.8, 0.0, 1), 1);
    EXPECT_EQ(set.note_on(64, 0.8, 0.0, 2), 2);
    EXPECT_GE(first_sound(play(playback, 512)), 0);
    // A new instrument silences every voice at once and forgets held notes; ids go on.
    ASSERT_EQ(set.open(sf2_path, 0), "");
    EXPECT_EQ(first_sound(play(playback, 512)), -1);
    set.note_off(1, 0.0);
    EXPECT_EQ(first_sound(play(playback, 512)), -1);
    // Ids carry on after the swap, so this note gets 3.
    EXPECT_EQ(set.note_on(60, 0.8, 0.0, 1), 3);
    // A failed open keeps the instrument in use.
    EXPECT_NE(set.open("/nonexistent/piano.sfz", 0), "");
    EXPECT_EQ(set.size(), size);
}

TEST(SoundSet, DelaysPlaceAttacksAndReleases) {
    SoundSet set;
    use(set, attack_and_release());
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    struct Case {
        double delay;
        std::int64_t first;
    } cases[] = {{0.5, 24000}, {0.0, 0}, {-2.0, 0}, {std::nan(""), 0}};
    for (const Case& c : cases) {
        const std::int64_t id = set.note_on(60, 1.0, c.delay, 0);
        const auto out = play(playback, 30000);
        EXPECT_EQ(first_sound(out), c.first) << c.delay;
        // By the block's last frame the voice sits at the sample's constant level of 0.5.
        EXPECT_NEAR(out[2 * 29999], 0.5f, 1e-6) << c.delay;
        set.note_off(id, 0.0);
        play(playback, 48000);  // the release and its trigger voice run out
        // Each case starts from an empty voice list, so earlier voices cannot hide the next onset.
        ASSERT_TRUE(set.state()->voices.empty());
    }
}

TEST(SoundSet, ReleaseBeforeTheNoteSounds) {
    // Released 0.1 s from now, started 0.5 s from now: the attack voice never sounds;
    // the release-trigger voice starts 0.1 s from now.
    SoundSet set;
    use(set, attack_and_release());
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    set.note_off(set.note_on(60, 1.0, 0.5, 0), 0.1);
    const auto out = play(playback, 48000);
    // 0.1 s at 48000 Hz is frame 4800, where the trigger voice starts.
    EXPECT_EQ(first_sound(out), 4800);
    for (std::size_t i = 0; i < out.size(); i += 2) {
        // The left channel stays below 0.3, so only the 0.25 trigger sample sounds and the 0.5
        // attack never does.
        ASSERT_LT(out[i], 0.3f) << i / 2;
    }
    // An id that was never given, or one already released, does nothing.
    const std::size_t voices = set.state()->voices.size();
    set.note_off(1, 0.0);
    set.note_off(99, 0.0);
    set.note_off(0, 0.0);
    EXPECT_EQ(set.state()->voices.size(), voices);
}

TEST(SoundSet, ReleaseTriggerLosesGainWithHeldTime) {
    SoundSet set;
    use(set, attack_and_release(3.0f));
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    const std::int64_t id = set.note_on(60, 1.0, 0.0, 0);
    // 192 blocks of 500 frames make 96000 frames, which is 2 s at 48000 Hz.
    for (int i = 0; i < 4 * 48; ++i) {
        play(playback, 500);  // 2 s
    }
    set.note_off(id, 0.0);
    const SoundVoice& trigger = set.state()->voices.back();
    // The trigger voice has note 0, tied to no held note.
    EXPECT_EQ(trigger.note, 0u);
    // rt_decay 3 over 2 s held gives -6 dB, a gain of 10^(-6/20), about 0.501.
    EXPECT_NEAR(trigger.gain_left, std::pow(10.0f, -6.0f / 20), 1e-5);
}

TEST(SoundSet, AllOffReleasesWithoutTriggers) {
    SoundSet set;
    use(set, attack_and_release());
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    const std::int64_t a = set.note_on(60, 1.0, 0.0, 0);
    set.note_on(62, 1.0, 1.0, 0);
    play(playback, 100);
    set.all_off();
    // all_off adds no trigger voices. The two attack voices, including the one still waiting 1 s,
    // are all that remain.
    EXPECT_EQ(set.state()->voices.size(), 2u);
    set.note_off(a, 0.0);
    // all_off already forgot note a, so its note_off adds nothing.
    EXPECT_EQ(set.state()->voices.size(), 2u);
    play(playback, 48000);
    // Both voices end within 1 s, so the delayed note was released too.
    EXPECT_TRUE(set.state()->voices.empty());
}

TEST(SoundSet, VoiceLimitKeepsTheNewest) {
    SoundSet set;
    use(set, attack_and_release());
    set.stream(48000);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(set.note_on(i % 128, 1.0, 0.0, 0), i + 1);
    }
    StateLock s(*set.state());
    // Each note adds one voice. With 200 notes, the oldest voices, those of notes 1 to 40, are
    // dropped to keep the count at voice_limit.
    ASSERT_EQ(s->voices.size(), voice_limit);
    EXPECT_EQ(s->voices.front().note, 41u);
    EXPECT_EQ(s->voices.back().note, 200u);
    // Notes whose voices were dropped stay in the held list.
    EXPECT_EQ(s->held.size(), 200u);
}

TEST(SoundSet, BrokenStateRendersSilenceAndRefusesMix) {
    SoundSet set;
    use(set, attack_and_release());
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    set.note_on(60, 1.0, 0.0, 0);
    try {
        // This throws while the lock is held.
        StateLock s(*set.state());
        throw std::runtime_error("fails under the lock");
    } catch (const std::runtime_error&) {
    }
    // From then on, playback renders silence without advancing the clock, and mix refuses to
    // render.
    EXPECT_EQ(first_sound(play(playback, 256)), -1);
    EXPECT_EQ(set.state()->clock, 0u);
    EXPECT_FALSE(set.mix({0, 1, 60, 1}, {}, 0, 1, 48000, "/nonexistent/x.wav"));
    // Script calls carry on.
    EXPECT_EQ(set.note_on(60, 1.0, 0.0, 0), 2);
}

TEST(SoundSet, MixWritesTheFileOnlyWhenComplete) {
    testing::TempDir dir;
    SoundSet set;
    use(set, attack_and_release());
    const std::string path = dir.path("out.wav");
    const PackedFloat64 notes = {0.5, 1.0, 60, 1.0, 0.25, 0.75, 64, 0.5};
    // 1 s at 48000.7 Hz is written as 48000 Hz. 48000 frames * 2 channels * 4 bytes give 384000
    // data bytes, and the RIFF size is that plus 36.
    ASSERT_TRUE(set.mix(notes, {}, 0.0, 1.0, 48000.7, path));
    const auto wav = test_support::read_wav(path);
    EXPECT_EQ(wav.bytes.size(), 44u + 384000u);
    EXPECT_EQ(wav.riff_size(), 384036u);
    EXPECT_EQ(wav.data_size(), 384000u);
    // Format 3 is IEEE float in the WAV header.
    EXPECT_EQ(wav.format(), 3);
    EXPECT_EQ(wav.channels(), 2);
    EXPECT_EQ(wav.rate(), 48000u);
    EXPECT_EQ(wav.byte_rate(), 384000u);
    EXPECT_EQ(wav.bits(), 32);
    // The earliest row starts at 0.25 s, which is frame 12000.
    EXPECT_EQ(first_sound(wav.samples<float>()), 12000);
    EXPECT_EQ(set.mixed(), 4);  // two attack voices, two release-trigger voices

    struct Empty {
        double length, rate;
    } empties[] = {{0.0, 48000}, {-1.0, 48000}, {1.0, 0.0}};
    for (const Empty& e : empties) {
        ASSERT_TRUE(set.mix(notes, {}, 0.0, e.length, e.rate, dir.path("empty.wav")));
        const auto w = test_support::read_wav(dir.path("empty.wav"));
        EXPECT_EQ(w.bytes.size(), 44u);
        EXPECT_EQ(w.riff_size(), 36u);
        EXPECT_EQ(w.data_size(), 0u);
    }
    // A folder that does not exist makes mix fail.
    EXPECT_FALSE(set.mix(notes, {}, 0.0, 1.0, 48000, dir.path("missing/out.wav")));

    // Stopped: false, and the earlier file stays as it was.
    SoundRegion held = whole_region(0, 1000);
    // A continuous loop never ends on its own, so 2000 notes held for 1e9 s cannot finish in 600
    // s.
    held.loop_start = 10, held.loop_end = 900, held.loop_mode = loop_continuous;
    use(set, make_instrument({constant_sample(1000)}, {held}));
    PackedFloat64 endless;
    for (int i = 0; i < 2000; ++i) {
        endless.insert(endless.end(), {0.0, 1e9, 60, 1});
    }
    set.stop_mix();  // a stop before the render does not count
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        set.stop_mix();
    });
    EXPECT_FALSE(set.mix(endless, {}, 0.0, 600.0, 8000, path));
    stopper.join();
    // The failed render left the earlier file exactly as it was.
    EXPECT_EQ(test_support::read_wav(path).samples<float>(), wav.samples<float>());
    // Fewer than 2000 voices were mixed before the stop took effect.
    EXPECT_LT(set.mixed(), 2000);
}

// Alternative samples on every key, chosen by seed, with a release-trigger layer: the
// same notes and seeds must sound the same live and offline.
std::shared_ptr<SoundInstrument> seeded_instrument() {
    std::vector<SoundSample> samples;
    for (int s = 0; s < 3; ++s) {
        std::vector<std::int16_t> data(48000);
        for (std::size_t j = 0; j < data.size(); ++j) {
            // Each sample is silent for 300 frames and then a sine whose frequency depends on s.
            data[j] = static_cast<std::int16_t>(
                (j < 300 ? 0.0 : 12000.0) * std::sin(0.01 * (s + 2) * static_cast<double>(j)));
        }
        samples.push_back(SoundSample{data, 1, data.size(), 48000.0f});
    }
    std::vector<SoundRegion> regions(3, whole_region(0, 48000));
    regions[0].hirand = 0.5f;
    regions[1].sample = 1, regions[1].lorand = 0.5f;
    regions[2].sample = 2, regions[2].trigger = 1;
    for (SoundRegion& r : regions) {
        // All regions get an onset of 290 and a sustain loop, so held notes last to their
        // note-off.
        r.onset = 290;
        r.ampeg_attack = 0.003f;
        r.ampeg_release = 0.05f;
        r.loop_start = 1000, r.loop_end = 40000, r.loop_mode = loop_sustain;
    }
    return make_instrument(samples, regions);
}

TEST(SoundSet, SameSeedsSoundTheSameLiveAndOffline) {
    testing::TempDir dir;
    SoundSet set;
    use(set, seeded_instrument());
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    struct Note {
        std::uint64_t on, off;  // frames, whole blocks of 512
        int key;
        double vel;
        std::int64_t seed;
    } notes[] = {{0, 10240, 60, 0.9, 1}, {2048, 6144, 67, 0.5, 2}, {4096, 20480, 64, 0.7, 3},
                 {5120, 15360, 60, 1.0, 4}};
    std::vector<float> live;
    std::vector<std::int64_t> ids(4, 0);
    // Note events fall exactly on 512-frame block boundaries, so the live timings equal the
    // offline row times converted back to frames.
    for (std::uint64_t frame = 0; frame < 48000; frame += 512) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (notes[i].on == frame) {
                ids[i] = set.note_on(notes[i].key, notes[i].vel, 0.0, notes[i].seed);
            }
            if (notes[i].off == frame) {
                set.note_off(ids[i], 0.0);
            }
        }
        const auto block = play(playback, std::min<std::uint64_t>(512, 48000 - frame));
        live.insert(live.end(), block.begin(), block.end());
    }
    PackedFloat64 rows;
    PackedInt64 seeds;
    for (const Note& n : notes) {
        // Frame numbers become seconds at 48000 Hz, the same rate the offline render uses.
        rows.insert(rows.end(), {n.on / 48000.0, n.off / 48000.0, double(n.key), n.vel});
        seeds.push_back(n.seed);
    }
    ASSERT_TRUE(set.mix(rows, seeds, 0.0, 1.0, 48000, dir.path("mix.wav")));
    const auto offline = test_support::read_wav(dir.path("mix.wav")).samples<float>();
    ASSERT_EQ(offline.size(), live.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
        // Overlapping voices may be summed in another order; nothing else may differ.
        ASSERT_NEAR(offline[i], live[i], 2e-6) << "frame " << i / 2;
    }
    // Seeds that draw the other alternative choose other samples.
    for (std::int64_t& seed : seeds) {
        // Each seed is raised by 100 until random_of_seed falls on the other side of 0.5, which
        // flips the choice between regions 0 and 1.
        const bool low = random_of_seed(seed) < 0.5f;
        while ((random_of_seed(seed) < 0.5f) == low) {
            seed += 100;
        }
    }
    ASSERT_TRUE(set.mix(rows, seeds, 0.0, 1.0, 48000, dir.path("other.wav")));
    EXPECT_NE(test_support::read_wav(dir.path("other.wav")).samples<float>(), offline);
}

TEST(SoundSet, AudioThreadAndScriptCallsShareTheState) {
#if defined(__SANITIZE_THREAD__)
    // Every call runs many times slower under ThreadSanitizer, and a few hundred calls against
    // the running audio thread already give it the interleavings it checks.
    constexpr int calls = 300;
#else
    constexpr int calls = 2000;
#endif
    SoundSet set;
    ASSERT_EQ(set.open(sf2_path, 0), "");
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    std::atomic<bool> done{false};
    bool finite = true;
    // The audio thread mixes without pause and records whether any sample was not finite.
    std::thread audio([&] {
        std::vector<float> buffer(2 * 512);
        while (!done) {
            playback._mix(buffer.data(), 1.0f, 512);
            for (float v : buffer) {
                finite = finite && std::isfinite(v);
            }
        }
    });
    for (int i = 0; i < calls; ++i) {
        const std::int64_t id = set.note_on(30 + i % 60, 0.7, 0.0, i);
        if (i % 3 == 0) {
            // Each third note releases the note before it, 10 ms later.
            set.note_off(id - 1, 0.01);
        }
        if (i % 500 == 499) {
            // all_off every 500 calls releases everything while mixing goes on.
            set.all_off();
        }
    }
    done = true;
    audio.join();
    EXPECT_TRUE(finite);
    // The voice count never exceeds voice_limit.
    EXPECT_LE(set.state()->voices.size(), voice_limit);
}

// Voices are built outside the state's lock: a note played while the instrument is swapped
// must end up with voices of the instrument in use when they are added, never the old one.
// The two instruments differ in region count and sample rate, which each voice shows.
TEST(SoundSet, NotesDuringAnInstrumentSwapUseTheInstrumentInUse) {
    const auto make = [](int regions, float rate) {
        std::vector<SoundRegion> list(regions, whole_region(0, 96000));
        for (SoundRegion& r : list) {
            r.onset = 6000;  // a long pre-roll widens the window
        }
        return make_instrument({constant_sample(96000, 16384, rate)}, list);
    };
    // The instruments have 1 and 5 regions and samples at 12000 and 48000 Hz. At 48000 Hz their
    // voices step through the sample by 0.25 and 1.0.
    const std::shared_ptr<const SoundInstrument> instruments[] = {make(1, 12000.0f),
                                                                  make(5, 48000.0f)};
    SoundSet set;
    use(set, instruments[0]);
    SetPlayback playback = set.stream(48000)._instantiate_playback();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    // Voices still present were added after the last swap, so they must fit its instrument.
    const auto check = [&] {
        StateLock s(*set.state());
        const SoundInstrument& inst = *s->instrument;
        const double step = inst.samples[0].rate / 48000.0;
        for (const SoundVoice& v : s->voices) {
            // A voice counts as wrong if its region index is out of range, or if its step does not
            // match the current instrument's sample rate over 48000.
            wrong += v.region >= inst.regions.size() || v.step != step;
        }
    };
    std::thread audio([&] {
        std::vector<float> buffer(2 * 256);
        while (!done) {
            check();
            playback._mix(buffer.data(), 1.0f, 256);
        }
    });
    std::atomic<bool> played{false};
    std::thread swaps([&] {
        for (int i = 1; !played; ++i) {
            {
                StateLock s(*set.state());
                s->voices.clear();
                s->held.clear();
                s->instrument = instruments[i % 2];
            }
            std::this_thread::yield();
        }
    });
    std::int64_t last = 0;
    for (int i = 0; i < 150; ++i) {
        // Delays cycle through 0, 1 and 2 ms, and ids must stay consecutive during the swaps.
        const std::int64_t id = set.note_on(60, 0.8, 0.001 * (i % 3), i);
        EXPECT_EQ(id, last + 1);
        last = id;
        check();
        if (i % 4 == 0) {
            set.note_off(id, 0.0);
        }
    }
    played = true;
    swaps.join();
    done = true;
    audio.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Folder and file names outside ASCII (accents, CJK) reach every file the set opens or
// writes: the SoundFont, an SFZ with WAV, FLAC and Ogg samples, and the rendered WAV file.
TEST(SoundSet, PathsOutsideAscii) {
    testing::TempDir dir;
    const std::string folder = dir.path("Flügel é/音色");
    std::filesystem::create_directories(std::filesystem::u8path(folder + "/Proben ü"));
    std::filesystem::copy_file(sf2_path, std::filesystem::u8path(folder + "/Klavier ö.sf2"));
    // One 0.3 s tone at 44100 Hz, stored in the three sample formats.
    const std::string tone = std::string(TARSEL_FIXTURES) + "/sound/tone/tone.";
    std::filesystem::copy_file(tone + "wav", std::filesystem::u8path(folder + "/Proben ü/音.wav"));
    std::filesystem::copy_file(tone + "flac", std::filesystem::u8path(folder + "/Proben ü/ton é.flac"));
    std::filesystem::copy_file(tone + "ogg", std::filesystem::u8path(folder + "/Proben ü/声.ogg"));
    // The SFZ file refers to each sample by a relative path with spaces and non-ASCII characters.
    testing::write_text(folder + "/Stück ä.sfz",
                        "<region> key=60 sample=Proben ü/音.wav\n<region> key=61 sample=Proben ü/ton é.flac\n"
                        "<region> key=62 sample=Proben ü/声.ogg\n");

    SoundSet set;
    ASSERT_EQ(set.open(folder + "/Klavier ö.sf2", 0), "");
    // Opening the SFZ replaces the SoundFont, and size then reports 3 and 3.
    ASSERT_EQ(set.open(folder + "/Stück ä.sfz", 0), "");
    EXPECT_EQ(set.size(), (PackedInt64{3, 3}));
    const std::string out = dir.path("Aufnahmen é/録音.wav");
    std::filesystem::create_directories(std::filesystem::u8path(dir.path("Aufnahmen é")));
    // Three notes, one per format, are rendered to a path with non-ASCII names.
    ASSERT_TRUE(set.mix({0, 0.2, 60, 1, 0.1, 0.3, 61, 1, 0.2, 0.4, 62, 1}, {}, 0, 0.5, 44100, out));
    const testing::Bytes wav = testing::read_file(out);
    ASSERT_GT(wav.size(), 44u);
    // A written file starts with the RIFF tag.
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
}

}  // namespace
}  // namespace tarsel
