// The video sync job end to end: piano notes rendered by our own SoundSet from a General
// MIDI SoundFont, delayed by a known amount, muxed onto a video by FFmpeg and found again.
#include "video/video_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include "os/threads.h"
#include "sound/sound_set.h"
#include "video/video_fixtures.h"
#include "env_variable.h"
#include "failing_allocations.h"

namespace fx = tarsel::video_fixture;

namespace tarsel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char* const soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// About 50 notes from 1 s on, on a 0.25 s grid with gaps of 1 to 3 steps, a few chords and
// one quick pair (its second note thinned away), velocities 40..110.
struct Notes {
    std::vector<double> onsets;
    std::vector<float> vel;
    std::vector<int> keys;
};

Notes piano_notes() {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> steps(1, 3), key(40, 84), velocity(40, 110);
    Notes notes;
    double t = 1.0;
    for (int i = 0; i < 46; ++i) {
        notes.onsets.push_back(t);
        notes.keys.push_back(key(random));
        notes.vel.push_back(static_cast<float>(velocity(random)));
        if (i % 11 == 5) {  // a chord
            notes.onsets.push_back(t);
            notes.keys.push_back(notes.keys.back() + 4);
            notes.vel.push_back(notes.vel.back());
        }
        if (i == 20) {  // a quick pair
            notes.onsets.push_back(t + 0.02);
            notes.keys.push_back(notes.keys.back() + 7);
            notes.vel.push_back(60.0f);
        }
        t += 0.25 * steps(random);
    }
    return notes;
}

// The notes rendered `delay` seconds late as float WAV, then muxed as 16-bit PCM onto a
// small grey MJPEG video in Matroska.
std::string make_piano_video(const Notes& notes, double delay, const fx::TempDir& dir, const std::string& name) {
    SoundSet set;
    EXPECT_EQ(set.open(soundfont, 0), "");
    PackedFloat64 rows;
    for (std::size_t i = 0; i < notes.onsets.size(); ++i) {
        const double start = notes.onsets[i] + delay;
        rows.insert(rows.end(), {start, start + 0.2, static_cast<double>(notes.keys[i]), notes.vel[i] / 127.0});
    }
    const std::string wav = dir.path(name + ".wav"), video = dir.path(name + ".mkv");
    EXPECT_TRUE(set.mix(rows, {}, 0.0, notes.onsets.back() + delay + 1.5, 44100, wav));
    fx::run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=64x48:r=10", "-i", wav, "-map", "0:v", "-map", "1:a",
                         "-c:v", "mjpeg", "-c:a", "pcm_s16le", "-shortest", video});
    return video;
}

TEST(VideoSync, FindsAPositiveAndANegativeDelay) {
    TARSEL_LINUX_ONLY("makes and decodes its videos with FFmpeg");
    fx::TempDir dir;
    const Notes notes = piano_notes();
    for (double delay : {0.43, -0.27}) {
        const std::string video = make_piano_video(notes, delay, dir, "piano");
        const SyncResult r = sync_video_to_notes(fx::ffmpeg, video, notes.onsets, notes.vel);
        EXPECT_EQ(r.why, "") << delay;
        EXPECT_NEAR(r.shift, delay, 0.010);
        EXPECT_GE(r.strikes, 30);
        EXPECT_NEAR(r.length, notes.onsets.back() + delay + 1.5, 0.2);
        EXPECT_LT(r.p90, 10.0);
        ASSERT_EQ(r.parts.size(), 3u);
        for (const SyncPart& p : r.parts) {
            EXPECT_LT(std::abs(p.median), 5.0);
            EXPECT_LE(std::abs(p.median), p.p90 + 1e-9);
        }
        EXPECT_LT(r.parts[0].time, r.parts[1].time);
        EXPECT_LT(r.parts[1].time, r.parts[2].time);
        EXPECT_EQ(r.parts[0].count + r.parts[1].count + r.parts[2].count, r.strikes);
    }
}

