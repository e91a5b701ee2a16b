// The audio-capture layer: lists capture endpoints, finds the default one, reads the
// configuration an endpoint captures in by default, and builds, starts and destroys input
// streams that hand blocks of samples to a callback on the layer's capture thread.
// Microphone reaches devices only through this seam; tests install a scripted layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarsel {

// Sample formats an endpoint may capture in: signed and unsigned integers of 8 to 64 bits,
// 32- and 64-bit floats.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "U8", "F32", ...
const char* sample_format_name(SampleFormat format);

enum class CaptureErrorKind {
    device_not_available,
    stream_type_not_supported,    // default configuration: a format we cannot describe
    stream_config_not_supported,  // building a stream
    invalid_argument,
    stream_id_overflow,
    backend_specific,  // `description` holds the system's message
};

struct CaptureError {
    CaptureErrorKind kind = CaptureErrorKind::backend_specific;
    std::string description;
};

// The text scripts see for an error of the layer.
std::string capture_error_text(const CaptureError& error);

// A value of the layer or the error that kept it from being made.
template <class T>
struct CaptureResult {
    std::variant<T, CaptureError> outcome;
    CaptureResult(T value) : outcome(std::move(value)) {}
    CaptureResult(CaptureError error) : outcome(std::move(error)) {}
    bool ok() const { return outcome.index() == 0; }
    T& value() { return std::get<0>(outcome); }
    const CaptureError& error() const { return std::get<1>(outcome); }
};

struct CaptureConfig {
    std::uint32_t sample_rate = 0;  // frames per second
    std::uint16_t channels = 0;     // samples per frame
    SampleFormat format = SampleFormat::I16;
};

// The format in which a system mixes an endpoint, as its wave-format descriptor states it.
struct MixFormat {
    enum class Tag { pcm, ieee_float, extensible, other };
    enum class Sub { pcm, ieee_float, other };  // the subformat of an extensible format
    Tag tag = Tag::pcm;
    Sub subformat = Sub::other;
    std::uint16_t bits = 16;  // bits per sample
};

// The sample format of a mix format: 8-bit PCM U8, 16-bit PCM I16, 32-bit float F32 (plain
// or extensible), 32- and 64-bit PCM I32 and I64 (extensible only); anything else is
// stream_type_not_supported.
CaptureResult<SampleFormat> mix_sample_format(const MixFormat& mix);

// An instant on the monotonic clock of the layer.
struct CaptureInstant {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0..999999999
};

// One captured block: interleaved samples of the stream's type, the instant at which the
// callback runs and the instant at which the block's first frame was captured. The samples
// are valid only during the callback.
struct CaptureBlock {
    std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>,
                 std::span<const std::uint16_t>, std::span<const float>>
        samples;
    CaptureInstant callback;
    CaptureInstant capture;
};

// Both run on the stream's capture thread, never at once for one stream.
using CaptureDataCallback = std::function<void(const CaptureBlock& block)>;
// Receives device_not_available or backend_specific.
using CaptureErrorCallback = std::function<void(const CaptureError& error)>;

// A built stream. Destroying it stops capture and ends its thread; once the destructor
// has returned no callback of the stream runs again and both have been released.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Fails only with device_not_available.
    virtual std::optional<CaptureError> start() = 0;
};

class CaptureEndpoint {
public:
    virtual ~CaptureEndpoint() = default;
    // The endpoint's name; none when it cannot be read.
    virtual std::optional<std::string> name() = 0;
    // Fails with device_not_available, stream_type_not_supported or backend_specific.
    virtual CaptureResult<CaptureConfig> default_config() = 0;
    // `format` is one of I16, I32, U16, F32; blocks come in the matching span type. The
    // stream uses the layer's default buffer size.
    virtual CaptureResult<std::unique_ptr<CaptureStream>> build_stream(const CaptureConfig& config,
                                                                       CaptureDataCallback on_data,
                                                                       CaptureErrorCallback on_error) = 0;
};

class CaptureDevices {
public:
    virtual ~CaptureDevices() = default;
    // Active capture endpoints in the system's order.
    virtual CaptureResult<std::vector<std::unique_ptr<CaptureEndpoint>>> endpoints() = 0;
    // The default capture endpoint; null when there is none.
    virtual CaptureResult<std::unique_ptr<CaptureEndpoint>> default_endpoint() = 0;
};

// The layer Microphone uses: the system's own unless a test installed another.
CaptureDevices& capture_devices();
// Installs `devices` in place of the system layer (null restores it). For tests; not safe
// while streams of the old layer exist.
void use_capture_devices(CaptureDevices* devices);
// The platform realisation.
CaptureDevices& system_capture_devices();

}  // namespace tarsel
