// Microphone over a scripted capture layer: choosing and opening endpoints with every
// failure text, the conversion to 16 bits and the level, stream errors, and recordings
// (sizes, start time, replacement, close and release while recording, failed writes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include "os/windows/win.h"
#else
#include <signal.h>
#include <sys/resource.h>
#endif

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/clock.h"
#include "mic/capture_fake.h"
#include "mic/microphone.h"
#include "mic/samples.h"
#include "temp_folder.h"
#include "wav_reader.h"

using namespace tarsel;
using namespace tarsel::test;
using test_support::read_wav;
using test_support::TempDir;
using test_support::WavFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Text for CaptureErrorKind::device_not_available, shared by the open, stream-error and recording
// cases.
const std::string gone = "The requested device is no longer available. For example, it has been unplugged.";

// 48000 Hz and two channels; the default F32 matches FakeEndpoint's default configuration.
CaptureConfig stereo(SampleFormat format = SampleFormat::F32) { return CaptureConfig{48000, 2, format}; }

TEST(MixFormat, SampleFormats) {
    using Tag = MixFormat::Tag;
    using Sub = MixFormat::Sub;
    struct Case {
        MixFormat mix;
        std::optional<SampleFormat> want;  // none: stream type not supported
    };
    // Plain PCM at 32 bits is refused while extensible PCM at 32 bits maps to I32; 24 bits and a
    // Tag::other are refused whatever the subtype.
    const Case cases[] = {
        {{Tag::pcm, Sub::other, 8}, SampleFormat::U8},
        {{Tag::extensible, Sub::pcm, 8}, SampleFormat::U8},
        {{Tag::pcm, Sub::other, 16}, SampleFormat::I16},
        {{Tag::extensible, Sub::pcm, 16}, SampleFormat::I16},
        {{Tag::ieee_float, Sub::other, 32}, SampleFormat::F32},
        {{Tag::extensible, Sub::ieee_float, 32}, SampleFormat::F32},
        {{Tag::extensible, Sub::pcm, 32}, SampleFormat::I32},
        {{Tag::extensible, Sub::pcm, 64}, SampleFormat::I64},
        {{Tag::pcm, Sub::other, 32}, std::nullopt},
        {{Tag::pcm, Sub::other, 24}, std::nullopt},
        {{Tag::extensible, Sub::pcm, 24}, std::nullopt},
        {{Tag::ieee_float, Sub::other, 64}, std::nullopt},
        {{Tag::extensible, Sub::other, 16}, std::nullopt},
        {{Tag::other, Sub::pcm, 16}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.mix.tag)) + "/" + std::to_string(c.mix.bits));
        auto got = mix_sample_format(c.mix);
        ASSERT_EQ(got.ok(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(got.value(), *c.want);
        } else {
            EXPECT_EQ(capture_error_text(got.error()), "The requested stream type is not supported by the device.");
        }
    }
}

