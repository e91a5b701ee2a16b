// Microphone end to end against a real sound server: a private PulseAudio daemon, started
// here as a child on its own socket with a null sink and a pipe source, reached through
// ALSA's pulse plug-in. A tone written into the pipe source's FIFO in real time must come
// out of Microphone.record / stop_record at the right rate, pitch and length.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

constexpr int source_rate = 48000;
constexpr double tone_hz = 1000.0;
constexpr double tone_seconds = 1.0;
constexpr double tone_amplitude = 0.5;

// The daemon as a child of the test, stopped by its process id when the guard goes, also
// when the test fails (and killed by the kernel should the test process die first).
class PulseDaemon {
public:
    explicit PulseDaemon(const TempDir& dir)
        : socket_(dir.path("native")), fifo_(dir.path("source.fifo")), log_(dir.path("daemon.log")) {
        const std::string script = dir.path("daemon.pa");
        std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
                              << "load-module module-null-sink sink_name=tarsel_null\n"
                              << "load-module module-pipe-source source_name=tarsel_pipe file=" << fifo_
                              << " format=s16le rate=" << source_rate << " channels=1\n";
        std::filesystem::create_directories(dir.path("home"));
        std::filesystem::create_directories(dir.path("run"));
        const std::string home = "HOME=" + dir.path("home"), runtime = "PULSE_RUNTIME_PATH=" + dir.path("run"),
                          xdg = "XDG_RUNTIME_DIR=" + dir.path("run");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            putenv(const_cast<char*>(home.c_str()));
            putenv(const_cast<char*>(runtime.c_str()));
            putenv(const_cast<char*>(xdg.c_str()));
            unsetenv("PULSE_SERVER");
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            // As root the daemon warns that it is not meant for root and runs all the same.
            execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                   "--use-pid-file=no", "--log-target=stderr", "-F", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PulseDaemon() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Waits until the socket and the pipe source's FIFO exist (the whole script has run).
    bool ready() const {
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            if (std::filesystem::exists(socket_) && std::filesystem::exists(fifo_)) return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const std::string& socket() const { return socket_; }
    const std::string& fifo() const { return fifo_; }

private:
    std::string socket_, fifo_, log_;
    pid_t pid_ = -1;
};

// Writes mono 16-bit frames into the FIFO at the source's rate, in 10 ms pieces.
void play(int fd, const std::vector<std::int16_t>& frames) {
    const std::size_t piece = source_rate / 100;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < frames.size(); at += piece) {
        const std::size_t n = std::min(piece, frames.size() - at);
        const auto* bytes = reinterpret_cast<const char*>(frames.data() + at);
        std::size_t done = 0;
        while (done < n * 2) {
            const ssize_t w = write(fd, bytes + done, n * 2 - done);
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

std::vector<std::int16_t> silence(double seconds) {
    return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * source_rate), 0);
}

TEST(PulseCapture, RecordsAToneThroughTheSoundServer) {
    TempDir dir("tarsel-pulse-");
    PulseDaemon daemon(dir);
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    const std::string conf = dir.path("asound.conf");
    std::ofstream(conf) << "</usr/share/alsa/alsa.conf>\n"
                           "pcm.tarsel_pulse {\n  type pulse\n  server \"unix:" << daemon.socket() << "\"\n"
                           "  device \"tarsel_pipe\"\n  hint { show on description \"tarsel test server\" }\n}\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);

    const int fifo = ::open(daemon.fifo().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    EXPECT_THAT(Microphone::list(), Contains("tarsel_pulse"));
    Microphone mic;
    ASSERT_TRUE(mic.open("tarsel_pulse")) << mic.error() << "\n" << daemon.log();
    EXPECT_TRUE(mic.alive());
    const std::string path = dir.path("tone.wav");
    ASSERT_TRUE(mic.record(path)) << mic.error();
    const double before = clock_now();

    std::vector<std::int16_t> tone(static_cast<std::size_t>(tone_seconds * source_rate));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(std::lround(tone_amplitude * 32767 * std::sin(2 * M_PI * tone_hz * i / source_rate)));
    play(fifo, silence(0.2));
    const std::size_t half = tone.size() / 2;
    play(fifo, std::vector<std::int16_t>(tone.begin(), tone.begin() + half));
    // Half-way through the tone the latest block is all tone, whatever the server's latency.
    EXPECT_GT(mic.level(), tone_amplitude * 0.9);
    EXPECT_LT(mic.level(), tone_amplitude * 1.1);
    play(fifo, std::vector<std::int16_t>(tone.begin() + half, tone.end()));
    play(fifo, silence(0.3));
    ValueDict result = mic.stop_record();
    mic.close();
    ::close(fifo);

    ASSERT_FALSE(result.empty());
    EXPECT_TRUE(result.find("ok")->as<bool>());
    const double t0 = result.find("t0")->as<double>();
    EXPECT_GE(t0, before - 0.5);
    EXPECT_LE(t0, before + 0.5);
    const double seconds = result.find("seconds")->as<double>();
    EXPECT_GT(seconds, 1.2);
    EXPECT_LT(seconds, 2.5);

    const WavFile wav = read_wav(path);
    ASSERT_TRUE(wav.canonical(1, 16));
    const std::uint32_t rate = wav.rate();
    const std::uint16_t channels = wav.channels();
    EXPECT_EQ(rate, 48000u);
    ASSERT_GE(channels, 1);
    EXPECT_EQ(wav.u32(28), rate * channels * 2);
    EXPECT_EQ(wav.data_size() + 44u, wav.bytes.size());
    const std::vector<std::int16_t> samples = wav.samples<std::int16_t>();
    EXPECT_DOUBLE_EQ(seconds, static_cast<double>(samples.size()) / channels / rate);

    // The first channel: where the tone sounds, how long, how loud and at what pitch.
    std::vector<double> left;
    for (std::size_t i = 0; i < samples.size(); i += channels) left.push_back(samples[i] / 32768.0);
    const double threshold = tone_amplitude / 4;
    std::size_t first = left.size(), last = 0;
    double peak = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::abs(left[i]) > threshold) {
            first = std::min(first, i);
            last = i;
        }
        peak = std::max(peak, std::abs(left[i]));
    }
    ASSERT_LT(first, last) << "no tone in " << left.size() << " frames";
    const double length = static_cast<double>(last - first) / rate;
    EXPECT_NEAR(length, tone_seconds, 0.01);
    EXPECT_NEAR(peak, tone_amplitude, 0.05);
    EXPECT_GT(static_cast<double>(first) / rate, 0.1);  // the lead-in silence came first
    int crossings = 0;
    for (std::size_t i = first + 1; i <= last; ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
    EXPECT_NEAR(crossings / 2.0 / length, tone_hz, 5.0);
    if (channels == 2) {
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) ASSERT_EQ(samples[i], samples[i + 1]) << i;
    }
}

}  // namespace
