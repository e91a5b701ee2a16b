// The capture layer on WASAPI as Wine offers it: reading mix-format descriptors, listing
// endpoints, capturing from the default endpoint (or failing with the documented texts where
// there is none or it cannot capture), from threads in either COM apartment, and leaving
// the caller's COM state as it was. When TARSEL_CAPTURE_SOURCE names an endpoint that is the
// default one and captures nothing but the 16-bit sample TARSEL_CAPTURE_SAMPLE (the build
// gives Wine such a source), every case must capture, and the samples and the level are
// checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "mic/microphone.h"
#include "mic/samples.h"
#include "temp_folder.h"
#include "wav_reader.h"
#include "os/windows/wave_format.h"

using namespace tarsel;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::StartsWith;

namespace {

const std::string gone = "The requested device is no longer available. For example, it has been unplugged.";
const std::string type_unsupported = "The requested stream type is not supported by the device.";
const std::string config_unsupported = "The requested stream configuration is not supported by the device.";
const std::string backend = "A backend-specific error has occurred: ";

// The test source's endpoint name and sample; none without one.
struct Source {
    std::string name;
    std::int16_t sample = 0;
};
std::optional<Source> test_source() {
    const char* name = std::getenv("TARSEL_CAPTURE_SOURCE");
    const char* sample = std::getenv("TARSEL_CAPTURE_SAMPLE");
    if (!name || !sample) return std::nullopt;
    return Source{name, static_cast<std::int16_t>(std::atoi(sample))};
}

// Whether every sample of `samples` is the 16-bit `sample` as its type holds it.
bool all_are(std::span<const std::int16_t> samples, std::int16_t sample) {
    return std::all_of(samples.begin(), samples.end(), [&](std::int16_t s) { return s == sample; });
}
bool all_are(std::span<const std::int32_t> samples, std::int16_t sample) {
    return std::all_of(samples.begin(), samples.end(), [&](std::int32_t s) { return s == sample * 65536; });
}
bool all_are(std::span<const std::uint16_t> samples, std::int16_t sample) {
    return std::all_of(samples.begin(), samples.end(), [&](std::uint16_t s) { return s == sample + 32768; });
}
bool all_are(std::span<const float> samples, std::int16_t sample) {
    return std::all_of(samples.begin(), samples.end(), [&](float s) { return s == sample / 32768.0f; });
}

// The 16-bit sample the Microphone keeps of the source's `sample` captured in `format` (the
// type Wine mixes in), and its level; none for a type the source is not mixed in here.
std::optional<std::pair<std::int16_t, float>> as_kept(SampleFormat format, std::int16_t sample) {
    std::int16_t out = 0;
    float level = 0;
    if (format == SampleFormat::I16) {
        level = convert_samples(std::span<const std::int16_t>(&sample, 1), &out);
    } else if (format == SampleFormat::F32) {
        const float as_float = sample / 32768.0f;
        level = convert_samples(std::span<const float>(&as_float, 1), &out);
    } else {
        return std::nullopt;
    }
    return std::pair(out, level);
}

// Wave subformats: the format tag in the first field of the common base identifier.
GUID subformat(unsigned long tag) {
    return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
}

WAVEFORMATEXTENSIBLE plain(WORD tag, WORD bits, WORD channels = 2, DWORD rate = 48000) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = tag;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    return f;
}

WAVEFORMATEXTENSIBLE extensible(unsigned long sub, WORD bits, WORD valid, WORD channels = 2, DWORD rate = 48000,
                                WORD extension = 22) {
    WAVEFORMATEXTENSIBLE f = plain(WAVE_FORMAT_EXTENSIBLE, bits, channels, rate);
    f.Format.cbSize = extension;
    f.Samples.wValidBitsPerSample = valid;
    f.dwChannelMask = channels == 2 ? SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT : SPEAKER_FRONT_CENTER;
    f.SubFormat = subformat(sub);
    return f;
}

