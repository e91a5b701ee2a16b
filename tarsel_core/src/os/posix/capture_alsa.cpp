// The audio-capture seam on ALSA. Endpoints are the PCM names that ALSA's device hints
// list for capture; "default" is the default endpoint. An endpoint's default configuration
// is the first of 32-bit float, 16-bit, 32-bit and 8-bit samples it accepts, two channels
// when it takes them (else its fewest) and the rate nearest 48000 Hz. Each started stream
// has one capture thread that polls the PCM beside a wake-up pipe and reads one period
// (about 10 ms) per block.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "os/capture.h"

namespace tarsel {
namespace {

// The rate that default_config asks for with snd_pcm_hw_params_set_rate_near. The device may
// answer with a different rate, and that answer is what gets reported.
constexpr unsigned preferred_rate = 48000;
// The period requested in build_stream. 480 frames at 48000 Hz is 10 ms. ALSA may grant a nearby
// size, and the granted size then sizes the stream's read buffer.
constexpr snd_pcm_uframes_t preferred_period = 480;

// Wraps a negative ALSA or errno code as a backend-specific error that carries ALSA's text for
// that code.
CaptureError backend_error(int err) { return CaptureError{CaptureErrorKind::backend_specific, snd_strerror(err)}; }

// Opening or preparing fails with these three codes when the device is absent or gone; they become
// device_not_available with no text. Every other code keeps ALSA's message.
CaptureError open_error(int err) {
    if (err == -ENODEV || err == -ENOENT || err == -ENXIO) return CaptureError{CaptureErrorKind::device_not_available, {}};
    return backend_error(err);
}

// Deleter for Pcm, so each early return in default_config and build_stream closes the handle from
// open_pcm, unless the handle has been moved into an AlsaStream.
struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Owns one hardware-parameter block for a scope. A null params is how a failed allocation shows,
// and every caller checks it. Copying is deleted so the block is freed exactly once.
struct HwParams {
    snd_pcm_hw_params_t* params = nullptr;
    HwParams() { snd_pcm_hw_params_malloc(&params); }
    ~HwParams() { snd_pcm_hw_params_free(params); }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
};

// Opened nonblocking, so snd_pcm_readi in the capture thread returns -EAGAIN instead of waiting
// once the available periods are drained.
CaptureResult<Pcm> open_pcm(const std::string& name) {
    snd_pcm_t* pcm = nullptr;
    const int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) return open_error(err);
    return Pcm(pcm);
}

// Maps the four formats a stream can be built with. Any other SampleFormat gives UNKNOWN, which
// build_stream rejects as invalid_argument.
snd_pcm_format_t alsa_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
        case SampleFormat::I32: return SND_PCM_FORMAT_S32_LE;
        case SampleFormat::U16: return SND_PCM_FORMAT_U16_LE;
        case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
        default: return SND_PCM_FORMAT_UNKNOWN;
    }
}

// Block times come from the monotonic clock, which changes to the wall clock do not move.
CaptureInstant monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return CaptureInstant{ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec)};
}

// `instant` moved back by `frames` at `rate`; never before 0.
CaptureInstant earlier(CaptureInstant instant, std::uint64_t frames, std::uint32_t rate) {
    // Works in whole nanoseconds. Example: 5 s with 960 frames at 48000 Hz gives back = 960 * 1e9
    // / 48000 = 20,000,000 ns, so the result is 4.980 s. A rate of 0 is treated as 1 instead of
    // dividing by zero.
    const std::int64_t total = instant.seconds * 1000000000ll + instant.nanoseconds;
    std::int64_t back = static_cast<std::int64_t>(frames * 1000000000ull / (rate ? rate : 1));
    const std::int64_t t = total > back ? total - back : 0;
    return CaptureInstant{t / 1000000000ll, static_cast<std::uint32_t>(t % 1000000000ll)};
}

