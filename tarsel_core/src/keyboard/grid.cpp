/*
 * Finds the white-key grid of a keyboard from its black-key centre columns, then sharpens it on
 * the still itself. fit_grid scans many widths and offsets and keeps the one with the least
 * grid_misfit. fit_white_grid then looks for dark gaps between white keys twice: first with
 * front_gaps on the line halfway between the black keys' ends and the front edge, then at the B|C
 * and E|F boundaries on the black keys' mean row. Each time, fit_records fits column = width *
 * boundary + offset. A refinement replaces the first fit only when its width stays within 15 %
 * (front) or 3 % (back) of it.
 */
#include "keyboard/grid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tarsel::keyboard {

namespace {

// The widths tried grow by this factor; the search starts no lower than max_widths steps
// below its end, so that near-coincident keys (a 20th-percentile gap near 0) cannot make it
// endless. Real keyboards need about 107 steps.
constexpr double width_step = 1.004;
constexpr int max_widths = 1000;

// Mean of five gray values of column x on rows r - 2 ... r + 2, summed in floats from -0.0.
float column_mean(const RgbPicture& still, std::size_t x, std::size_t r) {
    float sum = -0.0f;
    // Callers keep r >= 2, r + 2 < H and x inside the width; with unsigned rows, r - 2 would wrap
    // for r < 2.
    for (std::size_t y = r - 2; y <= r + 2; ++y) sum += gray_at(still, y * still.width + x);
    return sum / 5.0f;
}

// Slope is the white-key width in pixels and intercept is the column of boundary 0, as used for
// (w0, E0) below.
struct LeastSquares {
    double slope = 0.0, intercept = 0.0;
};

// column = slope * k + intercept over the records; nothing when |determinant| is below `min_d`
// (or not above it, with `strict`).
std::optional<LeastSquares> fit_records(const std::vector<std::pair<double, double>>& records, double min_d,
                                        bool strict) {
    // Sums for the normal equations of the straight-line fit of column x against boundary index k.
    double n = 0, sk = 0, sx = 0, skk = 0, skx = 0;
    for (const auto& [k, x] : records) {
        n += 1;
        sk += k;
        sx += x;
        skk += k * k;
        skx += k * x;
    }
    // d is 0 when every k is equal or there are no records. Example: k = 0, 1, 2 gives n = 3, sk =
    // 3, skk = 5, so d = 15 - 9 = 6.
    const double d = n * skk - sk * sk;
    // A not-a-number d fails both comparisons, so it gives nothing in either mode.
    if (strict ? !(std::fabs(d) > min_d) : !(std::fabs(d) >= min_d)) return std::nullopt;
    LeastSquares fit;
    fit.slope = (n * skx - sk * sx) / d;
    fit.intercept = (sx - sk * fit.slope) / n;
    return fit;
}

// Sub-pixel position of a minimum at column z from its neighbours' values.
double refine_minimum(double z, float a, float c, float b) {
    // The vertex of the parabola through (z - 1, a), (z, c), (z + 1, b) lies (a - b) / (2 * den)
    // from z. Example: a = 10, c = 4, b = 6 gives den = 8 and z + 0.25. A den that is not positive
    // is no minimum, and the clamp keeps the result within half a pixel.
    const float den = a - 2.0f * c + b;
    if (!(den > 0.0f)) return z;
    return z + std::clamp((a - b) * 0.5f / den, -0.5f, 0.5f);
}

}  // namespace

// p counts white-key widths from E, and q folds it into one octave, [0, 7). Example: x = 110, E =
// 10, w = 20 gives p = q = 5, exactly slot 5.0, so the key costs 0. The floor also folds
// negatives: p = -1 gives q = 6, which is 0.08 from 6.08. Capping at 0.35 keeps one stray blob
// from outweighing the rest.
double grid_misfit(const std::vector<double>& cx, double E, double w) {
    double cost = 0.0;
    for (double x : cx) {
        const double p = (x - E) / w;
        const double q = p - 7.0 * std::floor(p / 7.0);
        double d = std::numeric_limits<double>::max();
        for (double slot : black_slots) d = std::min(d, std::fabs(q - slot));
        cost += std::min(0.35, d);
    }
    return cost;
}