// convert_samples writes 16-bit samples and returns the peak magnitude over 32768. Traces: I32
// keeps the high 16 bits (0x00018000 gives 1, -1 gives -1); U16 subtracts 32768 (65535 gives
// 32767); float scales by 32767 toward zero and clamps, so 0.5 gives 16383, -0.99999 gives -32766
// and the peak is 32766/32768.
TEST(Samples, ConversionAndPeak) {
    std::int16_t out[4];
    // An empty block gives a peak of 0.
    EXPECT_EQ(convert_samples(std::span<const std::int16_t>(), out), 0.0f);
    const std::int16_t i16[] = {5, -32768, 7};
    // -32768 has magnitude 32768, hence a peak of exactly 1.
    EXPECT_EQ(convert_samples(std::span(i16), out), 1.0f);
    EXPECT_THAT(std::vector(out, out + 3), ElementsAre(5, -32768, 7));
    const std::int32_t i32[] = {std::numeric_limits<std::int32_t>::max(), -1, 0x00018000, -65536};
    EXPECT_EQ(convert_samples(std::span(i32), out), 32767.0f / 32768.0f);
    EXPECT_THAT(std::vector(out, out + 4), ElementsAre(32767, -1, 1, -1));
    const std::uint16_t u16[] = {0, 65535, 32768, 32767};
    EXPECT_EQ(convert_samples(std::span(u16), out), 1.0f);
    EXPECT_THAT(std::vector(out, out + 4), ElementsAre(-32768, 32767, 0, -1));
    const float f32[] = {1.0f, 2.5f, -7.0f, std::nanf("")};
    EXPECT_EQ(convert_samples(std::span(f32), out), 32767.0f / 32768.0f);
    EXPECT_THAT(std::vector(out, out + 4), ElementsAre(32767, 32767, -32767, 0));
    // Not numbers and infinities of either sign (the sanitizer build checks the conversions).
    const float inf = std::numeric_limits<float>::infinity();
    const float odd[] = {-std::nanf(""), inf, -inf, std::numeric_limits<float>::signaling_NaN()};
    EXPECT_EQ(convert_samples(std::span(odd), out), 32767.0f / 32768.0f);
    // NaNs of either sign become 0, and infinities clamp to plus or minus 32767 like any
    // out-of-range float.
    EXPECT_THAT(std::vector(out, out + 4), ElementsAre(0, 32767, -32767, 0));
    const float nans[] = {std::nanf(""), -std::nanf("")};
    // A block of NaNs only has peak 0.
    EXPECT_EQ(convert_samples(std::span(nans), out), 0.0f);
    EXPECT_THAT(std::vector(out, out + 2), ElementsAre(0, 0));
    const float small[] = {0.5f, -0.25f, 0.00002f, -0.99999f};
    EXPECT_EQ(convert_samples(std::span(small), out), 32766.0f / 32768.0f);
    EXPECT_THAT(std::vector(out, out + 4), ElementsAre(16383, -8191, 0, -32766));
}