TEST(VideoSync, Failures) {
    TARSEL_LINUX_ONLY("makes and decodes its videos with FFmpeg");
    fx::TempDir dir;
    const Notes notes = piano_notes();
    const std::string piano = make_piano_video(notes, 0.35, dir, "piano");
    const std::string silent = dir.path("silent.mkv");
    fx::run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=64x48:r=10:d=5", "-c:v", "mjpeg", silent});

    auto expect_empty_figures = [](const SyncResult& r) {
        EXPECT_EQ(r.shift, 0.0);
        EXPECT_EQ(r.strikes, 0);
        EXPECT_EQ(r.length, 0.0);
        EXPECT_EQ(r.p90, 0.0);
        EXPECT_THAT(r.parts, IsEmpty());
    };
    for (const auto& [program, path] : {std::pair{fx::ffmpeg, silent}, {fx::ffmpeg, dir.path("none.mkv")},
                                        {std::string("/nonexistent/ffmpeg"), piano}}) {
        const SyncResult r = sync_video_to_notes(program, path, notes.onsets, notes.vel);
        EXPECT_EQ(r.why, "sound") << program << " " << path;
        expect_empty_figures(r);
    }
    // Seven notes: "notes", the sound decoded first (a bad video would say "sound").
    const std::vector<double> seven(notes.onsets.begin(), notes.onsets.begin() + 7);
    const SyncResult few = sync_video_to_notes(fx::ffmpeg, piano, seven, notes.vel);
    EXPECT_EQ(few.why, "notes");
    expect_empty_figures(few);
    EXPECT_EQ(sync_video_to_notes(fx::ffmpeg, silent, seven, notes.vel).why, "sound");

    // No velocities: no impulses, so the strikes are looked for at the unshifted onsets,
    // where nothing starts; every figure is still given.
    const SyncResult unweighted = sync_video_to_notes(fx::ffmpeg, piano, notes.onsets, {});
    EXPECT_EQ(unweighted.why, "strikes");
    EXPECT_LT(unweighted.strikes, 8);
    EXPECT_GT(unweighted.length, 10.0);
}

// A RIFF WAVE header as FFmpeg writes it to a pipe: a LIST chunk before "data", and both
// sizes 0xFFFFFFFF.
std::string piped_wav(const std::string& samples) {
    std::string w = "RIFF\xff\xff\xff\xffWAVE";
    w += std::string("fmt \x10\0\0\0", 8) + std::string(16, '\x01');
    w += std::string("LIST\x1a\0\0\0", 8) + std::string(26, 'i');
    w += "data\xff\xff\xff\xff" + samples;
    return w;
}

TEST(VideoSync, WavStreamWalk) {
    const std::string samples = std::string("\x00\x80\x00\x40\xff\x7f\x01\x00\x07", 9);
    const std::string wav = piped_wav(samples);
    ASSERT_EQ(wav_data_offset(wav), wav.size() - samples.size());
    const Pcm16Samples x = wav_samples(wav, *wav_data_offset(wav));
    std::vector<float> values;
    for (std::size_t i = 0; i < x.size(); ++i) values.push_back(x[i]);
    EXPECT_THAT(values, ElementsAre(-1.0f, 0.5f, 32767.0f / 32768.0f, 1.0f / 32768.0f));

    // A chunk size that runs past the end ends the walk; so does a cut header.
    std::string runaway = "RIFF....WAVE" + std::string("LIST\xff\xff\xff\xff", 8) + "data\x04\0\0\0\1\0\2\0";
    EXPECT_EQ(wav_data_offset(runaway), std::nullopt);
    EXPECT_EQ(wav_data_offset("RIFF....WAVEdata\0\0\0"), std::nullopt);
    EXPECT_EQ(wav_data_offset(std::string("RIFF....WAVEdata\0\0\0\0", 20)), 20u);
    EXPECT_EQ(wav_samples(std::string("RIFF....WAVEdata\0\0\0\0", 20), 20).size(), 0u);
}

ValueDict wait_for_result(const VideoSync& sync) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
        ValueDict d = sync.poll();
        if (!d.empty()) return d;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

