// Feeds arbitrary input to the ScoreFile bodies. The first byte picks the road: 0 a MIDI
// file to from_midi, 1 a score file to midi (and read), 2 rows of doubles to from_notes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "score/score_file.h"

namespace {

tarsel::PackedFloat64 take_rows(const std::uint8_t*& p, const std::uint8_t* end, std::size_t count) {
    tarsel::PackedFloat64 out;
    for (std::size_t i = 0; i < count && end - p >= 8; ++i, p += 8) {
        double v;
        std::memcpy(&v, p, 8);
        out.push_back(v);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const tarsel::PackedBytes rest(data + 1, data + size);
    switch (data[0] % 3) {
        case 0:
            tarsel::score_file_from_midi(rest);
            break;
        case 1:
            tarsel::score_file_midi(rest);
            tarsel::score_file_read(rest);
            break;
        default: {
            // Five counts of values (notes, times, keys, pedals, seconds), then the values.
            if (size < 6) return 0;
            const std::uint8_t* p = data + 6;
            const std::uint8_t* end = data + size;
            const auto notes = take_rows(p, end, data[1]);
            const auto times = take_rows(p, end, data[2] % 16);
            const auto keys = take_rows(p, end, data[3] % 16);
            const auto pedals = take_rows(p, end, data[4]);
            const auto seconds = take_rows(p, end, data[5]);
            tarsel::score_file_from_notes(notes, times, keys, pedals, seconds);
        }
    }
    return 0;
}