std::optional<GridFit> fit_grid(const std::vector<double>& cx) {
    std::vector<double> gaps;
    for (std::size_t i = 0; i + 1 < cx.size(); ++i) gaps.push_back(cx[i + 1] - cx[i]);
    // Fewer than 2 centres leave no gap.
    if (gaps.empty()) return std::nullopt;
    std::sort(gaps.begin(), gaps.end());
    // With an even count this picks the upper of the two middle gaps.
    const double p20 = gaps[(gaps.size()) / 5];
    const double mg = gaps[(gaps.size()) / 2];
    if (!(mg > 0.0)) return std::nullopt;
    GridFit fit{std::numeric_limits<double>::max(), 0.0, mg};
    const double last = 1.15 * mg;
    if (!(last > 0.75 * p20)) return fit;
    // Example: p20 = 24 and mg = 30 give a start of 18 and an end of 34.5, which is about 163
    // steps of 0.4 %. The width grows before its first try, and the last width tried may pass
    // `last` by up to one step.
    double w = std::max(0.75 * p20, last / std::pow(width_step, max_widths));
    do {
        w *= width_step;
        for (double anchor : cx) {
            for (double slot : black_slots) {
                // Puts the anchor key exactly on this slot: anchor = E + slot * w.
                const double E = anchor - slot * w;
                const double cost = grid_misfit(cx, E, w);
                if (cost < fit.F) fit = {cost, E, w};
            }
        }
    } while (w < last);
    return fit;
}

std::vector<std::pair<double, double>> front_gaps(const RgbPicture& still, const EdgeLine& mid, double Ec, double wc) {
    const std::size_t K = still.width, H = still.height;
    std::vector<std::pair<double, double>> records;
    // x runs from 2 to K - 3 so that columns x - 2 ... x + 2 stay inside the picture.
    for (std::size_t x = 2; x + 3 <= K; ++x) {
        const double row = std::round(mid.slope * static_cast<double>(x) + mid.intercept);
        // Only rows with two rows of picture on either side; also rejects not-a-number.
        if (!(row >= 2.0 && row + 2.0 < static_cast<double>(H))) continue;
        const auto r = static_cast<std::size_t>(row);
        const float c = column_mean(still, x, r);
        // A gap must be more than 8 gray levels darker than the columns two away on both sides.
        if (!(c < column_mean(still, x - 2, r) - 8.0f && c < column_mean(still, x + 2, r) - 8.0f)) continue;
        const float a = column_mean(still, x - 1, r);
        const float b = column_mean(still, x + 1, r);
        if (!(a >= c && b >= c)) continue;
        // Only minima within 0.3 widths of a predicted boundary count; k is that boundary's index
        // under the grid (Ec, wc).
        const double p = (static_cast<double>(x) - Ec) / wc;
        const double k = std::round(p);
        if (!(std::fabs(p - k) < 0.3)) continue;
        records.emplace_back(k, refine_minimum(static_cast<double>(x), a, c, b));
    }
    return records;
}

