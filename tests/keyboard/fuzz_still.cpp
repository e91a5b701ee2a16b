// The hand-free still of up to 25 small arbitrary pictures (later ones may differ in size):
// no crash, the first picture's size, and at most a second per call.
#include <optional>

#include "fuzz_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarsel;
    fuzzing::FuzzBytes in(data, size);
    const std::size_t count = 1 + in.byte() % 25;
    std::vector<keyboard::RgbPicture> pictures;
    // 25 pictures of 400 x 400 would be 12 MB of pixels per input; 200 keeps runs quick.
    for (std::size_t i = 0; i < count && (i == 0 || in.left()); ++i) pictures.push_back(fuzzing::read_picture(in, 200));
    const std::uint64_t w = pictures[0].width, h = pictures[0].height;
    std::optional<keyboard::RgbPicture> still;
    fuzzing::within_a_second([&] { still = keyboard::compose_still(std::move(pictures)); });
    if (!still || still->width != w || still->height != h || still->bytes.size() != w * h * 3) std::abort();
    return 0;
}
