// The video sync's reading of FFmpeg's output: any bytes, as a piped WAV stream, its
// samples read in place by the envelope that the search starts from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/wav_stream.h"
#include "video/sync_search.h"
#include "video/video_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<std::size_t> offset = tarsel::wav_data_offset(bytes);
    if (!offset) return 0;
    if (*offset < 20 || *offset > size || bytes.substr(*offset - 8, 4) != "data") std::abort();
    const tarsel::Pcm16Samples x = tarsel::wav_samples(bytes, *offset);
    if (x.size() != (size - *offset) / 2) std::abort();
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] >= -1.0f && x[i] < 1.0f)) std::abort();
    if (tarsel::log_energy_envelope(x, 16, 32).size() != x.size() / 16) std::abort();
    return 0;
}