// Owns the open PCM and one capture thread. The thread only reads into buffer_ and calls the
// callbacks, and the destructor ends it through stopping_ and the wake-up pipe.
class AlsaStream final : public CaptureStream {
public:
    // buffer_ holds exactly one period of interleaved samples: period * channels * bytes per
    // sample. For example, 480 frames * 2 channels * 4 bytes of F32 is 3840 bytes, which matches
    // the period_ frames asked of each readi.
    AlsaStream(Pcm pcm, CaptureConfig config, snd_pcm_uframes_t period, CaptureDataCallback on_data,
               CaptureErrorCallback on_error)
        : pcm_(std::move(pcm)), config_(config), period_(period), on_data_(std::move(on_data)),
          on_error_(std::move(on_error)),
          buffer_(static_cast<std::size_t>(period) * config.channels *
                  static_cast<std::size_t>(snd_pcm_format_physical_width(alsa_format(config.format)) / 8)) {}

    // The order matters. The flag is set first so a thread busy in read_available sees it, and the
    // byte wakes a thread blocked in poll. The join comes before the pipe closes and the PCM
    // drops, so the thread never touches either afterwards.
    ~AlsaStream() override {
        if (thread_.joinable()) {
            stopping_.store(true);
            const char byte = 1;
            while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        for (int fd : wake_) {
            if (fd >= 0) close(fd);
        }
        // Stops capture and discards frames still queued; the Pcm member then closes the handle.
        snd_pcm_drop(pcm_.get());
    }

    // A call while the thread already runs does nothing. Each failure here is reported as
    // device_not_available. The pipe exists before the thread starts, so run() always has both of
    // its ends.
    std::optional<CaptureError> start() override {
        const CaptureError gone{CaptureErrorKind::device_not_available, {}};
        if (thread_.joinable()) return std::nullopt;
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return gone;
        const int err = snd_pcm_start(pcm_.get());
        if (err < 0) return gone;
        try {
            // Creating a std::thread throws when the system cannot start one; the catch turns that
            // into an error result.
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            return gone;
        }
        return std::nullopt;
    }

private:
    // The error callback is optional; without one, a failure ends the thread silently.
    void fail(const CaptureError& error) {
        if (on_error_) on_error_(error);
    }

    // Capture thread. Ends on the wake-up byte or on the stream's first unrecoverable error.
    void run() {
        // A PCM that offers no poll descriptors cannot be waited on, so it is reported as EINVAL.
        const int count = snd_pcm_poll_descriptors_count(pcm_.get());
        if (count <= 0) {
            fail(backend_error(count < 0 ? count : -EINVAL));
            return;
        }
        // ALSA's descriptors come first and the pipe's read end last, so fds.back() is always the
        // wake-up.
        std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
        snd_pcm_poll_descriptors(pcm_.get(), fds.data(), static_cast<unsigned>(count));
        fds[static_cast<std::size_t>(count)] = pollfd{wake_[0], POLLIN, 0};
        for (;;) {
            for (auto& fd : fds) fd.revents = 0;
            // A timeout of -1 waits with no limit; only device events, the wake-up byte or a
            // signal return.
            const int ready = poll(fds.data(), fds.size(), -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                fail(backend_error(-errno));
                return;
            }
            // The wake-up is checked before the device, so a stop request wins even while frames
            // are waiting.
            if (fds.back().revents != 0) return;
            unsigned short revents = 0;
            // Only the first count entries are passed, so ALSA turns its own raw events into PCM
            // events and the pipe's events are left out.
            snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data(), static_cast<unsigned>(count), &revents);
            if (revents & (POLLERR | POLLNVAL | POLLHUP)) {
                // An XRUN state maps to -EPIPE so recover restarts the stream. Any other error
                // condition is treated as the device being gone.
                if (!recover(snd_pcm_state(pcm_.get()) == SND_PCM_STATE_XRUN ? -EPIPE : -ENODEV)) return;
                continue;
            }
            // Wake-ups without readable data go back to polling.
            if (!(revents & POLLIN)) continue;
            if (!read_available()) return;
        }
    }

