// How the capture layer reads a wave-format descriptor (the format in which the system mixes
// an endpoint, as IAudioClient::GetMixFormat gives it).
#pragma once

#include "os/capture.h"
#include "os/windows/win.h"

#include <mmreg.h>

namespace tarsel::os::win {

// The descriptor's tag (PCM, IEEE float, extensible or another), its container size in bits
// (wBitsPerSample: 24-bit samples in 32-bit containers are 32 bits) and, for an extensible
// descriptor whose extension is present (cbSize of at least 22), its subformat. An
// extensible descriptor without the extension has no known subformat.
MixFormat describe_wave_format(const WAVEFORMATEX& format);

// The default configuration of an endpoint mixed in `format`: its rate and channel count and
// the sample format mix_sample_format gives; stream_type_not_supported for a format we
// cannot describe or one without channels.
CaptureResult<CaptureConfig> wave_capture_config(const WAVEFORMATEX& format);

}  // namespace tarsel::os::win
