// Hand splitting on arbitrary notes: four bytes per note (start step, length, key, and
// flags for NaN, infinite and unsorted values); one code per note must come back.
#include "music/hands.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarsel::HandNote;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<HandNote> notes;
    double t = 0.0;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const std::uint8_t step = data[i], length = data[i + 1], key = data[i + 2], flags = data[i + 3];
        t += (flags & 0x10) ? -step / 100.0 : step / 2000.0;
        HandNote n{t, t + length / 20.0, static_cast<double>(key)};
        if (flags & 0x01) n.key = (flags & 0x20) ? kInf : -kInf;
        if (flags & 0x02) n.key = kNaN;
        if (flags & 0x04) n.end = (flags & 0x40) ? kInf : kNaN;
        if (flags & 0x08) n.start = kNaN;
        if (flags & 0x80) n.key += 0.5;
        notes.push_back(n);
    }
    const auto codes = tarsel::split_hands(notes);
    if (codes.size() != notes.size()) std::abort();
    for (const std::int32_t c : codes)
        if (c != 0 && c != 1) std::abort();
    return 0;
}
