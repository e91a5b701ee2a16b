/*
 * Stands in for the capture layer with scripted endpoints and streams. Each Endpoint keeps only an
 * index and rereads its FakeEndpoint from the owner's endpoints_script on every call, so a test
 * can change the script after listing, but the index must stay in range. build_stream counts
 * successful builds and makes a Stream that registers itself as the owner's live stream.
 * push_block and fail call that stream's callbacks on the test's thread, as a capture thread
 * would.
 */
#include "mic/capture_fake.h"

#include <cmath>

namespace tarsel::test {

class FakeCapture::Stream final : public CaptureStream {
public:
    Stream(FakeCapture& owner, std::size_t index, CaptureConfig config, CaptureDataCallback on_data,
           CaptureErrorCallback on_error)
        : owner_(owner), index_(index), config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {
        // A newly built stream replaces live_ even while an older one exists; from then on the
        // older one receives no pushes.
        owner_.live_ = this;
    }
    ~Stream() override {
        // The check keeps an older stream's destruction from clearing a newer stream that has
        // replaced it.
        if (owner_.live_ == this) owner_.live_ = nullptr;
    }
    std::optional<CaptureError> start() override {
        // On a scripted failure started_ stays false, so push_block refuses blocks for this
        // stream.
        if (owner_.endpoints_script[index_].start_fails)
            return CaptureError{CaptureErrorKind::device_not_available, {}};
        started_ = true;
        return std::nullopt;
    }

    FakeCapture& owner_;
    std::size_t index_;
    CaptureConfig config_;
    CaptureDataCallback on_data_;
    CaptureErrorCallback on_error_;
    bool started_ = false;
};

class FakeCapture::Endpoint final : public CaptureEndpoint {
public:
    Endpoint(FakeCapture& owner, std::size_t index) : owner_(owner), index_(index) {}
    std::optional<std::string> name() override { return owner_.endpoints_script[index_].name; }
    CaptureResult<CaptureConfig> default_config() override { return owner_.endpoints_script[index_].config; }
    CaptureResult<std::unique_ptr<CaptureStream>> build_stream(const CaptureConfig& config, CaptureDataCallback on_data,
                                                               CaptureErrorCallback on_error) override {
        // The scripted error is returned before counting, so streams_built counts only streams
        // actually made.
        if (const auto& error = owner_.endpoints_script[index_].build_error) return *error;
        ++owner_.built_;
        return std::unique_ptr<CaptureStream>(
            std::make_unique<Stream>(owner_, index_, config, std::move(on_data), std::move(on_error)));
    }

private:
    FakeCapture& owner_;
    std::size_t index_;
};

std::optional<std::size_t> FakeCapture::live_endpoint() const {
    return live_ ? std::optional<std::size_t>(live_->index_) : std::nullopt;
}

CaptureConfig FakeCapture::live_config() const { return live_ ? live_->config_ : CaptureConfig{}; }

template <class S>
bool FakeCapture::push_block(S samples, double delay) {
    // Blocks reach only a stream that exists and whose start succeeded.
    if (!live_ || !live_->started_) return false;
    // Instants around an arbitrary base, far enough from 0 for any delay a test uses.
    const std::int64_t base = 1000 * 1000000000ll;
    // Example: delay 0.25 gives back = 250000000 ns, a callback instant of {1000, 0} and a capture
    // instant of {999, 750000000}; delay -3 gives {1003, 0}. Because base is 1000 s, ns stays
    // non-negative for delays under 1000 s, so the remainder is never negative.
    const std::int64_t back = static_cast<std::int64_t>(std::llround(delay * 1e9));
    auto instant = [](std::int64_t ns) {
        return CaptureInstant{ns / 1000000000ll, static_cast<std::uint32_t>(ns % 1000000000ll)};
    };
    live_->on_data_(CaptureBlock{samples, instant(base), instant(base - back)});
    return true;
}

// Explicit instantiations for the four sample types push may be called with; any other type would
// fail to link.
template bool FakeCapture::push_block(std::span<const std::int16_t>, double);
template bool FakeCapture::push_block(std::span<const std::int32_t>, double);
template bool FakeCapture::push_block(std::span<const std::uint16_t>, double);
template bool FakeCapture::push_block(std::span<const float>, double);

bool FakeCapture::fail(const CaptureError& error) {
    // Errors go to the live stream even before it has started; false only when no stream exists.
    if (!live_) return false;
    live_->on_error_(error);
    return true;
}

CaptureResult<std::vector<std::unique_ptr<CaptureEndpoint>>> FakeCapture::endpoints() {
    if (enumerate_error) return *enumerate_error;
    std::vector<std::unique_ptr<CaptureEndpoint>> list;
    // Every script entry gets an endpoint, including those whose name is unreadable.
    for (std::size_t i = 0; i < endpoints_script.size(); ++i) list.push_back(std::make_unique<Endpoint>(*this, i));
    return list;
}

CaptureResult<std::unique_ptr<CaptureEndpoint>> FakeCapture::default_endpoint() {
    if (default_error) return *default_error;
    // Without a default index, the result is a success holding a null endpoint rather than an
    // error.
    if (!default_index) return std::unique_ptr<CaptureEndpoint>();
    return std::unique_ptr<CaptureEndpoint>(std::make_unique<Endpoint>(*this, *default_index));
}

}  // namespace tarsel::test