    // Reads whole periods while there are any. False when the stream has failed or is being
    // destroyed (a PCM that always has frames would otherwise never return to the poll).
    bool read_available() {
        for (;;) {
            // Checked before every period, so a stop is noticed within one block even when readi
            // never runs dry.
            if (stopping_.load(std::memory_order_relaxed)) return false;
            const snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), buffer_.data(), period_);
            // Nothing can be read without waiting, so control returns to poll.
            if (got == -EAGAIN || got == 0) return true;
            if (got < 0) {
                if (!recover(static_cast<int>(got))) return false;
                continue;
            }
            const auto frames = static_cast<std::uint64_t>(got);
            snd_pcm_sframes_t delay = 0;
            // A failed or negative delay counts as 0, so the computed instant is never moved back
            // by more than the frames actually read.
            if (snd_pcm_delay(pcm_.get(), &delay) < 0 || delay < 0) delay = 0;
            const CaptureInstant now = monotonic_now();
            // The second instant is now moved back by the frames just read plus those still
            // queued. For example, 480 read and 480 queued at 48000 Hz put it 20 ms before now.
            CaptureBlock block{{}, now, earlier(now, frames + static_cast<std::uint64_t>(delay), config_.sample_rate)};
            // Counted in samples, not frames: 480 frames of 2 channels give a span of 960 values.
            const std::size_t n = static_cast<std::size_t>(frames) * config_.channels;
            const void* data = buffer_.data();
            switch (config_.format) {
                case SampleFormat::I16: block.samples = std::span(static_cast<const std::int16_t*>(data), n); break;
                case SampleFormat::I32: block.samples = std::span(static_cast<const std::int32_t*>(data), n); break;
                case SampleFormat::U16: block.samples = std::span(static_cast<const std::uint16_t*>(data), n); break;
                // The default case covers F32. build_stream admits only the four formats of
                // alsa_format, so no other value arrives here.
                default: block.samples = std::span(static_cast<const float*>(data), n); break;
            }
            // The span views buffer_, which the next readi overwrites, so its contents last only
            // for this call.
            on_data_(block);
        }
    }

    // Overruns and suspends restart the stream; any other error is reported and ends it.
    bool recover(int err) {
        // EPIPE is an overrun and ESTRPIPE a suspend; prepare plus start resumes capture. A
        // suspend that cannot be restarted falls through and is reported as device_not_available.
        if (err == -EPIPE || err == -ESTRPIPE) {
            if (snd_pcm_prepare(pcm_.get()) >= 0 && snd_pcm_start(pcm_.get()) >= 0) return true;
        }
        if (err == -ENODEV || err == -EBADFD || err == -ESTRPIPE)
            fail(CaptureError{CaptureErrorKind::device_not_available, {}});
        else
            fail(backend_error(err));
        // False ends the capture thread for good; nothing in this class restarts it.
        return false;
    }

    Pcm pcm_;
    CaptureConfig config_;
    snd_pcm_uframes_t period_;
    CaptureDataCallback on_data_;
    CaptureErrorCallback on_error_;
    std::vector<std::byte> buffer_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// An endpoint holds only an optional PCM name. Each default_config or build_stream call opens the
// device anew, and an unnamed endpoint reports device_not_available.
class AlsaEndpoint final : public CaptureEndpoint {
public:
    explicit AlsaEndpoint(std::optional<std::string> name) : name_(std::move(name)) {}

    std::optional<std::string> name() override { return name_; }

