/*
 * Measures how the view of a keyboard moves across a video by grabbing sixteen pictures at fixed
 * fractions of its length and comparing each with picture index 8 (the ninth). Each picture is
 * reduced to two brightness profiles placed by the back and front edge lines: a column profile in
 * a band just below the back edge, and a row profile spanning half a depth either side of it.
 * profile_shift finds the sub-sample offset of each profile against the reference's. drift_rows
 * removes the median offset and scales by width and height. drift_of_video chains drift_times,
 * grab_pictures and drift_rows, so the pictures must be taken at the same times that are passed
 * on.
 */
#include "keyboard/drift.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/median.h"

namespace tarsel::keyboard {

namespace {

// Shifts -23 ... 23 are tried, 47 costs. The 24-sample margin in profile_shift is one more than
// this, so a shifted index runs from 1 to n - 2 and never leaves `a`.
constexpr int max_shift = 23;

// Whole rows of a band edge: truncated toward zero, negative as 0.
double whole_row(double row) { return row > 0.0 ? std::trunc(row) : 0.0; }

// Pixels are 3 bytes each, row-major with `width` pixels per row; the result lies in 0 ... 765.
int pixel_sum(const RgbPicture& p, std::size_t row, std::size_t column) {
    const std::uint8_t* px = p.bytes.data() + (row * p.width + column) * 3;
    return px[0] + px[1] + px[2];
}

// Mean of R + G + B per column over the rows D, D + 2, ... below B (rows beyond the picture
// read its last row), divided by B - D.
std::vector<float> column_profile(const RgbPicture& p, std::size_t W, std::size_t H, double D, double B) {
    // An empty band, or a NaN edge, gives all zeros because the comparison is negated.
    std::vector<float> profile(W, 0.0f);
    if (!(B > D)) return profile;
    const double divisor = B - D;
    // Rows inside the picture one by one; the rows past its end all read row H - 1, counted.
    std::vector<double> sums(W, 0.0);
    double row = D;
    // Every second row is read. The divisor B - D is the band height, not the number of rows read.
    for (; row < B && row < static_cast<double>(H); row += 2.0) {
        const auto r = static_cast<std::size_t>(row);
        for (std::size_t j = 0; j < W; ++j) sums[j] += pixel_sum(p, r, j);
    }
    // Example: H = 100, D = 90, B = 110. Rows 90 ... 98 are read (5 rows) and the loop leaves row
    // = 100, so beyond = ceil(10 / 2) = 5 more copies of row 99, all divided by 20.
    if (row < B) {
        const double beyond = std::ceil((B - row) / 2.0);
        for (std::size_t j = 0; j < W; ++j) sums[j] += beyond * pixel_sum(p, H - 1, j);
    }
    for (std::size_t j = 0; j < W; ++j) profile[j] = static_cast<float>(sums[j] / divisor);
    return profile;
}

// Mean of R + G + B per row from M to T - 1 over every third column of the middle three
// quarters, divided by W.
std::vector<float> row_profile(const RgbPicture& p, std::size_t W, std::size_t M, std::size_t T) {
    std::vector<float> profile;
    for (std::size_t k = M; k < T; ++k) {
        double sum = 0.0;
        // Columns W / 8 up to 7W / 8 in steps of 3; the sum is divided by W, not by the number of
        // columns read.
        for (std::size_t j = W / 8; j < 7 * W / 8; j += 3) sum += pixel_sum(p, k, j);
        profile.push_back(static_cast<float>(sum / static_cast<double>(W)));
    }
    return profile;
}

}  // namespace

std::array<double, drift_pictures> drift_times(double dur) {
    std::array<double, drift_pictures> times{};
    // i = 0 gives 0.03 dur and i = 15 gives 0.97 dur; with dur = 100 the steps are 6.2667 s apart.
    for (std::size_t i = 0; i < drift_pictures; ++i) times[i] = (static_cast<double>(i) * 0.94 / 15.0 + 0.03) * dur;
    return times;
}

// For each shift s, the cost is the mean absolute difference between a[24 + j + s] and b[24 + j]
// over the n - 48 positions j.
double profile_shift(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = a.size();
    std::array<float, 2 * max_shift + 1> cost{};
    if (n >= 49) {
        const auto divisor = static_cast<float>(n - 48);
        for (int s = -max_shift; s <= max_shift; ++s) {
            float sum = 0.0f;
            for (std::size_t j = 0; j + 49 <= n; ++j)
                sum += std::fabs(a[static_cast<std::size_t>(24 + static_cast<std::ptrdiff_t>(j) + s)] - b[24 + j]);
            cost[static_cast<std::size_t>(s + max_shift)] = sum / divisor;
        }
    }
    // The strict comparison keeps the lowest index on ties.
    std::size_t best = 0;
    for (std::size_t i = 1; i < cost.size(); ++i)
        if (cost[i] < cost[best]) best = i;
    const double s = static_cast<double>(best) - max_shift;
    // At either end of the range there is no neighbour on one side, so the whole shift is
    // returned.
    if (best == 0 || best == cost.size() - 1) return s;
    const float cm = cost[best - 1], c = cost[best], cp = cost[best + 1];
    // A parabola is laid through the three costs around the minimum. Example: cm = 3, c = 1, cp =
    // 2 give den = 3 and an offset of 1 / 6.
    const float den = cm + cp - 2.0f * c;
    // A zero or negative curvature, or NaN, gives no vertex, so the whole shift stands.
    if (!(den > 0.0f)) return s;
    return s + (cm - cp) / (2.0 * den);
}

std::vector<double> drift_rows(const std::vector<RgbPicture>& pictures, const std::array<double, drift_pictures>& times,
                               const EdgeLine& back, const EdgeLine& front) {
    // A wrong count, an empty first picture, or any smaller or short-buffered picture gives an
    // empty result.
    if (pictures.size() != drift_pictures) return {};
    const std::size_t W = pictures[0].width, H = pictures[0].height;
    if (W == 0 || H == 0) return {};
    for (const RgbPicture& p : pictures)
        if (p.width < W || p.height < H || p.bytes.size() < p.width * p.height * 3) return {};
    const double half_width = static_cast<double>(W) / 2.0;
    // Both edge lines are evaluated at mid-width; depth is the front line's row minus the back
    // line's row there.
    const double yb = back.slope * half_width + back.intercept;
    const double depth = (front.slope * half_width + front.intercept) - yb;
    // Example: yb = 100 and depth = 50 give D = 104 and B = 120 for the column band, and M = 75
    // and T = 125 for the row span.
    const double D = whole_row(std::max(yb + 0.08 * depth, 0.0));
    const double B = whole_row(yb + 0.4 * depth);
    const double M = whole_row(std::max(yb - depth / 2.0, 0.0));
    const double T = whole_row(std::min(static_cast<double>(H), yb + depth / 2.0));
    // This check comes before the size_t casts below, which cannot take NaN or infinity.
    for (double v : {back.slope, back.intercept, front.slope, front.intercept, yb, depth, D, B, M, T})
        if (!std::isfinite(v)) return {};
    // M is clamped to H. T is already at most H, and when t <= m the row profiles are empty.
    const auto m = static_cast<std::size_t>(std::min(M, static_cast<double>(H)));
    const auto t = static_cast<std::size_t>(T);

    std::vector<std::vector<float>> columns, rows;
    for (const RgbPicture& p : pictures) {
        columns.push_back(column_profile(p, W, H, D, B));
        rows.push_back(row_profile(p, W, m, t));
    }
    std::vector<double> dx, dy;
    for (std::size_t i = 0; i < drift_pictures; ++i) {
        dx.push_back(profile_shift(columns[i], columns[drift_reference]));
        dy.push_back(profile_shift(rows[i], rows[drift_reference]));
    }
    // Removing the median offset centres the series, so the reference's own zero shift need not
    // stay zero.
    const double mx = median(dx), my = median(dy);
    std::vector<double> out;
    for (std::size_t i = 0; i < drift_pictures; ++i) {
        // Flat triples of time, x drift and y drift, one per picture in time order.
        out.push_back(times[i]);
        out.push_back((dx[i] - mx) / static_cast<double>(W));
        out.push_back((dy[i] - my) / static_cast<double>(H));
    }
    return out;
}

std::vector<double> drift_of_video(const std::string& ffmpeg, const std::string& path, double dur, std::int32_t turn,
                                   const EdgeLine& back, const EdgeLine& front, std::size_t parallel,
                                   const KeepGoing& keep_going) {
    const auto times = drift_times(dur);
    std::vector<RgbPicture> pictures;
    // A single missing grab empties the whole result.
    for (std::optional<RgbPicture>& grab : grab_pictures(ffmpeg, path, times, turn, parallel, keep_going)) {
        if (!grab) return {};
        pictures.push_back(std::move(*grab));
    }
    return drift_rows(pictures, times, back, front);
}

}  // namespace tarsel::keyboard
