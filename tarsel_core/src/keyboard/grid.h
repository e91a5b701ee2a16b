// The white-key grid of the keyboard finder: from the black keys (sorted by column) the
// white-key width and the column of a C key's left edge. Positions along the keyboard are in
// white-key widths from a C edge; the five black keys of an octave sit at black_slots.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "keyboard/finder.h"

namespace tarsel::keyboard {

// Centres of C#, D#, F#, G#, A# in white-key widths from the C edge.
inline constexpr std::array<double, 5> black_slots = {0.94, 2.08, 3.92, 5.0, 6.08};

// The first fit: width w0 and offset E0 (a C edge) with the summed misfit F.
struct GridFit {
    double F = 0.0;
    double E0 = 0.0;
    double w0 = 0.0;
};

// Tries widths from 0.75 x the 20th-percentile gap up to 1.15 x the median gap, in steps of
// 0.4 %, each black key as anchor of each slot; the least misfit wins (the first on a tie).
// Nothing when the median gap is 0 (no width to try). `cx` sorted ascending, at least 2.
std::optional<GridFit> fit_grid(const std::vector<double>& cx);

// Sum of misfits, each min(0.35, distance to the nearest slot in widths), of the keys at `cx`
// against the grid (E, w).
double grid_misfit(const std::vector<double>& cx, double E, double w);

struct GridValues {
    double off = 0.0, white = 0.0, c0 = 0.0, front_c0 = 0.0, front_white = 0.0, bias = 0.0;
};

// The grid and its two refinements on the gaps between white keys: on the front part of the
// keys (every gap), and on their back part (only the B|C and E|F gaps, where no black key
// is). `blacks` sorted by cx, at least 5. Nothing when no grid width exists.
std::optional<GridValues> fit_white_grid(const RgbPicture& still, const std::vector<DarkBlob>& blacks,
                                         const EdgeLine& black_end,
                                         const EdgeLine& front);

// One pass of the front refinement with the grid (Ec, wc): the (boundary index, column)
// records of the gaps found along the line halfway between `black_end` and `front`.
std::vector<std::pair<double, double>> front_gaps(const RgbPicture& still, const EdgeLine& mid, double Ec, double wc);

}  // namespace tarsel::keyboard