std::optional<GridValues> fit_white_grid(const RgbPicture& still, const std::vector<DarkBlob>& blacks,
                                         const EdgeLine& black_end, const EdgeLine& front) {
    const std::size_t K = still.width, H = still.height;
    std::vector<double> cx;
    double sum_cy = 0.0;
    for (const DarkBlob& b : blacks) {
        cx.push_back(b.cx);
        sum_cy += b.cy;
    }
    const std::optional<GridFit> grid = fit_grid(cx);
    if (!grid) return std::nullopt;
    const auto [F, E0, w0] = *grid;

    // Front refinement, on the line halfway between the black keys' ends and the front edge.
    const EdgeLine mid{(black_end.slope + front.slope) / 2.0, (black_end.intercept + front.intercept) / 2.0};
    // A pass needs at least 6 gaps; its determinant test is not strict.
    auto scan = [&](double Ec, double wc) -> std::optional<LeastSquares> {
        const auto records = front_gaps(still, mid, Ec, wc);
        if (records.size() < 6) return std::nullopt;
        return fit_records(records, 1e-9, false);
    };
    // Starts as the first fit, so a failed scan leaves (w0, E0).
    LeastSquares front_fit{w0, E0};
    if (auto first = scan(E0, w0)) {
        front_fit = *first;
        // The second pass indexes the gaps again with the first pass's width and edge.
        if (auto second = scan(first->intercept, first->slope)) front_fit = *second;
    }
    double W1 = w0, E1 = E0;
    if (std::fabs(front_fit.slope / w0 - 1.0) < 0.15) {
        W1 = front_fit.slope;
        E1 = front_fit.intercept;
    }

    // Back refinement on the B|C and E|F gaps, on the black keys' middle row.
    std::vector<std::pair<double, double>> records;
    // blacks holds at least 5 keys (see grid.h), so the mean row is defined.
    const double rb = sum_cy / static_cast<double>(blacks.size());
    // A negative or not-a-number mean becomes row 0, which then fails r >= 2.
    const std::size_t r = rb > 0.0 ? static_cast<std::size_t>(rb) : 0;
    // These are the boundary indices whose predicted columns lie in [2, K - 3]. Example: E1 = 10,
    // W1 = 20, K = 200 gives 0 ... 9.
    const double kmin_d = std::ceil((2.0 - E1) / W1);
    const double kmax_d = std::floor((static_cast<double>(K) - 3.0 - E1) / W1);
    // More boundaries than columns means a grid below a pixel: nothing to measure.
    if (r >= 2 && r + 2 < H && kmin_d <= kmax_d && kmax_d - kmin_d <= static_cast<double>(K)) {
        const auto kmin = static_cast<std::int64_t>(kmin_d);
        const auto kmax = static_cast<std::int64_t>(kmax_d);
        for (std::int64_t k = kmin; k <= kmax; ++k) {
            // This maps negative k into 0 ... 6; for example, k = -4 gives 3. Since E is a C edge,
            // place 0 is B|C and place 3 is E|F.
            const std::int64_t octave_place = ((k % 7) + 7) % 7;
            if (octave_place != 0 && octave_place != 3) continue;
            const auto x = static_cast<std::int64_t>(W1 * static_cast<double>(k) + E1);
            const auto half = static_cast<std::int64_t>(0.3 * W1);
            const std::int64_t from = std::max<std::int64_t>(x - half, 2);
            const std::int64_t to = std::min<std::int64_t>(x + half, static_cast<std::int64_t>(K) - 3);
            if (from > to) continue;
            // Takes the darkest column in the window around the predicted boundary, the first one
            // on a tie.
            std::size_t z = static_cast<std::size_t>(from);
            float least = column_mean(still, z, r);
            for (auto col = static_cast<std::size_t>(from) + 1; col <= static_cast<std::size_t>(to); ++col) {
                const float v = column_mean(still, col, r);
                if (v < least) {
                    least = v;
                    z = col;
                }
            }
            // z lies in [2, K - 3], so z - 2 and z + 2 are inside the picture.
            if (!(least < column_mean(still, z - 2, r) - 8.0f && least < column_mean(still, z + 2, r) - 8.0f))
                continue;
            records.emplace_back(static_cast<double>(k),
                                 refine_minimum(static_cast<double>(z), column_mean(still, z - 1, r), least,
                                                column_mean(still, z + 1, r)));
        }
    }
    LeastSquares back_fit{w0, E0};
    // This needs at least 4 gaps and a determinant strictly above 1e-9.
    if (records.size() >= 4) {
        if (auto fit = fit_records(records, 1e-9, true)) back_fit = *fit;
    }
    double wf = w0, ef = E0;
    if (std::fabs(back_fit.slope / w0 - 1.0) < 0.03) {
        wf = back_fit.slope;
        ef = back_fit.intercept;
    }

    // Z7 counts whole octaves from column 0 to E0. Subtracting 7 * width * Z7 moves both C edges
    // back by that many octaves. Example: E0 = 150, w0 = wf = 20 and ef = E0 give Z7 = 1 and c0 =
    // 10.
    const double Z7 = std::floor(E0 / (7.0 * w0));
    GridValues values;
    values.off = F / static_cast<double>(blacks.size());
    values.white = wf;
    values.c0 = ef - 7.0 * wf * Z7;
    values.front_white = W1;
    values.front_c0 = E1 - 7.0 * W1 * Z7;
    // The shift is taken before the octave move; it is 0 when the back fit was rejected.
    values.bias = ef - E0;
    return values;
}

}  // namespace tarsel::keyboard