TEST(WaveFormat, MixFormatsOfDescriptors) {
    using Tag = MixFormat::Tag;
    using Sub = MixFormat::Sub;
    struct Case {
        const char* what;
        WAVEFORMATEXTENSIBLE format;
        MixFormat mix;
        std::optional<CaptureConfig> config;  // none: stream type not supported
    };
    const Case cases[] = {
        {"PCM 16", plain(WAVE_FORMAT_PCM, 16), {Tag::pcm, Sub::other, 16}, CaptureConfig{48000, 2, SampleFormat::I16}},
        {"PCM 8", plain(WAVE_FORMAT_PCM, 8, 1, 8000), {Tag::pcm, Sub::other, 8},
         CaptureConfig{8000, 1, SampleFormat::U8}},
        {"IEEE float 32", plain(WAVE_FORMAT_IEEE_FLOAT, 32, 6, 44100), {Tag::ieee_float, Sub::other, 32},
         CaptureConfig{44100, 6, SampleFormat::F32}},
        {"extensible IEEE float 32", extensible(WAVE_FORMAT_IEEE_FLOAT, 32, 32), {Tag::extensible, Sub::ieee_float, 32},
         CaptureConfig{48000, 2, SampleFormat::F32}},
        {"extensible PCM 24 in 32", extensible(WAVE_FORMAT_PCM, 32, 24, 1, 96000), {Tag::extensible, Sub::pcm, 32},
         CaptureConfig{96000, 1, SampleFormat::I32}},
        {"extensible PCM 16", extensible(WAVE_FORMAT_PCM, 16, 16), {Tag::extensible, Sub::pcm, 16},
         CaptureConfig{48000, 2, SampleFormat::I16}},
        {"extensible PCM 64", extensible(WAVE_FORMAT_PCM, 64, 64), {Tag::extensible, Sub::pcm, 64},
         CaptureConfig{48000, 2, SampleFormat::I64}},
        {"extensible PCM 24 packed", extensible(WAVE_FORMAT_PCM, 24, 24), {Tag::extensible, Sub::pcm, 24},
         std::nullopt},
        {"extensible A-law", extensible(WAVE_FORMAT_ALAW, 8, 8), {Tag::extensible, Sub::other, 8}, std::nullopt},
        {"extensible without its extension", extensible(WAVE_FORMAT_IEEE_FLOAT, 32, 32, 2, 48000, 0),
         {Tag::extensible, Sub::other, 32}, std::nullopt},
        {"PCM 32 without extension", plain(WAVE_FORMAT_PCM, 32), {Tag::pcm, Sub::other, 32}, std::nullopt},
        {"ADPCM", plain(WAVE_FORMAT_ADPCM, 4), {Tag::other, Sub::other, 4}, std::nullopt},
        {"no channels", plain(WAVE_FORMAT_PCM, 16, 0), {Tag::pcm, Sub::other, 16}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MixFormat mix = os::win::describe_wave_format(c.format.Format);
        EXPECT_EQ(mix.tag, c.mix.tag);
        EXPECT_EQ(mix.subformat, c.mix.subformat);
        EXPECT_EQ(mix.bits, c.mix.bits);
        auto config = os::win::wave_capture_config(c.format.Format);
        ASSERT_EQ(config.ok(), c.config.has_value());
        if (c.config) {
            EXPECT_EQ(config.value().sample_rate, c.config->sample_rate);
            EXPECT_EQ(config.value().channels, c.config->channels);
            EXPECT_EQ(config.value().format, c.config->format);
        } else {
            EXPECT_EQ(capture_error_text(config.error()), type_unsupported);
        }
    }
}

// Runs `body` on a new thread whose COM apartment is `apartment` (none: COM left alone).
void on_thread(std::optional<COINIT> apartment, const std::function<void()>& body) {
    std::thread([&] {
        const HRESULT hr = apartment ? CoInitializeEx(nullptr, *apartment) : S_FALSE;
        if (apartment) {
            ASSERT_EQ(hr, S_OK);
        }
        body();
        if (apartment) CoUninitialize();
    }).join();
}

TEST(WasapiCapture, ListsEndpointsOnce) {
    auto listed = system_capture_devices().endpoints();
    ASSERT_TRUE(listed.ok()) << capture_error_text(listed.error());
    std::vector<std::string> unique;
    for (auto& endpoint : listed.value()) {
        auto name = endpoint->name();
        if (name && std::find(unique.begin(), unique.end(), *name) == unique.end()) unique.push_back(*name);
    }
    EXPECT_EQ(list_capture_devices(system_capture_devices()), unique);
    if (auto source = test_source()) {
        EXPECT_THAT(unique, Contains(source->name));
    }
    auto fallback = system_capture_devices().default_endpoint();
    ASSERT_TRUE(fallback.ok()) << capture_error_text(fallback.error());
    if (listed.value().empty()) {
        EXPECT_EQ(fallback.value(), nullptr);
    }
}

// COM on the caller's thread: a single-threaded apartment stays as it was (the layer's own
// multithreaded request is refused, RPC_E_CHANGED_MODE, and not undone), and a thread
// without COM is left without it.
TEST(WasapiCapture, LeavesTheCallersApartmentAsItWas) {
    on_thread(COINIT_APARTMENTTHREADED, [] {
        EXPECT_TRUE(system_capture_devices().endpoints().ok());
        EXPECT_TRUE(system_capture_devices().default_endpoint().ok());
        const HRESULT again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        EXPECT_EQ(again, S_FALSE);  // still initialised: the layer did not uninitialise it
        if (SUCCEEDED(again)) CoUninitialize();
    });
    on_thread(std::nullopt, [] {
        EXPECT_TRUE(system_capture_devices().endpoints().ok());
        EXPECT_TRUE(system_capture_devices().default_endpoint().ok());
        const HRESULT fresh = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        EXPECT_EQ(fresh, S_OK);  // not RPC_E_CHANGED_MODE: the layer left no apartment behind
        if (SUCCEEDED(fresh)) CoUninitialize();
    });
}

TEST(WasapiCapture, UnknownNamesAreNotFound) {
    for (const std::string name : {"no such microphone", "Default", " default"}) {
        auto opened = open_capture(system_capture_devices(), name);
        ASSERT_TRUE(std::holds_alternative<std::string>(opened)) << name;
        EXPECT_EQ(std::get<std::string>(opened), "no microphone '" + name + "'");
    }
}

// Blocks a stream delivered, as its callbacks saw them.
struct Delivered {
    std::mutex mutex;
    std::condition_variable arrived;
    int blocks = 0;
    int wrong = 0;  // blocks of the wrong type, of partial frames, captured after their callback
                    // (or a second or more before it) or, from the test source, with other
                    // samples than it sends
    std::vector<std::string> errors;
};

// One stream on the default endpoint for each sample type: it builds and captures blocks of
// its type, or fails with the documented text; destroying it ends its callbacks.
void capture_from_default() {
    const std::optional<Source> source = test_source();
    auto fallback = system_capture_devices().default_endpoint();
    ASSERT_TRUE(fallback.ok()) << capture_error_text(fallback.error());
    if (!fallback.value()) {
        ASSERT_FALSE(source) << "no default endpoint";
        auto opened = open_capture(system_capture_devices(), "");
        ASSERT_TRUE(std::holds_alternative<std::string>(opened));
        EXPECT_EQ(std::get<std::string>(opened), "no microphone ''");
        return;
    }
    CaptureEndpoint& endpoint = *fallback.value();
    if (source) {
        EXPECT_EQ(endpoint.name(), source->name);
    }
    auto config = endpoint.default_config();
    if (!config.ok()) {
        ASSERT_FALSE(source) << capture_error_text(config.error());
        EXPECT_THAT(capture_error_text(config.error()), AnyOf(gone, type_unsupported, StartsWith(backend)));
        return;
    }
    const std::pair<SampleFormat, std::size_t> types[] = {
        {SampleFormat::I16, 0}, {SampleFormat::I32, 1}, {SampleFormat::U16, 2}, {SampleFormat::F32, 3}};
    for (auto [format, index] : types) {
        SCOPED_TRACE(sample_format_name(format));
        CaptureConfig wanted = config.value();
        wanted.format = format;
        auto seen = std::make_shared<Delivered>();
        auto on_data = [seen, wanted, index, source](const CaptureBlock& block) {
            std::size_t count = 0;
            bool as_sent = true;
            std::visit(
                [&](auto samples) {
                    count = samples.size();
                    if (source) as_sent = all_are(samples, source->sample);
                },
                block.samples);
            // Captured before the callback and not long before it: a block is a few periods.
            const auto ns = [](CaptureInstant t) { return t.seconds * 1000000000ll + t.nanoseconds; };
            const std::int64_t age = ns(block.callback) - ns(block.capture);
            const bool capture_first = age >= 0 && age < 1000000000ll && block.callback.nanoseconds < 1000000000u &&
                                       block.capture.nanoseconds < 1000000000u;
            std::lock_guard lock(seen->mutex);
            if (block.samples.index() != index || count == 0 || count % wanted.channels != 0 || !capture_first ||
                !as_sent)
                ++seen->wrong;
            ++seen->blocks;
            seen->arrived.notify_all();
        };
        auto on_error = [seen](const CaptureError& error) {
            std::lock_guard lock(seen->mutex);
            seen->errors.push_back(capture_error_text(error));
        };
        auto built = endpoint.build_stream(wanted, on_data, on_error);
        if (!built.ok()) {
            EXPECT_FALSE(source) << capture_error_text(built.error());
            EXPECT_THAT(capture_error_text(built.error()), AnyOf(gone, config_unsupported, StartsWith(backend)));
            continue;
        }
        if (auto failed = built.value()->start()) {
            EXPECT_FALSE(source);
            EXPECT_EQ(capture_error_text(*failed), gone);
            continue;
        }
        {
            std::unique_lock lock(seen->mutex);
            seen->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return seen->blocks >= 3; });
            EXPECT_GE(seen->blocks, 3);
        }
        built.value().reset();
        std::lock_guard lock(seen->mutex);
        const int at_close = seen->blocks;
        EXPECT_EQ(seen->wrong, 0);
        EXPECT_TRUE(seen->errors.empty()) << seen->errors.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(seen->blocks, at_close);
    }
    // A stream built and never started closes as cleanly.
    auto idle = endpoint.build_stream(config.value(), [](const CaptureBlock&) {}, {});
    if (idle.ok()) idle.value().reset();
}

