/*
 * Holds the installed capture layer in an atomic pointer, falling back to the system layer while
 * it is null, and turns sample formats and errors into text and a mix format into a sample format.
 */
#include "os/capture.h"

#include <atomic>

namespace tarsel {

namespace {
std::atomic<CaptureDevices*> installed{nullptr};
}  // namespace

CaptureDevices& capture_devices() {
    // The acquire load pairs with the release store in use_capture_devices, so an installed layer
    // is seen fully constructed.
    CaptureDevices* devices = installed.load(std::memory_order_acquire);
    return devices ? *devices : system_capture_devices();
}

void use_capture_devices(CaptureDevices* devices) { installed.store(devices, std::memory_order_release); }

const char* sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached only when format holds a value outside the listed enumerators.
    return "?";
}

std::string capture_error_text(const CaptureError& error) {
    switch (error.kind) {
        case CaptureErrorKind::device_not_available:
            return "The requested device is no longer available. For example, it has been unplugged.";
        case CaptureErrorKind::stream_type_not_supported:
            return "The requested stream type is not supported by the device.";
        case CaptureErrorKind::stream_config_not_supported:
            return "The requested stream configuration is not supported by the device.";
        case CaptureErrorKind::invalid_argument:
            return "The requested device does not support this capability (invalid argument)";
        case CaptureErrorKind::stream_id_overflow:
            return "Adding a new stream ID would cause an overflow";
        case CaptureErrorKind::backend_specific:
            break;
    }
    // backend_specific and any unlisted kind end here, appending the system's description.
    return "A backend-specific error has occurred: " + error.description;
}

CaptureResult<SampleFormat> mix_sample_format(const MixFormat& mix) {
    using Tag = MixFormat::Tag;
    using Sub = MixFormat::Sub;
    // At 8 and 16 bits, both plain PCM and extensible with a PCM subformat are accepted.
    const bool pcm = mix.tag == Tag::pcm || (mix.tag == Tag::extensible && mix.subformat == Sub::pcm);
    const bool extensible_pcm = mix.tag == Tag::extensible && mix.subformat == Sub::pcm;
    // Float is accepted plain or extensible, but only at 32 bits; a 64-bit float falls through to
    // the error.
    const bool ieee = mix.tag == Tag::ieee_float || (mix.tag == Tag::extensible && mix.subformat == Sub::ieee_float);
    if (pcm && mix.bits == 8) return SampleFormat::U8;
    if (pcm && mix.bits == 16) return SampleFormat::I16;
    if (ieee && mix.bits == 32) return SampleFormat::F32;
    // Wider integers come only from extensible PCM: tag pcm with 32 bits fails every test above
    // and yields stream_type_not_supported.
    if (extensible_pcm && mix.bits == 32) return SampleFormat::I32;
    if (extensible_pcm && mix.bits == 64) return SampleFormat::I64;
    // The error carries an empty description.
    return CaptureError{CaptureErrorKind::stream_type_not_supported, {}};
}

}  // namespace tarsel
