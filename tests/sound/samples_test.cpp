/*
 * Tests load_region_sample, which finds a region's sample under the instrument folder whatever the
 * case or separators of its name, decodes WAV, FLAC or Ogg Vorbis into the shared sample list, and
 * reports failures as kind:path; also the FLAC reader's conversion to 16 bits and the Ogg reader's
 * length and level. The cases that make their files with sox and oggenc run only on Linux.
 */
#include "sound/samples.h"

#include "sound/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarsel {
namespace {

using testing::Bytes;
using testing::TempDir;

Bytes tiny_wav(std::initializer_list<int> values) {
    Bytes body = testing::fmt_chunk(1, 1, 44100, 16);
    testing::append(body, testing::chunk("data", testing::pcm16(values)));
    return testing::riff("WAVE", body);
}
// Keeps the folder, cache and sample list across calls, so names spelling one file resolve to the
// same index.
struct Loader {
    std::string folder;
    SampleCache cache;
    std::vector<SoundSample> samples;
    SampleLoad load(const std::string& text, const std::string& default_path = "") {
        return load_region_sample(default_path, text, folder, cache, samples);
    }
};

TEST(RegionSample, FindsFilesWhateverTheirCase) {
    TempDir dir;
    testing::write_file(dir.path("piano/c4.wav"), tiny_wav({1, 2}));
    testing::write_file(dir.path("Strings/Long Notes/A 3.wav"), tiny_wav({3}));
    Loader l{dir.path(), {}, {}};
    struct Case {
        std::string default_path, text;
        std::string error;  // "" or the expected text
        std::uint64_t index;
    };
    // A missing file is reported under the folder with its name as written; absolute names,
    // Windows or Unix, are looked up as the file "missing" in the folder and never outside it.
    const std::vector<Case> cases = {
        {"", "Piano/C4.WAV", "", 0},
        {"", "piano\\c4.wav", "", 0},
        {"PIANO/", "C4.wav", "", 0},
        {"", "piano//C4.wav", "", 0},
        {"", "strings\\long notes\\a 3.WAV", "", 1},
        {"", "Piano/D4.wav", "open:" + dir.path("Piano/D4.wav"), 0},
        {"", "C:\\samples\\c4.wav", "open:" + dir.path("missing"), 0},
        {"", "/etc/passwd", "open:" + dir.path("missing"), 0},
        {"", "notes.mp3", "", 0},  // replaced below once the file exists
    };
    // Stops one short, so the last case is tried only once notes.mp3 exists.
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        const SampleLoad got = l.load(c.text, c.default_path);
        if (!c.error.empty()) {
            EXPECT_FALSE(got.sample);
            EXPECT_EQ(got.error, c.error);
            continue;
        }
        ASSERT_TRUE(got.sample) << got.error;
        EXPECT_EQ(got.sample->index, c.index);
    }
    // Every spelling of one file shares one decoded sample.
    EXPECT_EQ(l.samples.size(), 2u);
    testing::write_file(dir.path("notes.mp3"), Bytes{0xFF, 0xFB, 0x90, 0x00});
    // An extension no reader claims goes to the WAV reader, so the MP3 bytes fail as wav.
    EXPECT_EQ(l.load("notes.mp3").error, "wav:" + dir.path("notes.mp3"));
    // A file named "missing" in the instrument folder is what an absolute name finds.
    testing::write_file(dir.path("missing"), tiny_wav({9}));
    EXPECT_TRUE(l.load("D:/x.wav").sample);
}

TEST(RegionSample, FailureKindsOfMissingAndBadFiles) {
    TempDir dir;
    testing::write_file(dir.path("bad.flac"), tiny_wav({1}));
    testing::write_file(dir.path("bad.ogg"), tiny_wav({1}));
    Loader l{dir.path(), {}, {}};
    // A missing FLAC file fails as flac, while missing Ogg, OGA and WAV files fail as open;
    // bad.flac holds WAV bytes and fails as flac.
    EXPECT_EQ(l.load("a.flac").error, "flac:" + dir.path("a.flac"));
    EXPECT_EQ(l.load("a.ogg").error, "open:" + dir.path("a.ogg"));
    EXPECT_EQ(l.load("a.oga").error, "open:" + dir.path("a.oga"));
    EXPECT_EQ(l.load("a.wav").error, "open:" + dir.path("a.wav"));
    EXPECT_EQ(l.load("bad.flac").error, "flac:" + dir.path("bad.flac"));
#ifdef _WIN32
    // The file system finds the file in any case, and the path keeps the case written.
    EXPECT_EQ(l.load("BAD.OGG").error, "ogg:" + dir.path("BAD.OGG"));
#else
    // Elsewhere the folder search finds bad.ogg and the error names it as found; its WAV content
    // fails the Ogg decoder.
    EXPECT_EQ(l.load("BAD.OGG").error, "ogg:" + dir.path("bad.ogg"));
#endif
    // Three channels fail in every format.
    TARSEL_LINUX_ONLY("makes its files with sox, flac or oggenc");
    ASSERT_TRUE(testing::run("sox -n -r 8000 -b 16 -c 3 " + dir.path("three.wav") + " synth 0.1 sine 300"));
    ASSERT_TRUE(testing::run("sox " + dir.path("three.wav") + " " + dir.path("three.flac")));
    ASSERT_TRUE(testing::run("oggenc -Q -o " + dir.path("three.ogg") + " " + dir.path("three.wav")));
    EXPECT_EQ(l.load("three.wav").error, "wav:" + dir.path("three.wav"));
    EXPECT_EQ(l.load("three.flac").error, "flac:" + dir.path("three.flac"));
    EXPECT_EQ(l.load("three.ogg").error, "ogg:" + dir.path("three.ogg"));
    // Failed loads add nothing to the sample list.
    EXPECT_TRUE(l.samples.empty());
}