TEST(WasapiCapture, DefaultEndpointCapturesOrFailsWithItsText) {
    on_thread(std::nullopt, capture_from_default);
    on_thread(COINIT_APARTMENTTHREADED, capture_from_default);
}

// The Microphone over the test source: the level of its one sample as the default
// configuration's type holds it, by the default endpoint and by the source's name.
TEST(WasapiCapture, MicrophoneLevelOfTheSource) {
    const std::optional<Source> source = test_source();
    if (!source) GTEST_SKIP() << "TARSEL_CAPTURE_SOURCE and TARSEL_CAPTURE_SAMPLE name no test source";
    auto fallback = system_capture_devices().default_endpoint();
    ASSERT_TRUE(fallback.ok() && fallback.value());
    auto config = fallback.value()->default_config();
    ASSERT_TRUE(config.ok());
    const auto kept = as_kept(config.value().format, source->sample);
    if (!kept) GTEST_SKIP() << "the source is mixed as " << sample_format_name(config.value().format);
    const float want = kept->second;
    for (const std::string& name : {std::string(), std::string("default"), source->name}) {
        SCOPED_TRACE(name);
        Microphone mic;
        ASSERT_TRUE(mic.open(name)) << mic.error();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (mic.level() == 0.0f && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(mic.level(), want);
        EXPECT_TRUE(mic.alive()) << mic.error();
        mic.close();
        EXPECT_EQ(mic.level(), 0.0f);
        EXPECT_FALSE(mic.alive());
    }
}

// A recording from the test source holds its one sample, in the source's configuration.
TEST(WasapiCapture, RecordingOfTheSource) {
    const std::optional<Source> source = test_source();
    if (!source) GTEST_SKIP() << "TARSEL_CAPTURE_SOURCE and TARSEL_CAPTURE_SAMPLE name no test source";
    test_support::TempDir dir("tarsel-wasapi-");
    const std::string path = dir.path("take.wav");
    Microphone mic;
    ASSERT_TRUE(mic.open(source->name)) << mic.error();
    ASSERT_TRUE(mic.record(path)) << mic.error();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (mic.level() == 0.0f && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ValueDict result = mic.stop_record();
    EXPECT_TRUE(result.find("ok")->as<bool>());
    const test_support::WavFile wav = test_support::read_wav(path);
    ASSERT_TRUE(wav.canonical(1, 16));
    auto config = system_capture_devices().default_endpoint().value()->default_config();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(wav.channels(), config.value().channels);
    EXPECT_EQ(wav.rate(), config.value().sample_rate);
    const std::vector<std::int16_t> samples = wav.samples<std::int16_t>();
    ASSERT_FALSE(samples.empty());
    EXPECT_DOUBLE_EQ(result.find("seconds")->as<double>(),
                     static_cast<double>(samples.size() / wav.channels()) / wav.rate());
    const auto kept = as_kept(config.value().format, source->sample);
    ASSERT_TRUE(kept);
    const std::int16_t want = kept->first;
    EXPECT_EQ(std::count(samples.begin(), samples.end(), want), static_cast<std::ptrdiff_t>(samples.size()));
}

TEST(WasapiCapture, InvalidConfigurationsAreRefusedBeforeTheDevice) {
    auto listed = system_capture_devices().endpoints();
    ASSERT_TRUE(listed.ok());
    if (listed.value().empty()) GTEST_SKIP() << "this system has no capture endpoint";
    CaptureEndpoint& endpoint = *listed.value().front();
    const CaptureConfig invalid[] = {
        {48000, 2, SampleFormat::U8}, {48000, 0, SampleFormat::I16}, {0, 2, SampleFormat::F32}};
    for (const CaptureConfig& config : invalid) {
        auto built = endpoint.build_stream(config, [](const CaptureBlock&) {}, {});
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(capture_error_text(built.error()),
                  "The requested device does not support this capability (invalid argument)");
    }
}

}  // namespace