    // Narrows a scratch parameter space that is never installed, so probing does not configure the
    // device; the PCM closes on return.
    CaptureResult<CaptureConfig> default_config() override {
        if (!name_) return CaptureError{CaptureErrorKind::device_not_available, {}};
        auto opened = open_pcm(*name_);
        if (!opened.ok()) return opened.error();
        snd_pcm_t* pcm = opened.value().get();
        HwParams hw;
        if (!hw.params) return backend_error(-ENOMEM);
        // Starts from the full range of configurations the device supports.
        int err = snd_pcm_hw_params_any(pcm, hw.params);
        if (err < 0) return backend_error(err);
        snd_pcm_hw_params_set_access(pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED);

        struct Choice {
            snd_pcm_format_t alsa;
            MixFormat mix;
        };
        using Tag = MixFormat::Tag;
        using Sub = MixFormat::Sub;
        // Tried in this order, and the first one the device accepts wins.
        const Choice choices[] = {
            {SND_PCM_FORMAT_FLOAT_LE, {Tag::extensible, Sub::ieee_float, 32}},
            {SND_PCM_FORMAT_S16_LE, {Tag::pcm, Sub::other, 16}},
            {SND_PCM_FORMAT_S32_LE, {Tag::extensible, Sub::pcm, 32}},
            {SND_PCM_FORMAT_U8, {Tag::pcm, Sub::other, 8}},
        };
        // A device that takes none of these (24-bit only, say) is described as 24-bit PCM.
        MixFormat mix{Tag::extensible, Sub::pcm, 24};
        snd_pcm_format_t chosen = SND_PCM_FORMAT_UNKNOWN;
        for (const Choice& c : choices) {
            if (snd_pcm_hw_params_test_format(pcm, hw.params, c.alsa) == 0) {
                mix = c.mix;
                chosen = c.alsa;
                break;
            }
        }
        auto format = mix_sample_format(mix);
        if (!format.ok()) return format.error();
        // Restricting the space to the chosen format makes the channel and rate checks below apply
        // to that format.
        snd_pcm_hw_params_set_format(pcm, hw.params, chosen);

        // Two channels when accepted, else the device's minimum: a mono-only device gives 1, and
        // one whose range starts at 4 gives 4.
        unsigned channels = 2;
        if (snd_pcm_hw_params_test_channels(pcm, hw.params, 2) != 0) {
            err = snd_pcm_hw_params_get_channels_min(hw.params, &channels);
            if (err < 0) return backend_error(err);
        }
        // Zero channels, or more than the 16-bit channel field of CaptureConfig can hold, cannot
        // be described.
        if (channels == 0 || channels > 65535) return CaptureError{CaptureErrorKind::stream_type_not_supported, {}};
        snd_pcm_hw_params_set_channels(pcm, hw.params, channels);
        unsigned rate = preferred_rate;
        int dir = 0;
        // The rate is passed in and out. A device that takes only 44100 Hz turns 48000 into 44100,
        // and that value is reported.
        err = snd_pcm_hw_params_set_rate_near(pcm, hw.params, &rate, &dir);
        if (err < 0) return backend_error(err);
        return CaptureConfig{rate, static_cast<std::uint16_t>(channels), format.value()};
    }