TEST(VideoSync, PollGivesTheNewestJobsResultOnce) {
    TARSEL_LINUX_ONLY("makes and decodes its videos with FFmpeg");
    fx::TempDir dir;
    const Notes notes = piano_notes();
    const std::string piano = make_piano_video(notes, 0.2, dir, "piano");

    VideoSync sync;
    EXPECT_TRUE(sync.poll().empty());
    sync.start(fx::ffmpeg, piano, notes.onsets, notes.vel);
    EXPECT_TRUE(sync.poll().empty());
    const ValueDict d = wait_for_result(sync);
    ASSERT_FALSE(d.empty());
    std::vector<std::string> keys;
    for (const auto& [key, value] : d.entries) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("ok", "why", "shift", "strikes", "length", "p90", "parts"));
    EXPECT_EQ(d.find("ok")->as<bool>(), true);
    EXPECT_EQ(d.find("why")->as<std::string>(), "");
    EXPECT_NEAR(d.find("shift")->as<double>(), 0.2, 0.01);
    const ValueArray& parts = d.find("parts")->as<ValueArray>();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].as<ValueArray>().size(), 4u);
    EXPECT_TRUE(parts[0][3].is<std::int64_t>());
    EXPECT_TRUE(sync.poll().empty());

    // A second start while the first job runs: only the second one's result is seen.
    sync.start(fx::ffmpeg, piano, notes.onsets, notes.vel);
    sync.start(fx::ffmpeg, dir.path("none.mkv"), notes.onsets, notes.vel);
    const ValueDict second = wait_for_result(sync);
    EXPECT_EQ(second.find("why")->as<std::string>(), "sound");
    EXPECT_EQ(second.find("ok")->as<bool>(), false);
    EXPECT_TRUE(os::wait_detached(std::chrono::seconds(30)));
    EXPECT_TRUE(sync.poll().empty());
}

#ifndef _WIN32
using namespace std::chrono_literals;

const PackedFloat64 eight_onsets = {1, 2, 3, 4, 5, 6, 7, 8};

// A running job ends its FFmpeg (killed and reaped) and returns with "sound" soon after the
// library is asked to stop; the sleeper holding the pipe does not keep it reading.
TEST(VideoSync, AJobEndsWhenTheLibraryStops) {
    ASSERT_TRUE(os::wait_detached(30s));
    fx::HangingFfmpeg ffmpeg;
    VideoSync sync;
    sync.start(ffmpeg.program(), "video.mkv", eight_onsets, PackedFloat32{64});
    ASSERT_TRUE(ffmpeg.started());
    const auto asked = std::chrono::steady_clock::now();
    os::request_stop();
    const bool ended = os::wait_detached(30s);
    const auto took = std::chrono::steady_clock::now() - asked;
    os::clear_stop();
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 5s);  // about 50 ms
    EXPECT_FALSE(test_support::process_exists(ffmpeg.pid()));
    const ValueDict d = sync.poll();
    EXPECT_EQ(d.empty() ? "no result" : d.find("why")->as<std::string>(), "sound");
}

// Memory runs out while the decoder's output is read (an hour of sound is about 115 MB in
// one string): the job gives "sound" and the process goes on.
TEST(VideoSync, RunningOutOfMemoryGivesSound) {
    fx::TempDir dir;
    const std::string ffmpeg = dir.program("ffmpeg", "#!/bin/sh\nexec head -c 200000000 /dev/zero\n");
    VideoSync sync;
    g_largest_allocation = 16u << 20;
    sync.start(ffmpeg, "video.mkv", eight_onsets, PackedFloat32{64});
    const ValueDict d = wait_for_result(sync);
    g_largest_allocation = std::numeric_limits<std::size_t>::max();
    EXPECT_GT(g_refused_allocations.load(), 0);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.find("why")->as<std::string>(), "sound");
    EXPECT_TRUE(os::wait_detached(30s));
}
#endif  // _WIN32

}  // namespace
}  // namespace tarsel
