// The MJPEG splitter on any bytes, fed in reads of any size. The first four input bytes
// seed the read sizes (1 to 70000 bytes), the rest is the stream. Checked: every picture
// runs from a start marker to an end marker; the pictures do not depend on how the stream
// was cut into reads, nor on whether earlier ones were kept; with a small bound the
// pending bytes, and every picture, stay under the bound plus one read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "camera/mjpeg_split.h"

namespace {

using Pictures = std::vector<std::vector<std::uint8_t>>;

struct ReadSizes {
    std::uint32_t state;
    std::size_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Mostly small reads, now and then one larger than the splitter's own 64 KiB block.
        switch (state % 4) {
            case 0: return 1 + state / 4 % 3;
            case 1: return 1 + state / 4 % 64;
            case 2: return 1 + state / 4 % 4096;
            default: return 1 + state / 4 % 70000;
        }
    }
};

Pictures feed_in_reads(tarsel::MjpegSplitter& splitter, const std::uint8_t* data, std::size_t size, ReadSizes sizes,
                       std::size_t bound) {
    Pictures pictures;
    for (std::size_t at = 0; at < size;) {
        const std::size_t step = std::min(sizes.next(), size - at);
        const std::size_t before = pictures.size();
        splitter.feed(data + at, step, pictures);
        if (splitter.pending() > bound + step) std::abort();
        for (std::size_t i = before; i < pictures.size(); ++i) {
            if (pictures[i].size() > bound + step + 1) std::abort();
        }
        at += step;
    }
    return pictures;
}

void check_framing(const Pictures& pictures) {
    for (const auto& p : pictures) {
        if (p.size() < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[p.size() - 2] != 0xFF || p.back() != 0xD9) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t seed = 0x9E3779B9u;
    for (std::size_t i = 0; i < 4 && i < size; ++i) seed = seed * 31 + data[i];
    const std::size_t skip = size < 4 ? size : 4;
    data += skip;
    size -= skip;

    tarsel::MjpegSplitter whole;
    Pictures expected;
    whole.feed(data, size, expected);
    check_framing(expected);

    tarsel::MjpegSplitter in_reads;
    const Pictures got = feed_in_reads(in_reads, data, size, ReadSizes{seed | 1}, tarsel::MjpegSplitter::default_max_pending);
    if (got != expected || in_reads.pending() != whole.pending()) std::abort();

    // Cutting without keeping the pictures (no recording) keeps the same place in the stream.
    tarsel::MjpegSplitter unkept;
    Pictures none;
    unkept.feed(data, size / 2, none, false);
    unkept.feed(data + size / 2, size - size / 2, none, true);
    if (unkept.pending() != whole.pending()) std::abort();
    if (!std::equal(none.begin(), none.end(), expected.end() - static_cast<std::ptrdiff_t>(std::min(none.size(), expected.size())))) {
        std::abort();
    }

    // A bound far below the input: runaway pictures are dropped. (The search then starts
    // again at the next start marker, which the unbounded cut may have read as part of a
    // picture, so the two cuts are not compared.)
    constexpr std::size_t small = 300;
    tarsel::MjpegSplitter bounded(small);
    check_framing(feed_in_reads(bounded, data, size, ReadSizes{seed | 1}, small));
    return 0;
}
