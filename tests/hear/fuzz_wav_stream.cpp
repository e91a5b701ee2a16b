// The listening job's reading of FFmpeg's output: any bytes, as a piped WAV stream.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/wav_stream.h"
#include "hear/hearing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<std::size_t> offset = tarsel::wav_data_offset(bytes);
    if (!offset) return 0;
    // The samples start right after a "data" chunk header inside the stream.
    if (*offset < 20 || *offset > size || bytes.substr(*offset - 8, 4) != "data") std::abort();
    const std::vector<float> samples = tarsel::hear::wav_samples(bytes, *offset);
    if (samples.size() != (size - *offset) / 2) std::abort();
    for (float s : samples)
        if (!(s >= -1.0f && s < 1.0f)) std::abort();
    return 0;
}
