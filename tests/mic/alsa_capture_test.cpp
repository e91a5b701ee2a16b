// Microphone on the real ALSA library, with an ALSA configuration of the test's own: a
// capture PCM of type file over the null PCM whose samples come from a FIFO that a feeder
// thread keeps full of a known pattern (a ramp on the left channel, a tone on the right).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "mic/microphone.h"
#include "temp_folder.h"
#include "wav_reader.h"

using namespace tarsel;
using test_support::read_wav;
using test_support::TempDir;
using test_support::WavFile;
using ::testing::Contains;

namespace {

constexpr int ramp_length = 256;

float ramp(std::uint64_t frame) { return static_cast<float>(static_cast<int>(frame % ramp_length) - 128) / 256.0f; }

// Writes stereo float frames into the FIFO without blocking, as fast as it drains.
class Feeder {
public:
    explicit Feeder(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::vector<float> chunk(2 * 480);
        std::uint64_t frame = 0;
        while (!stop_) {
            for (std::size_t i = 0; i < chunk.size(); i += 2, ++frame) {
                chunk[i] = ramp(frame);
                chunk[i + 1] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(frame) / 48000));
            }
            const auto* bytes = reinterpret_cast<const char*>(chunk.data());
            std::size_t size = chunk.size() * sizeof(float), done = 0;
            while (done < size && !stop_) {
                const ssize_t n = write(fd_, bytes + done, size - done);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The configuration, the FIFO and its feeder, for the whole program: ALSA reads its
// configuration once, and the FIFO must have a writer whenever the PCM is opened.
class AlsaConfig : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string fifo = dir.path("samples.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string conf = dir.path("asound.conf");
        std::ofstream(conf) << "</usr/share/alsa/alsa.conf>\n"
                               "pcm.tarsel_tone {\n"
                               "  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  format \"raw\"\n"
                               "  infile \"" << fifo << "\"\n"
                               "  hint { show on description \"tarsel test tone\" }\n"
                               "}\n"
                               "pcm.!default \"tarsel_tone\"\n";
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        feeder = std::make_unique<Feeder>(fd);
    }
    void TearDown() override {
        feeder.reset();
        if (fd >= 0) ::close(fd);
    }
    TempDir dir{"tarsel-alsa-"};
    int fd = -1;
    std::unique_ptr<Feeder> feeder;
};

AlsaConfig* const config = static_cast<AlsaConfig*>(::testing::AddGlobalTestEnvironment(new AlsaConfig));

bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(AlsaCapture, ListsAndOpensByName) {
    EXPECT_THAT(Microphone::list(), Contains("tarsel_tone"));
    Microphone mic;
    EXPECT_FALSE(mic.open("tarsel_tone "));
    EXPECT_EQ(mic.error(), "no microphone 'tarsel_tone '");
    ASSERT_TRUE(mic.open("tarsel_tone")) << mic.error();
    EXPECT_TRUE(mic.alive());
    EXPECT_TRUE(wait_until([&] { return mic.level() > 0.0f; }));
    mic.close();
    EXPECT_EQ(mic.level(), 0.0f);
}

// The default endpoint, its level and its first recorded blocks: every frame in order,
// at the configuration ALSA chose (32-bit float, two channels, 48000 Hz).
TEST(AlsaCapture, DefaultEndpointLevelAndFirstBlocks) {
    const double before = clock_now();
    Microphone mic;
    ASSERT_TRUE(mic.open("")) << mic.error();
    const std::string path = config->dir.path("first.wav");
    ASSERT_TRUE(mic.record(path));
    EXPECT_TRUE(wait_until([&] { return mic.level() > 0.4f; }));
    EXPECT_LE(mic.level(), 16383.0f / 32768.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ValueDict result = mic.stop_record();
    mic.close();
    EXPECT_TRUE(result.find("ok")->as<bool>());
    // The first block was captured after open, at most one ALSA buffer (80 ms) before its callback.
    EXPECT_GE(result.find("t0")->as<double>(), before - 0.1);
    EXPECT_LE(result.find("t0")->as<double>(), clock_now());

    const WavFile wav = read_wav(path);
    ASSERT_TRUE(wav.canonical(1, 16));
    EXPECT_EQ(wav.channels(), 2);
    EXPECT_EQ(wav.rate(), 48000u);
    EXPECT_EQ(wav.data_size() + 44, wav.bytes.size());
    const auto samples = wav.samples<std::int16_t>();
    ASSERT_GE(samples.size(), 2u * ramp_length);
    EXPECT_DOUBLE_EQ(result.find("seconds")->as<double>(), samples.size() / 2 / 48000.0);
    int start = -1;
    for (int k = 0; k < ramp_length && start < 0; ++k) {
        if (static_cast<std::int16_t>(ramp(k) * 32767.0f) == samples[0]) start = k;
    }
    ASSERT_GE(start, 0);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        ASSERT_EQ(samples[i], static_cast<std::int16_t>(ramp(start + i / 2) * 32767.0f)) << "frame " << i / 2;
        ASSERT_LE(std::abs(samples[i + 1]), 8191);
    }
}

}  // namespace
