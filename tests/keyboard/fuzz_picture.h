// Small pictures from fuzz input for the keyboard fuzz targets, and their time bound.
//
// A picture is W x H pixels (each 1 ... 400) drawn from a grid of w x h cells (each 1 ... 255,
// at most W and H) whose RGB bytes follow in the input (missing bytes read 0): pixel (x, y)
// takes cell (x * w / W, y * h / H), so that a few hundred input bytes can describe a
// keyboard's bands and keys at any size, and a raw picture is the case w = W, h = H.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <vector>

#include "keyboard/picture.h"

namespace tarsel::fuzzing {

inline constexpr std::uint64_t max_side = 400;

// Reads the input a byte at a time; past its end every byte is 0.
class FuzzBytes {
public:
    FuzzBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint64_t side(std::uint64_t most) {
        const std::uint64_t v = static_cast<std::uint64_t>(byte()) << 8 | byte();
        return 1 + v % most;
    }
    bool left() const { return at_ < size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Header W (2 bytes), H (2 bytes), w (1 byte), h (1 byte), then the cells row by row.
inline keyboard::RgbPicture read_picture(FuzzBytes& in, std::uint64_t most = max_side) {
    keyboard::RgbPicture p;
    p.width = in.side(most);
    p.height = in.side(most);
    const std::uint64_t w = 1 + in.byte() % p.width, h = 1 + in.byte() % p.height;
    std::vector<std::uint8_t> cells(w * h * 3);
    for (std::uint8_t& c : cells) c = in.byte();
    p.bytes.resize(p.width * p.height * 3);
    for (std::uint64_t y = 0; y < p.height; ++y) {
        const std::uint64_t cy = y * h / p.height;
        for (std::uint64_t x = 0; x < p.width; ++x) {
            const std::uint8_t* c = cells.data() + (cy * w + x * w / p.width) * 3;
            std::uint8_t* px = p.bytes.data() + (y * p.width + x) * 3;
            px[0] = c[0];
            px[1] = c[1];
            px[2] = c[2];
        }
    }
    return p;
}

// Aborts, as a finding, when `call` takes more than a second of this process's processor
// time (processor time, so that a busy machine does not make findings).
template <class Call>
void within_a_second(const Call& call) {
    const std::clock_t start = std::clock();
    call();
    if (static_cast<double>(std::clock() - start) > 1.0 * CLOCKS_PER_SEC) std::abort();
}

}  // namespace tarsel::fuzzing