    CaptureResult<std::unique_ptr<CaptureStream>> build_stream(const CaptureConfig& config,
                                                               CaptureDataCallback on_data,
                                                               CaptureErrorCallback on_error) override {
        const CaptureError unsupported{CaptureErrorKind::stream_config_not_supported, {}};
        const snd_pcm_format_t format = alsa_format(config.format);
        // The arguments are checked before the device is opened. on_data is required because
        // read_available calls it with no check.
        if (format == SND_PCM_FORMAT_UNKNOWN || config.channels == 0 || config.sample_rate == 0 || !on_data)
            return CaptureError{CaptureErrorKind::invalid_argument, {}};
        if (!name_) return CaptureError{CaptureErrorKind::device_not_available, {}};
        auto opened = open_pcm(*name_);
        if (!opened.ok()) return opened.error();
        snd_pcm_t* pcm = opened.value().get();
        HwParams hw;
        if (!hw.params) return backend_error(-ENOMEM);
        int err = snd_pcm_hw_params_any(pcm, hw.params);
        if (err < 0) return backend_error(err);
        // Access, format, channels and rate are set exactly; any refusal is
        // stream_config_not_supported. Only the period and buffer sizes are negotiated.
        if (snd_pcm_hw_params_set_access(pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
            snd_pcm_hw_params_set_format(pcm, hw.params, format) < 0 ||
            snd_pcm_hw_params_set_channels(pcm, hw.params, config.channels) < 0 ||
            snd_pcm_hw_params_set_rate(pcm, hw.params, config.sample_rate, 0) < 0)
            return unsupported;
        snd_pcm_uframes_t period = preferred_period;
        int dir = 0;
        // The requested period may be adjusted. The size actually granted is read back after the
        // parameters are installed.
        snd_pcm_hw_params_set_period_size_near(pcm, hw.params, &period, &dir);
        // Asks for about eight periods of buffering, e.g. 3840 frames or 80 ms for a 480-frame
        // period at 48000 Hz, as slack before an overrun.
        snd_pcm_uframes_t buffer = period * 8;
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw.params, &buffer);
        err = snd_pcm_hw_params(pcm, hw.params);
        // -EINVAL from installing means the combination cannot be met, which is reported as
        // unsupported rather than as a backend error.
        if (err < 0) return err == -EINVAL ? unsupported : backend_error(err);
        // The granted period sizes buffer_ and every readi.
        snd_pcm_hw_params_get_period_size(hw.params, &period, &dir);
        // Guards against a zero period, which would leave buffer_ empty and make each readi ask
        // for nothing.
        if (period == 0) period = preferred_period;
        // Prepared here, so start() needs only snd_pcm_start.
        err = snd_pcm_prepare(pcm);
        if (err < 0) return open_error(err);
        try {
            // The Pcm moves into the stream, which closes it from then on. A failed allocation is
            // reported as ENOMEM.
            return std::unique_ptr<CaptureStream>(std::make_unique<AlsaStream>(
                std::move(opened.value()), config, period, std::move(on_data), std::move(on_error)));
        } catch (const std::bad_alloc&) {
            return backend_error(-ENOMEM);
        }
    }

private:
    std::optional<std::string> name_;
};

class AlsaDevices final : public CaptureDevices {
public:
    CaptureResult<std::vector<std::unique_ptr<CaptureEndpoint>>> endpoints() override {
        void** hints = nullptr;
        // Card -1 asks for the hints of every card.
        const int err = snd_device_name_hint(-1, "pcm", &hints);
        if (err < 0) return backend_error(err);
        std::vector<std::unique_ptr<CaptureEndpoint>> found;
        for (void** hint = hints; *hint; ++hint) {
            char* io = snd_device_name_get_hint(*hint, "IOID");
            // A hint without IOID serves both directions, so it counts as capture; output-only
            // hints are skipped.
            const bool capture = io == nullptr || std::string_view(io) == "Input";
            std::free(io);
            if (!capture) continue;
            char* name = snd_device_name_get_hint(*hint, "NAME");
            // A hint without NAME still gives an endpoint, an unnamed one whose calls report
            // device_not_available.
            found.push_back(std::make_unique<AlsaEndpoint>(name ? std::optional<std::string>(name) : std::nullopt));
            std::free(name);
        }
        // Each name was copied into a std::string, so freeing the hint array here leaves the
        // endpoints intact.
        snd_device_name_free_hint(hints);
        return found;
    }

    // "default" when it can be opened for capture; none otherwise.
    CaptureResult<std::unique_ptr<CaptureEndpoint>> default_endpoint() override {
        // A probe open; the handle closes when opened leaves scope. Any failure gives an empty
        // pointer, not an error.
        auto opened = open_pcm("default");
        if (!opened.ok()) return std::unique_ptr<CaptureEndpoint>();
        return std::unique_ptr<CaptureEndpoint>(std::make_unique<AlsaEndpoint>(std::string("default")));
    }
};

}  // namespace

// A function-local static: one instance for the process, built on the first call, with
// initialisation the language makes thread-safe.
CaptureDevices& system_capture_devices() {
    static AlsaDevices devices;
    return devices;
}

}  // namespace tarsel