// FLAC samples of every depth reach 16 bits by shifting: compared with the same integers
// written raw by sox.
TEST(RegionSample, FlacShiftsEveryDepthTo16Bits) {
    TARSEL_LINUX_ONLY("makes its files with sox, flac or oggenc");
    TempDir dir;
    ASSERT_TRUE(testing::run("sox -n -r 44100 -b 24 -c 2 " + dir.path("src.wav") + " synth 0.2 sine 220 sine 330 gain -3"));
    for (const int bits : {8, 16, 24}) {
        SCOPED_TRACE(bits);
        const std::string stem = dir.path("d" + std::to_string(bits));
        const std::string raw_form = " -t raw -r 44100 -c 2 -e signed -b " + std::to_string(bits) + " ";
        // -D turns off sox's dithering, so the raw file holds exactly the integers put into the
        // FLAC.
        ASSERT_TRUE(testing::run("sox -D " + dir.path("src.wav") + raw_form + stem + ".raw"));
        ASSERT_TRUE(testing::run("sox" + raw_form + stem + ".raw " + stem + ".flac"));
        std::string error;
        const auto flac = read_flac_sample(stem + ".flac", error);
        ASSERT_TRUE(flac) << error;
        EXPECT_EQ(flac->channels, 2u);
        EXPECT_EQ(flac->rate, 44100.0f);
        const Bytes raw = testing::read_file(stem + ".raw");
        const std::size_t width = static_cast<std::size_t>(bits / 8);
        const auto& got = std::get<std::vector<std::int16_t>>(flac->data);
        // Both files are interleaved stereo: one value per width bytes, two values per frame.
        ASSERT_EQ(got.size(), raw.size() / width);
        EXPECT_EQ(flac->frames, got.size() / 2);
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::int32_t v = 0;
            for (std::size_t k = 0; k < width; ++k) {
                // Assembles the value from its bytes, low byte first.
                v |= static_cast<std::int32_t>(raw[i * width + k]) << (8 * k);
            }
            // Sign-extends from the sample depth: the top bit is shifted to bit 31, then shifted
            // back arithmetically.
            v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << (32 - bits)) >> (32 - bits);
            // 24-bit values drop their low byte and 8-bit values move up one byte, so -3 at 8 bits
            // becomes -768; 16-bit values stay as they are.
            const std::int32_t want = bits == 24 ? v >> 8 : bits == 8 ? v * 256 : v;
            ASSERT_EQ(got[i], want) << i;
        }
    }
}

TEST(RegionSample, OggDecodesMonoAndStereo) {
    TARSEL_LINUX_ONLY("makes its files with sox, flac or oggenc");
    TempDir dir;
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::string wav = dir.path("src" + std::to_string(channels) + ".wav");
        const std::string ogg = dir.path("s" + std::to_string(channels) + ".ogg");
        ASSERT_TRUE(testing::run("sox -n -r 22050 -b 16 -c " + std::to_string(channels) + " " + wav +
                                 " synth 0.5 sine 440 gain -6"));
        ASSERT_TRUE(testing::run("oggenc -Q -q 8 -o " + ogg + " " + wav));
        std::string error;
        const auto got = read_ogg_sample(ogg, error);
        ASSERT_TRUE(got) << error;
        EXPECT_EQ(got->channels, static_cast<std::uint64_t>(channels));
        EXPECT_EQ(got->rate, 22050.0f);
        // 0.5 s at 22050 Hz is exactly 11025 frames.
        EXPECT_EQ(got->frames, 11025u);  // the final granule position trims the last packet
        // A lossy copy of a -6 dB sine: its peak is near half scale.
        float peak = 0;
        for (std::uint64_t i = 0; i < got->frames; ++i) {
            peak = std::max(peak, std::fabs(sample_frame(*got, i).first));
        }
        // -6 dB is about 0.501 of full scale, and 0.03 allows for the lossy coding; only the left
        // side is measured.
        EXPECT_NEAR(peak, 0.5f, 0.03f);
    }
}

}  // namespace
}  // namespace tarsel
