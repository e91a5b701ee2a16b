/*
 * Splits the value into 7-bit groups low first, then appends them high first; 200 gives 0x81 0x48.
 */
#include "music/vlq.h"

namespace tarsel {

void write_vlq(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) out.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
    out.push_back(groups[0]);
}

}  // namespace tarsel
