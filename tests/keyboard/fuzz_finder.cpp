// The keyboard finder on one small arbitrary picture: no crash, no read outside the picture,
// a result that describes the picture, and at most a second per call.
#include <cmath>

#include "fuzz_picture.h"
#include "keyboard/finder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarsel;
    fuzzing::FuzzBytes in(data, size);
    keyboard::RgbPicture picture = fuzzing::read_picture(in);
    const std::uint64_t w = picture.width, h = picture.height;
    keyboard::KeyboardResult r;
    fuzzing::within_a_second([&] { r = keyboard::find_keyboard(std::move(picture)); });
    if (r.why != "" && r.why != "keys") std::abort();
    if (r.width != w || r.height != h || r.still.size() != w * h * 3) std::abort();
    if (r.why == "" && (r.black_x.size() != r.blacks || r.black_w.size() != r.blacks || !std::isfinite(r.white)))
        std::abort();
    return 0;
}