// Small slabs, so that blocks straddle them and emptied slabs come back into use.
TEST(BlockChannel, KeepsEverySampleInOrderAcrossSlabs) {
    BlockChannel channel(7);
    std::vector<std::int16_t> sent, received, chunk;
    std::int16_t next = 0;
    auto send = [&](std::size_t n) {
        std::vector<std::int16_t> block(n);
        for (auto& v : block) v = next++;
        sent.insert(sent.end(), block.begin(), block.end());
        return channel.send(block);
    };
    // 41 samples in five blocks, the empty one included; each send succeeds.
    for (std::size_t n : {5u, 9u, 0u, 7u, 20u}) EXPECT_TRUE(send(n));
    // 41 samples are queued, so this receive takes exactly 11.
    ASSERT_TRUE(channel.receive(chunk, 11));
    EXPECT_EQ(chunk.size(), 11u);
    received.insert(received.end(), chunk.begin(), chunk.end());
    for (std::size_t n : {3u, 30u}) EXPECT_TRUE(send(n));
    // After the sender closes, receive drains what is left in chunks of at most 6 and then returns
    // false.
    channel.close_sender();
    while (channel.receive(chunk, 6)) {
        EXPECT_LE(chunk.size(), 6u);
        received.insert(received.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(received, sent);

    BlockChannel dropped(4);
    // A send before the receiver closes succeeds even when the block is larger than the channel's
    // constructor argument.
    EXPECT_TRUE(dropped.send(std::vector<std::int16_t>(10, 1)));
    dropped.close_receiver();
    // Once the receiver has closed, send reports failure.
    EXPECT_FALSE(dropped.send(std::vector<std::int16_t>(3, 1)));
}

class MicrophoneTest : public ::testing::Test {
protected:
    // FakeCapture installs itself as the capture layer on construction and removes itself on
    // destruction, so each test gets a fresh script.
    FakeCapture fake;
    TempDir dir;
};

TEST_F(MicrophoneTest, ListsEachReadableNameOnce) {
    // The nameless endpoint is skipped and the second "Mic A" dropped; names compare
    // case-sensitively, so "mic a" stays, and the list keeps first-seen order.
    fake.endpoints_script = {{"Mic A"}, {std::nullopt}, {"Mic B"}, {"Mic A"}, {"mic a"}};
    EXPECT_THAT(Microphone::list(), ElementsAre("Mic A", "Mic B", "mic a"));
    fake.enumerate_error = CaptureError{CaptureErrorKind::backend_specific, "boom"};
    // An enumeration failure shows up as an empty list.
    EXPECT_THAT(Microphone::list(), IsEmpty());
}

TEST_F(MicrophoneTest, ChoosesEndpointsByExactName) {
    fake.endpoints_script = {{"Desk"}, {std::nullopt}, {"Default"}, {"USB"}, {"USB"}, {"Studio"}};
    fake.default_index = 5;
    struct Case {
        const char* name;
        std::optional<std::size_t> endpoint;
    };
    // "" and "default" pick default_index 5; "Default" is an exact name and picks 2; the
    // duplicated "USB" resolves to its first entry, 3; no case folding, trimming or prefix match.
    const Case cases[] = {{"", 5}, {"default", 5}, {"Default", 2}, {"USB", 3}, {"Desk", 0},
                          {"desk", std::nullopt}, {"Desk ", std::nullopt}, {"Des", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Microphone mic;
        EXPECT_EQ(mic.open(c.name), c.endpoint.has_value());
        EXPECT_EQ(fake.live_endpoint(), c.endpoint);
        EXPECT_EQ(mic.alive(), c.endpoint.has_value());
        if (!c.endpoint) {
            EXPECT_EQ(mic.error(), std::string("no microphone '") + c.name + "'");
        }
    }
    fake.default_index.reset();
    Microphone mic;
    // With no default index, the empty name fails with an empty quoted name.
    EXPECT_FALSE(mic.open(""));
    EXPECT_EQ(mic.error(), "no microphone ''");
    fake.default_error = CaptureError{CaptureErrorKind::backend_specific, "x"};
    // A default lookup error gives the same text as a missing default.
    EXPECT_FALSE(mic.open("default"));
    EXPECT_EQ(mic.error(), "no microphone 'default'");
}

TEST_F(MicrophoneTest, OpenFailureTexts) {
    using K = CaptureErrorKind;
    struct Case {
        FakeEndpoint endpoint;
        std::optional<CaptureError> enumerate_error;
        std::string text;
    };
    const std::string backend = "A backend-specific error has occurred: the system said no";
    // The first case fails at enumeration; the others fail at the default configuration, at the
    // sample format (U8, I64 and F64 are refused), at build time, or at start, whose text differs
    // from gone.
    const Case cases[] = {
        {{"m"}, CaptureError{K::backend_specific, "the system said no"}, backend},
        {{"m", CaptureError{K::device_not_available, {}}}, {}, gone},
        {{"m", CaptureError{K::stream_type_not_supported, {}}}, {},
         "The requested stream type is not supported by the device."},
        {{"m", CaptureError{K::backend_specific, "the system said no"}}, {}, backend},
        {{"m", stereo(SampleFormat::U8)}, {}, "samples of U8 are not read"},
        {{"m", stereo(SampleFormat::I64)}, {}, "samples of I64 are not read"},
        {{"m", stereo(SampleFormat::F64)}, {}, "samples of F64 are not read"},
        {{"m", stereo(), CaptureError{K::device_not_available, {}}}, {}, gone},
        {{"m", stereo(), CaptureError{K::stream_config_not_supported, {}}}, {},
         "The requested stream configuration is not supported by the device."},
        {{"m", stereo(), CaptureError{K::invalid_argument, {}}}, {},
         "The requested device does not support this capability (invalid argument)"},
        {{"m", stereo(), CaptureError{K::stream_id_overflow, {}}}, {}, "Adding a new stream ID would cause an overflow"},
        {{"m", stereo(), CaptureError{K::backend_specific, "the system said no"}}, {}, backend},
        {{"m", stereo(), {}, true}, {}, "the device associated with the stream is no longer available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fake.endpoints_script = {c.endpoint};
        fake.enumerate_error = c.enumerate_error;
        Microphone mic;
        EXPECT_FALSE(mic.open("m"));
        EXPECT_EQ(mic.error(), c.text);
        EXPECT_FALSE(mic.alive());
        // A failed open leaves no live stream, even when the stream was built and only its start
        // failed.
        EXPECT_EQ(fake.live_endpoint(), std::nullopt);
    }
}

TEST_F(MicrophoneTest, SecondOpenClosesFirstAndOldErrorStays) {
    fake.endpoints_script = {{"a"}, {"b", stereo(SampleFormat::U8)}};
    Microphone mic;
    EXPECT_EQ(mic.level(), 0.0f);
    ASSERT_TRUE(mic.open("a"));
    EXPECT_TRUE(fake.push(std::vector<float>{0.5f, -0.5f}));
    // A second open closes the first stream before trying, so its failure leaves nothing open and
    // the level back at 0.
    EXPECT_FALSE(mic.open("b"));
    EXPECT_FALSE(mic.alive());
    EXPECT_EQ(mic.level(), 0.0f);
    EXPECT_EQ(fake.live_endpoint(), std::nullopt);
    EXPECT_EQ(mic.error(), "samples of U8 are not read");
    ASSERT_TRUE(mic.open("a"));
    EXPECT_TRUE(mic.alive());
    // A later successful open does not clear the previous error text.
    EXPECT_EQ(mic.error(), "samples of U8 are not read");
    // The stream is built with the endpoint's default configuration.
    EXPECT_EQ(fake.live_config().format, SampleFormat::F32);
}

TEST_F(MicrophoneTest, LevelFollowsEveryBlockOfEachFormat) {
    const SampleFormat formats[] = {SampleFormat::I16, SampleFormat::I32, SampleFormat::U16, SampleFormat::F32};
    for (SampleFormat format : formats) {
        SCOPED_TRACE(sample_format_name(format));
        fake.endpoints_script = {{"m", stereo(format)}};
        Microphone mic;
        ASSERT_TRUE(mic.open("m"));
        EXPECT_EQ(fake.live_config().format, format);
        switch (format) {
            case SampleFormat::I16: fake.push(std::vector<std::int16_t>{100, -32768}); break;
            case SampleFormat::I32: fake.push(std::vector<std::int32_t>{0, std::numeric_limits<std::int32_t>::min()}); break;
            case SampleFormat::U16: fake.push(std::vector<std::uint16_t>{0, 40000}); break;
            default: fake.push(std::vector<float>{-1.5f, 0.0f}); break;
        }
        // The level is the last block's peak: -32768 for I16, INT32_MIN, and U16 0 each map to
        // -32768 and give 1.0, while -1.5 as float clamps to -32767.
        EXPECT_EQ(mic.level(), format == SampleFormat::F32 ? 32767.0f / 32768.0f : 1.0f);
        fake.push(std::vector<std::int16_t>{});
        fake.push(std::vector<float>{});
        // Empty blocks set the level back to 0.
        EXPECT_EQ(mic.level(), 0.0f);
        mic.close();
        EXPECT_EQ(mic.level(), 0.0f);
    }
}

TEST_F(MicrophoneTest, StreamErrorsTurnTheObjectDeadUntilClosed) {
    fake.endpoints_script = {{"m"}, {"n", stereo(SampleFormat::U8)}};
    Microphone mic;
    EXPECT_FALSE(mic.open("n"));
    ASSERT_TRUE(mic.open("m"));
    fake.push(std::vector<float>{0.25f});
    fake.fail(CaptureError{CaptureErrorKind::backend_specific, "overrun"});
    EXPECT_FALSE(mic.alive());
    // While the stream is dead, error() reports the latest stream error.
    EXPECT_EQ(mic.error(), "A backend-specific error has occurred: overrun");
    fake.fail(CaptureError{CaptureErrorKind::device_not_available, {}});
    EXPECT_EQ(mic.error(), gone);
    // The level keeps the last block's value: 0.25 × 32767 truncates to 8191.
    EXPECT_EQ(mic.level(), 8191.0f / 32768.0f);
    mic.close();
    EXPECT_FALSE(mic.alive());
    // Closing drops the stream errors, and error() again shows the open failure from before.
    EXPECT_EQ(mic.error(), "samples of U8 are not read");
}

TEST_F(MicrophoneTest, RecordsOneSecondOfStereo) {
    fake.endpoints_script = {{"m", stereo(SampleFormat::I16)}};
    Microphone mic;
    ASSERT_TRUE(mic.open("m"));
    // A block from before record started does not reach the file.
    fake.push(std::vector<std::int16_t>(960, 9));  // before the recording: not in the file
    const std::string path = dir.path("one.wav");
    ASSERT_TRUE(mic.record(path));
    const double before = clock_now();
    std::vector<std::int16_t> expected;
    // 100 blocks of 960 samples are 48000 stereo frames, one second at 48000 Hz.
    for (int b = 0; b < 100; ++b) {
        std::vector<std::int16_t> block(960);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(b * 1000 + i - 30000);
        expected.insert(expected.end(), block.begin(), block.end());
        // Only the first block's delay matters: t0 is its callback time minus 0.25 s.
        fake.push(block, b == 0 ? 0.25 : 0.0);
    }
    const double after = clock_now();
    ValueDict result = mic.stop_record();
    // The keys come in this order: ok, path, t0, seconds.
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result.entries[0].first, "ok");
    EXPECT_EQ(result.entries[1].first, "path");
    EXPECT_EQ(result.entries[2].first, "t0");
    EXPECT_EQ(result.entries[3].first, "seconds");
    EXPECT_TRUE(result.find("ok")->as<bool>());
    EXPECT_EQ(result.find("path")->as<std::string>(), path);
    const double t0 = result.find("t0")->as<double>();
    EXPECT_GE(t0, before - 0.25);
    EXPECT_LE(t0, after - 0.25);
    EXPECT_DOUBLE_EQ(result.find("seconds")->as<double>(), 1.0);

    const WavFile wav = read_wav(path);
    ASSERT_TRUE(wav.canonical(1, 16));
    EXPECT_EQ(wav.channels(), 2);
    EXPECT_EQ(wav.rate(), 48000u);
    // The byte rate is 48000 × 2 channels × 2 bytes = 192000 and the block align is 4; the data is
    // one second of that, after a 44-byte header.
    EXPECT_EQ(wav.u32(28), 192000u);
    EXPECT_EQ(wav.u16(32), 4);
    EXPECT_EQ(wav.data_size(), 192000u);
    EXPECT_EQ(wav.bytes.size(), 192044u);
    EXPECT_EQ(wav.samples<std::int16_t>(), expected);
    // Once stopped, a second stop_record returns an empty dict.
    EXPECT_TRUE(mic.stop_record().empty());
}

TEST_F(MicrophoneTest, StartTimeFromABlockStampedAfterItsCallback) {
    fake.endpoints_script = {{"m", CaptureConfig{8000, 2, SampleFormat::F32}}};
    Microphone mic;
    ASSERT_TRUE(mic.open("m"));
    ASSERT_TRUE(mic.record(dir.path("late.wav")));
    const double before = clock_now();
    // At 8000 Hz stereo, 1600 floats are 800 frames or 0.1 s. With a capture instant later than
    // its callback, t0 lands one block length before the callback time, as the bounds below
    // require.
    fake.push(std::vector<float>(1600, 0.1f), -3.0);  // 800 frames: 0.1 s
    fake.push(std::vector<float>(1600, 0.1f), 5.0);   // not the first: ignored
    const double after = clock_now();
    ValueDict result = mic.stop_record();
    const double t0 = result.find("t0")->as<double>();
    EXPECT_GE(t0, before - 0.1);
    EXPECT_LE(t0, after - 0.1);
    // Both blocks count toward the length, 0.2 s in all.
    EXPECT_DOUBLE_EQ(result.find("seconds")->as<double>(), 0.2);
}

TEST_F(MicrophoneTest, StopBeforeAnyBlockLeavesAnEmptyWav) {
    fake.endpoints_script = {{"m"}};
    Microphone mic;
    // Recording needs an open stream; this failure leaves error() empty.
    EXPECT_FALSE(mic.record(dir.path("none.wav")));
    EXPECT_TRUE(mic.stop_record().empty());
    EXPECT_EQ(mic.error(), "");
    ASSERT_TRUE(mic.open("m"));
    const std::string path = dir.path("empty.wav");
    ASSERT_TRUE(mic.record(path));
    ValueDict result = mic.stop_record();
    // A take with no block is not ok, has t0 and seconds at 0, and leaves a 44-byte header with no
    // data.
    EXPECT_FALSE(result.find("ok")->as<bool>());
    EXPECT_EQ(result.find("t0")->as<double>(), 0.0);
    EXPECT_EQ(result.find("seconds")->as<double>(), 0.0);
    const WavFile wav = read_wav(path);
    EXPECT_TRUE(wav.canonical(1, 16));
    EXPECT_EQ(wav.bytes.size(), 44u);
    EXPECT_EQ(wav.data_size(), 0u);
}

TEST_F(MicrophoneTest, FileThatCannotBeMadeKeepsTheRunningRecording) {
    fake.endpoints_script = {{"m", stereo(SampleFormat::I16)}};
    Microphone mic;
    ASSERT_TRUE(mic.open("m"));
    const std::string path = dir.path("keep.wav");
    ASSERT_TRUE(mic.record(path));
    fake.push(std::vector<std::int16_t>{1, 2});
    // A path that cannot be created fails with the system's text and leaves the running take
    // writing to its first file.
    EXPECT_FALSE(mic.record(dir.path("no/such/folder.wav")));
#ifdef _WIN32
    EXPECT_EQ(mic.error(), os::win::error_text(ERROR_PATH_NOT_FOUND));
#else
    EXPECT_EQ(mic.error(), "No such file or directory");
#endif
    EXPECT_TRUE(mic.alive());
    fake.push(std::vector<std::int16_t>{3, 4});
    ValueDict result = mic.stop_record();
    EXPECT_TRUE(result.find("ok")->as<bool>());
    EXPECT_EQ(result.find("path")->as<std::string>(), path);
    // Samples from before and after the failed call both land in the first file.
    EXPECT_THAT(read_wav(path).samples<std::int16_t>(), ElementsAre(1, 2, 3, 4));
}

TEST_F(MicrophoneTest, NextRecordingFinishesTheRunningOne) {
    fake.endpoints_script = {{"m", stereo(SampleFormat::I16)}};
    Microphone mic;
    ASSERT_TRUE(mic.open("m"));
    const std::string first = dir.path("first.wav"), second = dir.path("second.wav");
    ASSERT_TRUE(mic.record(first));
    fake.push(std::vector<std::int16_t>{1, 2, 3, 4}, 0.5);
    // A record call on a new path finishes the first take with the samples it had.
    ASSERT_TRUE(mic.record(second));
    const double before = clock_now();
    fake.push(std::vector<std::int16_t>{5, 6}, 0.0);
    ValueDict result = mic.stop_record();
    // t0 belongs to the second take, so the first take's 0.5 s delay does not lower it.
    EXPECT_GE(result.find("t0")->as<double>(), before);
    const WavFile a = read_wav(first), b = read_wav(second);
    EXPECT_TRUE(a.canonical(1, 16));
    // Four 16-bit samples make 8 bytes.
    EXPECT_EQ(a.data_size(), 8u);
    EXPECT_THAT(a.samples<std::int16_t>(), ElementsAre(1, 2, 3, 4));
    EXPECT_TRUE(b.canonical(1, 16));
    EXPECT_THAT(b.samples<std::int16_t>(), ElementsAre(5, 6));
}

// The running recording's own path, under its own name and through another spelling: the
// old take is finished before the file is made again, so none of it lands in the new one.
TEST_F(MicrophoneTest, RecordingAgainToTheSamePathStartsAFreshFile) {
    fake.endpoints_script = {{"m", stereo(SampleFormat::I16)}};
    const std::string path = dir.path("same.wav");
    // The same file named plainly and through "./" must both count as the running take's path.
    for (const std::string& again : {path, dir.path("./same.wav")}) {
        SCOPED_TRACE(again);
        Microphone mic;
        ASSERT_TRUE(mic.open("m"));
        ASSERT_TRUE(mic.record(path));
        fake.push(std::vector<std::int16_t>(6000, 7));
        ASSERT_TRUE(mic.record(again));
        fake.push(std::vector<std::int16_t>{5, 6});
        ValueDict result = mic.stop_record();
        EXPECT_TRUE(result.find("ok")->as<bool>());
        const WavFile wav = read_wav(path);
        EXPECT_TRUE(wav.canonical(1, 16));
        // 44 header bytes plus the two samples from after the second record call; none of the 6000
        // earlier samples remain.
        EXPECT_EQ(wav.bytes.size(), 48u);
        EXPECT_THAT(wav.samples<std::int16_t>(), ElementsAre(5, 6));
    }
}

TEST_F(MicrophoneTest, CloseReopenAndReleaseFinishTheRecording) {
    fake.endpoints_script = {{"m", stereo(SampleFormat::I16)}};
    enum class End { close, reopen, release };
    for (End end : {End::close, End::reopen, End::release}) {
        SCOPED_TRACE(static_cast<int>(end));
        const std::string path = dir.path("end" + std::to_string(static_cast<int>(end)) + ".wav");
        {
            Microphone mic;
            ASSERT_TRUE(mic.open("m"));
            ASSERT_TRUE(mic.record(path));
            fake.push(std::vector<std::int16_t>(10000, -3));
            // Each path (close, open again, or destruction) must finish the take.
            if (end == End::close) mic.close();
            if (end == End::reopen) {
                ASSERT_TRUE(mic.open("m"));
            }
            if (end != End::release) {
                // After close there is no live stream, so the push fails; after a reopen the new
                // stream takes it, but no take is running, so stop_record returns an empty dict.
                EXPECT_EQ(fake.push(std::vector<std::int16_t>{1, 1}), end == End::reopen);
                EXPECT_TRUE(mic.stop_record().empty());
            }
        }
        // Destroying the microphone also destroys its stream.
        EXPECT_EQ(fake.live_endpoint(), std::nullopt);
        const WavFile wav = read_wav(path);
        EXPECT_TRUE(wav.canonical(1, 16));
        // 10000 samples × 2 bytes, plus the 44-byte header.
        EXPECT_EQ(wav.data_size(), 20000u);
        EXPECT_EQ(wav.bytes.size(), 20044u);
    }
}

TEST_F(MicrophoneTest, RecordingSurvivesAStreamError) {
    fake.endpoints_script = {{"m", stereo(SampleFormat::I16)}};
    Microphone mic;
    ASSERT_TRUE(mic.open("m"));
    ASSERT_TRUE(mic.record(dir.path("err.wav")));
    fake.push(std::vector<std::int16_t>{1, 2});
    fake.fail(CaptureError{CaptureErrorKind::device_not_available, {}});
    ValueDict result = mic.stop_record();
    EXPECT_TRUE(result.find("ok")->as<bool>());
    // Two samples in stereo are one frame, 1/48000 s; the stream error did not end the take.
    EXPECT_DOUBLE_EQ(result.find("seconds")->as<double>(), 1.0 / 48000);
    // The stream error remains visible after the take is stopped.
    EXPECT_EQ(mic.error(), gone);
}

// A write that fails (here: the file-size limit cuts the file) ends the writer; the header
// states what reached the file and the result says the take is not whole.
TEST_F(MicrophoneTest, FailedWritesReportNotOkWithAMatchingHeader) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has neither a per-process file-size limit nor a device that refuses every write";
#else
    // Mono at 1000 Hz makes the expected length a simple function of the byte count.
    fake.endpoints_script = {{"m", CaptureConfig{1000, 1, SampleFormat::I16}}};
    const std::string path = dir.path("cut.wav");
    // 16528 bytes: the header, 8192 samples and 100 more bytes, well under the 40044 bytes that 20
    // blocks of 1000 samples would need.
    constexpr rlim_t limit = 44 + 8192 * 2 + 100;
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // With SIGXFSZ ignored, a write past the limit fails instead of killing the test process.
    auto* old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit cut = old;
    // Only the soft limit is lowered, so the old limits can be restored afterwards.
    cut.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    ValueDict result;
    {
        Microphone mic;
        ASSERT_TRUE(mic.open("m"));
        ASSERT_TRUE(mic.record(path));
        for (int i = 0; i < 20; ++i) fake.push(std::vector<std::int16_t>(1000, 3));
        result = mic.stop_record();
    }
    // The limits are restored only after the microphone is destroyed, so the writer finishes under
    // the cut.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(result.find("ok")->as<bool>());
    const WavFile wav = read_wav(path);
    // The file is cut at exactly the limit, and the header's data size matches the 16484 bytes
    // that reached it.
    ASSERT_EQ(wav.bytes.size(), limit);
    EXPECT_TRUE(wav.canonical(1, 16));
    EXPECT_EQ(wav.data_size(), limit - 44);
    // 16484 bytes are 8242 mono samples, 8.242 s at 1000 Hz.
    EXPECT_DOUBLE_EQ(result.find("seconds")->as<double>(), (limit - 44) * 0.5 / 1000);

    // A device that takes nothing: no sample and no header reach it.
    Microphone mic;
    ASSERT_TRUE(mic.open("m"));
    // /dev/full refuses every write, so seconds stays 0 while t0 still comes from the first block.
    ASSERT_TRUE(mic.record("/dev/full"));
    fake.push(std::vector<std::int16_t>(5000, 3));
    result = mic.stop_record();
    EXPECT_FALSE(result.find("ok")->as<bool>());
    EXPECT_EQ(result.find("seconds")->as<double>(), 0.0);
    EXPECT_GT(result.find("t0")->as<double>(), 0.0);
#endif
}

}  // namespace
