/*
 * Tests the WAV writer and reader: header fields and whole-file replacement from
 * write_wav_float_stereo, the recording header from wav_pcm16_header, and read_wav_sample across
 * formats, failures, truncation, sampler loops and sox conversions. Reader cases build each file
 * byte by byte with the fixture helpers (riff, chunk, fmt_chunk, pcm16, smpl_chunk), write it into
 * a fresh TempDir and read it back. Each case compares the error text, whether the samples stay
 * mapped or are converted, and the frame count or sample values.
 */
#include "sound/wav.h"

#include "sound/fixtures.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace tarsel {
namespace {

using testing::Bytes;
using testing::TempDir;

using test_support::read_u16;
using test_support::read_u32;

// Each case pairs a requested rate with the rate the header must carry: 44100.7 is cut to 44100, a
// negative rate or NaN gives 0, and 1e12 is held at 0xFFFFFFFF. The zero-frame case checks a
// header with an empty data chunk.
TEST(WavWriter, FloatStereoHeaders) {
    struct Case {
        double rate;
        std::size_t frames;
        std::uint32_t header_rate;
    };
    for (const Case c : {Case{48000, 48000, 48000}, Case{44100.7, 3, 44100}, Case{48000, 0, 48000},
                         Case{-5, 1, 0}, Case{std::nan(""), 1, 0}, Case{1e12, 1, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(c.rate);
        TempDir dir;
        // Frames are stereo, so two floats per frame; i * 0.25 - 1 gives every sample a different
        // value, so the check on the last sample catches reordered or shortened output.
        std::vector<float> frames(c.frames * 2);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            frames[i] = static_cast<float>(i) * 0.25f - 1.0f;
        }
        ASSERT_TRUE(write_wav_float_stereo(dir.path("out.wav"), c.rate, frames));
        const Bytes b = testing::read_file(dir.path("out.wav"));
        // A 44-byte header plus 8 bytes per frame (two 4-byte floats): 48000 frames give 384044
        // bytes.
        ASSERT_EQ(b.size(), 44 + c.frames * 8);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data.
        EXPECT_EQ(read_u32(b, 4), c.frames * 8 + 36);
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(read_u32(b, 16), 16u);
        // Format tag 3 marks IEEE float samples; 2 channels follow.
        EXPECT_EQ(read_u16(b, 20), 3u);
        EXPECT_EQ(read_u16(b, 22), 2u);
        EXPECT_EQ(read_u32(b, 24), c.header_rate);
        // Byte rate is rate times the 8-byte block, held to 32 bits: for 1e12 the header rate
        // 0xFFFFFFFF times 8 overflows, so the field stays 0xFFFFFFFF.
        EXPECT_EQ(read_u32(b, 28), std::min<std::uint64_t>(std::uint64_t{c.header_rate} * 8, 0xFFFFFFFFu));
        EXPECT_EQ(read_u16(b, 32), 8u);
        EXPECT_EQ(read_u16(b, 34), 32u);
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(read_u32(b, 40), c.frames * 8);
        if (c.frames > 0) {
            float last;
            // The file's last 4 bytes are the right channel of the final frame.
            std::memcpy(&last, b.data() + b.size() - 4, 4);
            EXPECT_EQ(last, frames.back());
        }
    }
}

// A 1000-byte file overwritten with one frame must shrink to 44 + 8 = 52 bytes, so none of the old
// tail survives.
TEST(WavWriter, ReplacesWholeFileOrLeavesItAlone) {
    TempDir dir;
    testing::write_file(dir.path("out.wav"), Bytes(1000, 7));
    ASSERT_TRUE(write_wav_float_stereo(dir.path("out.wav"), 8000, std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(testing::read_file(dir.path("out.wav")).size(), 52u);
    // Only the finished file is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // A target whose parent folder does not exist fails and writes nothing.
    EXPECT_FALSE(write_wav_float_stereo(dir.path("no/such/folder.wav"), 8000, {}));
    // A target that cannot be replaced keeps what it was, and no part file remains.
    std::filesystem::create_directory(dir.path("taken.wav"));
    // The subfolder makes taken.wav a non-empty folder, so no file can take its place.
    std::filesystem::create_directory(dir.path("taken.wav/inside"));
    EXPECT_FALSE(write_wav_float_stereo(dir.path("taken.wav"), 8000, std::vector<float>{1, 1}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("taken.wav/inside")));
    // Two entries: out.wav and the untouched taken.wav.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// The arguments are channels, rate and data bytes: one channel at 16000 Hz gives byte rate 32000
// and block align 2, and the RIFF size is 320000 + 36.
TEST(WavWriter, RecordingHeader) {
    const auto h = wav_pcm16_header(1, 16000, 320000);
    const Bytes b(h.begin(), h.end());
    EXPECT_EQ(read_u32(b, 4), 320036u);
    EXPECT_EQ(read_u16(b, 20), 1u);
    EXPECT_EQ(read_u16(b, 22), 1u);
    EXPECT_EQ(read_u32(b, 24), 16000u);
    EXPECT_EQ(read_u32(b, 28), 32000u);
    EXPECT_EQ(read_u16(b, 32), 2u);
    EXPECT_EQ(read_u16(b, 34), 16u);
    EXPECT_EQ(read_u32(b, 40), 320000u);
    // 5e9 data bytes exceed 32 bits; the data size is held at 0xFFFFFFDB, which is 0xFFFFFFFF -
    // 36, so the RIFF size 36 + data comes out exactly 0xFFFFFFFF. The byte rate 48000 * 2 * 2 =
    // 192000 is unaffected.
    const auto big = wav_pcm16_header(2, 48000, 5'000'000'000ull);
    const Bytes bb(big.begin(), big.end());
    EXPECT_EQ(read_u32(bb, 40), 0xFFFFFFDBu);
    EXPECT_EQ(read_u32(bb, 4), 0xFFFFFFFFu);
    EXPECT_EQ(read_u32(bb, 28), 192000u);
}

// One WAV file as built by a test case, and what reading it gives.
struct WavCase {
    const char* name;
    Bytes file;
    std::string error;                 // "" when it reads
    std::vector<std::int16_t> values;  // expected samples when converted
    // True when the reader keeps 16-bit samples mapped in place (MappedSamples) instead of
    // converting them; then only the frame count is checked.
    bool in_place = false;
    // Expected frame count, checked only for in-place cases.
    std::uint64_t frames = 0;
};

// The fmt chunk comes first, then any extra chunks, then the data chunk last.
Bytes wav(const Bytes& fmt, const Bytes& data, const Bytes& extra = {}) {
    Bytes body = fmt;
    testing::append(body, extra);
    testing::append(body, testing::chunk("data", data));
    return testing::riff("WAVE", body);
}

// A format-extensible fmt chunk (tag 65534) with a 22-byte extension: valid bits, channel mask,
// then a 16-byte sub-format whose first two bytes hold `sub_format` and whose other 14 are zero.
Bytes extensible(std::uint32_t sub_format, std::uint32_t channels, std::uint32_t bits) {
    Bytes f;
    testing::put(f, 65534, 2);
    testing::put(f, channels, 2);
    testing::put(f, 44100, 4);
    // Byte rate is written as 0; the cases that use this helper still read, so the reader does not
    // require it.
    testing::put(f, 0, 4);
    testing::put(f, channels * bits / 8, 2);
    testing::put(f, bits, 2);
    testing::put(f, 22, 2);
    testing::put(f, bits, 2);
    // Channel mask 3.
    testing::put(f, 3, 4);
    testing::put(f, sub_format, 2);
    testing::append(f, Bytes(14, 0));
    return testing::chunk("fmt ", f);
}

// Converted formats become a fraction of full scale, held to [-1, 1], times 32767, truncated
// toward zero. Examples: 8-bit 255 is 127/128, giving 32511; 24-bit 0x400000 is 0.5, giving 16383;
// 0x7FFFFF gives 32766; float 1.5 is held at 32767; NaN gives 0. Every rejection gives the error
// "wav"; an empty data chunk reads even with an unknown format tag.
TEST(WavReader, FormatsAndFailures) {
    using testing::fmt_chunk;
    using testing::pcm16;
    // Raw float bit patterns, so NaN reaches the file unchanged.
    Bytes f32;
    for (float v : {1.5f, -1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        testing::put(f32, u, 4);
    }
    const std::vector<WavCase> cases = {
        {"pcm16 in place", wav(fmt_chunk(1, 2, 44100, 16), pcm16({1, -2, 3, -32768})), "", {}, true, 2},
        {"extensible pcm16 in place", wav(extensible(1, 1, 16), pcm16({5, 6})), "", {}, true, 2},
        {"pcm8", wav(fmt_chunk(1, 1, 8000, 8), {128, 0, 255}), "", {0, -32767, 32511}},
        {"pcm24", wav(fmt_chunk(1, 1, 8000, 24), {0, 0, 0x80, 0xFF, 0xFF, 0x7F, 0, 0, 0x40}), "",
         {-32767, 32766, 16383}},
        {"pcm32", wav(fmt_chunk(1, 1, 8000, 32), {0, 0, 0, 0x80, 0, 0, 0, 0x40}), "", {-32767, 16383}},
        {"float32", wav(fmt_chunk(3, 1, 8000, 32), f32), "", {32767, -32767, 16383, 0}},
        {"extensible float", wav(extensible(3, 1, 32), f32), "", {32767, -32767, 16383, 0}},
        {"partial frame dropped", wav(fmt_chunk(1, 2, 8000, 8), {255, 0, 128}), "", {32511, -32767}},
        {"empty data any format", wav(fmt_chunk(85, 1, 8000, 12), {}), "", {}},
        {"pcm12", wav(fmt_chunk(1, 1, 8000, 12), {1, 2}), "wav", {}},
        {"float64", wav(fmt_chunk(3, 1, 8000, 64), Bytes(8, 0)), "wav", {}},
        {"compressed", wav(fmt_chunk(2, 1, 8000, 4), {1, 2}), "wav", {}},
        {"three channels", wav(fmt_chunk(1, 3, 8000, 16), pcm16({1, 2, 3})), "wav", {}},
        {"rate zero", wav(fmt_chunk(1, 1, 0, 16), pcm16({1})), "wav", {}},
        {"no data chunk", testing::riff("WAVE", fmt_chunk(1, 1, 8000, 16)), "wav", {}},
        {"no fmt chunk", testing::riff("WAVE", testing::chunk("data", pcm16({1}))), "wav", {}},
        {"not wave", testing::riff("AVI ", {}), "wav", {}},
        {"too short", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 0, 0}, "wav", {}},
    };
    for (const WavCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::write_file(dir.path("x.wav"), c.file);
        std::string error;
        const auto got = read_wav_sample(dir.path("x.wav"), error);
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        // Only 16-bit PCM, plain or extensible, stays mapped; every other format is converted to a
        // vector.
        EXPECT_EQ(std::holds_alternative<MappedSamples>(got->sample.data), c.in_place);
        if (c.in_place) {
            EXPECT_EQ(got->sample.frames, c.frames);
            continue;
        }
        const auto& values = std::get<std::vector<std::int16_t>>(got->sample.data);
        EXPECT_EQ(values, c.values);
        // The converted values hold frames times channels samples; with 3 bytes in 2 channels, the
        // odd byte is dropped and one frame is left.
        EXPECT_EQ(got->sample.frames * got->sample.channels, c.values.size());
    }
}

TEST(WavReader, TruncatedDataAndLoops) {
    using testing::fmt_chunk;
    TempDir dir;
    std::string error;
    // A data chunk that claims more than the file holds is cut to the bytes present; a
    // sampler loop 100..199 gives (100, 200); a later sampler chunk without loops keeps it.
    Bytes looped = fmt_chunk(1, 1, 44100, 16);
    testing::append(looped, testing::smpl_chunk(100, 199));
    Bytes empty_smpl(36, 0);
    testing::append(looped, testing::chunk("smpl", empty_smpl));
    testing::append(looped, testing::chunk("data", testing::pcm16({1, 2, 3, 4})));
    Bytes cut = testing::riff("WAVE", looped);
    // The data chunk is last, 8 header bytes plus 8 sample bytes, so size - 12 is the lowest byte
    // of its size field.
    cut[cut.size() - 8 - 4] = 0xFF;  // data size 0xFF...: far past the end
    // 5 sample bytes remain: two whole 16-bit samples, so 2 frames.
    cut.resize(cut.size() - 3);      // one and a half samples missing
    testing::write_file(dir.path("loop.wav"), cut);
    auto loop = read_wav_sample(dir.path("loop.wav"), error);
    ASSERT_TRUE(loop) << error;
    EXPECT_EQ(loop->sample.frames, 2u);
    ASSERT_TRUE(loop->loop);
    EXPECT_EQ(loop->loop->start, 100u);
    EXPECT_EQ(loop->loop->end, 200u);
    // Frame 1 is the sample 2, scaled by 1/32768; frame 2 lies past the last frame and reads as 0.
    EXPECT_EQ(sample_frame(loop->sample, 1).first, 2 / 32768.0f);
    EXPECT_EQ(sample_frame(loop->sample, 2).first, 0.0f);

    // A file that cannot be opened reports "open".
    EXPECT_FALSE(read_wav_sample(dir.path("missing.wav"), error));
    EXPECT_EQ(error, "open");
}

TEST(WavReader, AgreesWithSoxAcrossBitDepths) {
    TARSEL_LINUX_ONLY("makes its files with sox, flac or oggenc");
    TempDir dir;
    // 0.05 s at 8000 Hz gives 400 stereo 16-bit frames of two sines; the -1 dB gain keeps them
    // below full scale.
    ASSERT_TRUE(testing::run("sox -n -r 8000 -b 16 -c 2 " + dir.path("ref.wav") + " synth 0.05 sine 440 sine 660 gain -1"));
    std::string error;
    const auto ref = read_wav_sample(dir.path("ref.wav"), error);
    ASSERT_TRUE(ref) << error;
    // The 16-bit reference must be the mapped form, so each conversion is compared with samples
    // read in place.
    ASSERT_TRUE(std::holds_alternative<MappedSamples>(ref->sample.data));
    for (const char* form : {"-b 24", "-b 32", "-e floating-point -b 32", "-b 8"}) {
        SCOPED_TRACE(form);
        const std::string out = dir.path("conv.wav");
        // sox -D turns dithering off, so each file is a plain requantisation of the reference.
        ASSERT_TRUE(testing::run("sox -D " + dir.path("ref.wav") + " " + form + " " + out));
        const auto got = read_wav_sample(out, error);
        ASSERT_TRUE(got) << error;
        ASSERT_EQ(got->sample.frames, ref->sample.frames);
        ASSERT_EQ(got->sample.channels, 2u);
        // An 8-bit step is 256/32768, so errors up to half a step plus slack (130) are allowed;
        // deeper formats may differ by 2/32768.
        const float tolerance = std::string(form) == "-b 8" ? 130.0f / 32768 : 2.0f / 32768;
        for (std::uint64_t i = 0; i < ref->sample.frames; ++i) {
            const auto a = sample_frame(ref->sample, i);
            const auto b = sample_frame(got->sample, i);
            ASSERT_NEAR(a.first, b.first, tolerance) << i;
            ASSERT_NEAR(a.second, b.second, tolerance) << i;
        }
    }
}

}  // namespace
}  // namespace tarsel
