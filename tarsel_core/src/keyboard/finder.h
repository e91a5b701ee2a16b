// The keyboard finder: where a piano keyboard lies in one still picture. The black keys are
// tall dark blobs on one line; from them come the orientation, three edge lines and the grid
// of white keys (grid.h). Pure computation on the job threads; no state.
//
// Pixels: rows grow downwards, columns to the right; "above" is a smaller row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keyboard/picture.h"

namespace tarsel::keyboard {

// row = slope * column + intercept, in pixels of the still.
struct EdgeLine {
    double slope = 0.0;
    double intercept = 0.0;
};

// One 4-connected region of the opened dark mask.
struct DarkBlob {
    std::uint64_t x0 = 0, y0 = 0;  // smallest column and row
    std::uint64_t x1 = 0, y1 = 0;  // largest column and row, + 1
    std::uint64_t count = 0;       // pixels
    double cx = 0.0, cy = 0.0;     // mean column and row of its pixels
    std::uint64_t width() const { return x1 - x0; }
    std::uint64_t height() const { return y1 - y0; }
};

struct KeyboardResult {
    std::string why;  // "" found; "keys" no keyboard; "video" no picture
    std::uint64_t width = 0, height = 0;
    std::uint64_t blacks = 0;
    double off = 0.0;          // mean grid misfit per black key, in white-key widths
    double white = 0.0;        // white-key width, pixels
    double c0 = 0.0;           // column of a C key's left edge (back part of the keys)
    double front_c0 = 0.0;     // the same from the front part of the white keys
    double front_white = 0.0;  // white-key width from the front part
    double bias = 0.0;         // how far the C/F refinement moved the grid offset, pixels
    EdgeLine back, black_end, front;
    bool upside = false;
    std::vector<double> black_x;  // black-key centre columns, ascending
    std::vector<double> black_w;  // their widths, same order
    std::vector<std::uint8_t> still;
};

// The result of a job that had no picture.
KeyboardResult video_result();

// Finds the keyboard in `still`. Never fails: no keyboard gives why "keys" with the size and
// the still's bytes and nothing else; an empty still gives why "video".
KeyboardResult find_keyboard(RgbPicture still);

struct RobustLine {
    EdgeLine line;
    std::vector<bool> inliers;
};

// The line through the pair of points (at least 1 column apart) that has the most points
// within `tol` rows of it (the first such pair on a tie), refitted by least squares to those
// points. Nothing for fewer than 2 points; no point flagged (and a [0, 0] line) when no pair
// is 1 column apart.
std::optional<RobustLine> fit_line_robust(const std::vector<std::pair<double, double>>& points, double tol);

// Gray value of pixel `i` (row-major) of `picture`: ((R + G) + B) / 3 in floats. Read from
// the RGB bytes where needed rather than kept as an image: a fresh picture-sized buffer costs
// more in first-touch page faults than the sums do.
inline float gray_at(const RgbPicture& picture, std::size_t i) {
    const std::uint8_t* p = picture.bytes.data() + 3 * i;
    return ((static_cast<float>(p[0]) + static_cast<float>(p[1])) + static_cast<float>(p[2])) / 3.0f;
}

// The steps of the finder, for the tests. Images are row-major, K columns and H rows.
// Mean of the gray values in the (2r + 1)-square window around each pixel, r = K / 40,
// clipped at the border.
std::vector<float> local_mean(const RgbPicture& picture);
// 1 where a pixel is dark against the whole picture (below 0.35 x the 90th percentile of the
// gray values) or its surroundings (40 below the local mean); rows more than 60 % dark cleared.
std::vector<std::uint8_t> dark_mask(const RgbPicture& picture);
// 3 x 3 erosion then dilation; the outermost rows and columns end as 0.
std::vector<std::uint8_t> open_mask(const std::vector<std::uint8_t>& mask, std::size_t K, std::size_t H);
// The 4-connected regions of `mask` (used up as the visited marks), in the order of their
// first pixel in row-major order.
std::vector<DarkBlob> find_regions(std::vector<std::uint8_t> mask, std::size_t K, std::size_t H);

// The line fit sees at most this many blobs (the first in region order), so that a noisy
// picture cannot make its cubic cost stall a job. A full piano has 36 black keys.
inline constexpr std::size_t max_line_candidates = 160;

}  // namespace tarsel::keyboard
