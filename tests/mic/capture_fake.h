// A scripted audio-capture layer: endpoints with chosen names (or unreadable ones),
// configurations and failures, and the stream last built, into which the test pushes
// blocks and errors on its own thread as a capture thread would.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/capture.h"

namespace tarsel::test {

struct FakeEndpoint {
    FakeEndpoint(std::optional<std::string> name_,
                 CaptureResult<CaptureConfig> config_ = CaptureConfig{48000, 2, SampleFormat::F32},
                 std::optional<CaptureError> build_error_ = std::nullopt, bool start_fails_ = false)
        : name(std::move(name_)), config(std::move(config_)), build_error(std::move(build_error_)),
          start_fails(start_fails_) {}
    std::optional<std::string> name;
    CaptureResult<CaptureConfig> config;
    std::optional<CaptureError> build_error;
    bool start_fails = false;
};

class FakeCapture final : public CaptureDevices {
public:
    FakeCapture() { use_capture_devices(this); }
    ~FakeCapture() override { use_capture_devices(nullptr); }

    std::vector<FakeEndpoint> endpoints_script;
    std::optional<CaptureError> enumerate_error;
    std::optional<std::size_t> default_index;  // into endpoints_script; none: no default
    std::optional<CaptureError> default_error;

    // The live stream's endpoint index and configuration; none when no stream is built.
    std::optional<std::size_t> live_endpoint() const;
    CaptureConfig live_config() const;
    int streams_built() const { return built_; }

    // Hands a block to the live stream's data callback, if it runs. The capture instant is
    // `delay` seconds before the callback's (negative: after it). False without a live
    // started stream.
    template <class T>
    bool push(const std::vector<T>& samples, double delay = 0.0) {
        return push_block(std::span<const T>(samples), delay);
    }
    bool fail(const CaptureError& error);

    CaptureResult<std::vector<std::unique_ptr<CaptureEndpoint>>> endpoints() override;
    CaptureResult<std::unique_ptr<CaptureEndpoint>> default_endpoint() override;

private:
    class Endpoint;
    class Stream;
    friend class Endpoint;
    friend class Stream;
    template <class S>
    bool push_block(S samples, double delay);

    Stream* live_ = nullptr;
    int built_ = 0;
};

}  // namespace tarsel::test
