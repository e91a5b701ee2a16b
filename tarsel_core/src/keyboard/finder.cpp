/*
 * Finds a keyboard in a still picture from its black keys. dark_mask marks pixels well below the
 * picture's 90th-percentile gray, or well below their local box mean, and open_mask removes specks
 * and thin joins. find_regions then labels the 4-connected blobs. find_keyboard keeps blobs of
 * key-like shape and typical size whose centres lie on one robust line. From those it fits the
 * back edge, the black-key ends and the front edge, judges whether the view is upside down, and
 * hands them to fit_white_grid. When too few keys survive or the grid fails, the result has why
 * "keys" and keeps the picture; an empty picture gives video_result.
 */
#include "keyboard/finder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "keyboard/grid.h"
#include "core/median.h"

namespace tarsel::keyboard {

namespace {

// The fallback result: the picture's size and bytes, with nothing found in it.
KeyboardResult keys_result(std::uint64_t K, std::uint64_t H, std::vector<std::uint8_t> still) {
    KeyboardResult result;
    result.why = "keys";
    result.width = K;
    result.height = H;
    result.still = std::move(still);
    return result;
}

bool passes_shape(const DarkBlob& b, std::uint64_t K) {
    const std::uint64_t w = b.width(), h = b.height();
    // At least 60 pixels; height 2 to 12 times width; width at most K / 15; and filling at least
    // 60 % of its box. Example: w = 10, h = 40, count = 300 passes when K >= 150, since 3000 >=
    // 2400.
    return b.count >= 60 && h >= 2 * w && h <= 12 * w && 15 * w <= K && 10 * b.count >= 6 * w * h;
}

}  // namespace

KeyboardResult video_result() {
    KeyboardResult result;
    result.why = "video";
    return result;
}

// Every pair of points at least 1 apart in x proposes a line, and the line with the most points
// within `tol` vertically wins; the first such line wins ties. A least-squares fit over those
// inliers gives the line. The cost is cubic in n.
std::optional<RobustLine> fit_line_robust(const std::vector<std::pair<double, double>>& points, double tol) {
    const std::size_t n = points.size();
    if (n < 2) return std::nullopt;
    RobustLine result;
    result.inliers.assign(n, false);
    std::vector<bool> flags(n);
    // Starting below zero makes the first valid pair win even with no inliers. When no pair
    // qualifies, every inlier flag stays false.
    std::ptrdiff_t best = -1;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const auto [xi, yi] = points[i];
            const auto [xj, yj] = points[j];
            // The negated test also skips NaN x values.
            if (!(std::fabs(xj - xi) >= 1.0)) continue;
            const double slope = (yj - yi) / (xj - xi);
            const double intercept = yi - xi * slope;
            std::ptrdiff_t count = 0;
            for (std::size_t k = 0; k < n; ++k) {
                flags[k] = std::fabs(points[k].second - (slope * points[k].first + intercept)) < tol;
                count += flags[k];
            }
            if (count > best) {
                best = count;
                result.inliers = flags;
            }
        }
    }
    double m = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!result.inliers[k]) continue;
        const auto [x, y] = points[k];
        m += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    // With no inliers, the line keeps its default values.
    if (m == 0) return result;
    const double d = m * sxx - sx * sx;
    // A near-zero determinant (all inlier x nearly equal) gives a flat line through their mean y.
    result.line.slope = std::fabs(d) > 1e-9 ? (m * sxy - sx * sy) / d : 0.0;
    result.line.intercept = (sy - result.line.slope * sx) / m;
    return result;
}

namespace {

// Calls `row(y, mean)` for y = 0 ... H - 1 in order with the local means of that row. The
// summed-area table (first row and column 0) is kept as a ring of the 2r + 2 rows a window
// spans, so the sums are those of the whole table without holding it.
template <class RowFn>
void for_each_mean_row(const RgbPicture& picture, RowFn&& row) {
    // r = K / 40 is the box radius. Example: K = 400 gives an r of 10, a 21 x 21 box and a ring of
    // 22 table rows.
    const std::size_t K = picture.width, H = picture.height;
    const std::size_t r = K / 40;
    const std::size_t stride = K + 1;
    // Table row j holds the sums over picture rows 0 ... j - 1. A window needs rows ya and yb, at
    // most 2r + 1 apart, so 2r + 2 ring slots never overwrite a row still needed.
    const std::size_t ring = std::min(2 * r + 2, H + 1);
    std::vector<double> table(stride * ring, 0.0);
    auto table_row = [&](std::size_t j) { return table.data() + (j % ring) * stride; };
    std::size_t filled = 0;  // table rows 0 ... filled are in the ring
    auto fill_to = [&](std::size_t j) {
        for (; filled < j; ++filled) {
            const std::size_t first = filled * K;
            const double* above = table_row(filled);
            double* here = table_row(filled + 1);
            here[0] = 0.0;
            double sum = 0.0;
            for (std::size_t x = 0; x < K; ++x) {
                // Each table entry is the entry above plus this row's running sum up to x.
                sum += gray_at(picture, first + x);
                here[x + 1] = above[x + 1] + sum;
            }
        }
    };
    std::vector<float> mean(K);
    for (std::size_t y = 0; y < H; ++y) {
        const std::size_t ya = y >= r ? y - r : 0;
        // yb is exclusive and clipped; the rows are built lazily just before they are read.
        const std::size_t yb = std::min(y + r + 1, H);
        fill_to(yb);
        const double* top = table_row(ya);
        const double* bottom = table_row(yb);
        const double rows = static_cast<double>(yb - ya);
        for (std::size_t x = 0; x < K; ++x) {
            const std::size_t xa = x >= r ? x - r : 0;
            const std::size_t xb = std::min(x + r + 1, K);
            // Inclusion-exclusion on the four corners. Dividing by the clipped box area keeps the
            // means at the edges unbiased.
            const double sum = bottom[xb] - bottom[xa] - top[xb] + top[xa];
            mean[x] = static_cast<float>(sum / (static_cast<double>(xb - xa) * rows));
        }
        row(y, mean.data());
    }
}

// The gray value at index 9n / 10 of the sorted values. Gray values are ((R + G) + B) / 3
// of whole sums 0 ... 765, so a count of the sums finds it without sorting.
float gray_p90(const RgbPicture& picture) {
    // Counts channel sums 0 ... 765 and returns the first sum whose running count exceeds 9n / 10.
    // Example: with n = 100 that is the 91st smallest. An empty picture returns 0.
    std::array<std::size_t, 766> counts{};
    const std::size_t n = picture.width * picture.height;
    const std::uint8_t* p = picture.bytes.data();
    for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(p[3 * i]) + p[3 * i + 1] + p[3 * i + 2]];
    const std::size_t index = 9 * n / 10;
    std::size_t seen = 0;
    for (std::size_t s = 0; s < counts.size(); ++s) {
        seen += counts[s];
        if (seen > index) return ((static_cast<float>(s) / 3.0f));
    }
    return 0.0f;
}

}  // namespace

std::vector<float> local_mean(const RgbPicture& picture) {
    const std::size_t K = picture.width;
    std::vector<float> mean(K * picture.height);
    for_each_mean_row(picture, [&](std::size_t y, const float* row) {
        // Each row is copied out, because the row buffer is reused for the next y.
        std::copy(row, row + K, mean.begin() + static_cast<std::ptrdiff_t>(y * K));
    });
    return mean;
}

std::vector<std::uint8_t> dark_mask(const RgbPicture& picture) {
    const std::size_t K = picture.width, H = picture.height;
    std::vector<std::uint8_t> mask(K * H, 0);
    if (K * H == 0) return mask;
    // Example: a 90th percentile of 200 marks gray below 70 as dark; pixels more than 40 below
    // their local mean count too.
    const float dark_below = 0.35f * gray_p90(picture);
    for_each_mean_row(picture, [&](std::size_t y, const float* mean) {
        std::size_t count = 0;
        std::uint8_t* row = mask.data() + y * K;
        for (std::size_t x = 0; x < K; ++x) {
            const float g = gray_at(picture, y * K + x);
            row[x] = g < dark_below || mean[x] - g > 40.0f;
            count += row[x];
        }
        // A dark band across the picture is no key.
        if (10 * count > 6 * K) std::fill(row, row + K, 0);
    });
    return mask;
}

// A 3 x 3 opening (erosion, then dilation), each done as a row pass and a column pass. Only three
// rows of each stage are kept. Border pixels of the output stay 0, and a picture narrower or
// shorter than 3 gives all zeros.
std::vector<std::uint8_t> open_mask(const std::vector<std::uint8_t>& mask, std::size_t K, std::size_t H) {
    std::vector<std::uint8_t> out(K * H, 0);
    if (K < 3 || H < 3) return out;
    // Separable 3 x 3 passes over rings of rows: the eroded rows y - 1 ... y + 1 make output
    // row y. Eroded rows 0 and H - 1 are 0, as the erosion writes only the inner pixels.
    auto across = [&](const std::uint8_t* s, std::uint8_t* d, bool all) {
        // AND for erosion and OR for dilation; only columns 1 ... K - 2 are written.
        for (std::size_t x = 1; x + 1 < K; ++x) d[x] = all ? (s[x - 1] & s[x] & s[x + 1]) : (s[x - 1] | s[x] | s[x + 1]);
    };
    std::vector<std::uint8_t> h_rows(3 * K, 0), e_rows(3 * K, 0), e_across(3 * K, 0);
    auto h_row = [&](std::size_t y) { return h_rows.data() + (y % 3) * K; };
    auto e_row = [&](std::size_t y) { return e_rows.data() + (y % 3) * K; };
    auto d_row = [&](std::size_t y) { return e_across.data() + (y % 3) * K; };
    // Eroded row y (inner rows only), then its row pass of the dilation.
    auto erode = [&](std::size_t y) {
        std::uint8_t* e = e_row(y);
        std::fill(e, e + K, 0);
        if (y >= 1 && y + 1 < H) {
            const std::uint8_t* a = h_row(y - 1);
            const std::uint8_t* b = h_row(y);
            const std::uint8_t* c = h_row(y + 1);
            for (std::size_t x = 1; x + 1 < K; ++x) e[x] = a[x] & b[x] & c[x];
        }
        std::uint8_t* d = d_row(y);
        std::fill(d, d + K, 0);
        across(e, d, false);
    };
    // The horizontal erosion of rows 0 and 1 must exist before row 1's vertical erosion. erode(0)
    // gives a zero row.
    across(mask.data(), h_row(0), true);
    across(mask.data() + K, h_row(1), true);
    erode(0);
    // Before step y, horizontal row y + 1 is needed. Output row y - 1 is written once dilated rows
    // y - 2 ... y exist.
    for (std::size_t y = 1; y + 1 < H; ++y) {
        across(mask.data() + (y + 1) * K, h_row(y + 1), true);
        erode(y);
        if (y >= 2) {
            const std::uint8_t* a = d_row(y - 2);
            const std::uint8_t* b = d_row(y - 1);
            const std::uint8_t* c = d_row(y);
            std::uint8_t* o = out.data() + (y - 1) * K;
            for (std::size_t x = 1; x + 1 < K; ++x) o[x] = a[x] | b[x] | c[x];
        }
    }
    // Finishes with the zero eroded row H - 1 and output row H - 2. For H = 3 the loop writes
    // nothing, and this block writes row 1.
    erode(H - 1);
    const std::uint8_t* a = d_row(H - 3);
    const std::uint8_t* b = d_row(H - 2);
    const std::uint8_t* c = d_row(H - 1);
    std::uint8_t* o = out.data() + (H - 2) * K;
    for (std::size_t x = 1; x + 1 < K; ++x) o[x] = a[x] | b[x] | c[x];
    return out;
}

// A flood fill with an explicit stack over 4-neighbours. The mask is a copy, and pixels are
// cleared as they are pushed, so each pixel joins exactly one blob. Boxes are half-open: x0 ≤ x <
// x1.
std::vector<DarkBlob> find_regions(std::vector<std::uint8_t> mask, std::size_t K, std::size_t H) {
    std::vector<DarkBlob> blobs;
    std::vector<std::size_t> stack;
    for (std::size_t start = 0; start < K * H; ++start) {
        if (!mask[start]) continue;
        DarkBlob blob;
        blob.x0 = blob.y0 = ~std::uint64_t{0};
        std::uint64_t sum_x = 0, sum_y = 0;
        mask[start] = 0;
        stack.push_back(start);
        while (!stack.empty()) {
            const std::size_t at = stack.back();
            stack.pop_back();
            const std::size_t x = at % K, y = at / K;
            blob.x0 = std::min<std::uint64_t>(blob.x0, x);
            blob.y0 = std::min<std::uint64_t>(blob.y0, y);
            blob.x1 = std::max<std::uint64_t>(blob.x1, x + 1);
            blob.y1 = std::max<std::uint64_t>(blob.y1, y + 1);
            ++blob.count;
            sum_x += x;
            sum_y += y;
            auto visit = [&](std::size_t next) {
                if (mask[next]) {
                    mask[next] = 0;
                    stack.push_back(next);
                }
            };
            if (x > 0) visit(at - 1);
            if (x + 1 < K) visit(at + 1);
            if (y > 0) visit(at - K);
            if (y + 1 < H) visit(at + K);
        }
        blob.cx = static_cast<double>(sum_x) / static_cast<double>(blob.count);
        blob.cy = static_cast<double>(sum_y) / static_cast<double>(blob.count);
        blobs.push_back(blob);
    }
    return blobs;
}

KeyboardResult find_keyboard(RgbPicture still) {
    const std::size_t K = still.width, H = still.height;
    if (K == 0 || H == 0) return video_result();
    const std::vector<DarkBlob> regions = find_regions(open_mask(dark_mask(still), K, H), K, H);
    auto gray = [&](std::size_t i) { return gray_at(still, i); };

    std::vector<DarkBlob> shaped;
    for (const DarkBlob& b : regions)
        if (passes_shape(b, K)) shaped.push_back(b);
    // Fewer than 5 key-like blobs leave no keyboard to fit.
    if (shaped.size() < 5) return keys_result(K, H, std::move(still.bytes));

    std::vector<double> counts;
    for (const DarkBlob& b : shaped) counts.push_back(static_cast<double>(b.count));
    const double m = median(counts);
    std::vector<DarkBlob> sized;
    for (const DarkBlob& b : shaped) {
        const double c = static_cast<double>(b.count);
        // Sizes must lie strictly between 0.45 and 2.2 times the median. The cap bounds the cubic
        // search in fit_line_robust.
        if (0.45 * m < c && c < 2.2 * m && sized.size() < max_line_candidates) sized.push_back(b);
    }

    std::vector<double> heights;
    for (const DarkBlob& b : sized) heights.push_back(static_cast<double>(b.height()));
    const double h = median(heights);
    std::vector<std::pair<double, double>> centres;
    for (const DarkBlob& b : sized) centres.emplace_back(b.cx, b.cy);
    std::vector<DarkBlob> blacks;
    // The tolerance is 15 % of the median height, with a floor of 4 pixels; a height of 40 gives
    // 6.
    if (auto line = fit_line_robust(centres, std::max(0.15 * h, 4.0))) {
        for (std::size_t i = 0; i < sized.size(); ++i)
            if (line->inliers[i]) blacks.push_back(sized[i]);
    }
    if (blacks.size() < 5) return keys_result(K, H, std::move(still.bytes));
    // Left to right, so black_x rises along the result.
    std::stable_sort(blacks.begin(), blacks.end(), [](const DarkBlob& a, const DarkBlob& b) { return a.cx < b.cx; });

    KeyboardResult result;
    result.width = K;
    result.height = H;
    result.blacks = blacks.size();
    for (const DarkBlob& b : blacks) {
        result.black_x.push_back(b.cx);
        result.black_w.push_back(static_cast<double>(b.width()));
    }

    // Seen upside down, the bright white keys lie above the black keys instead of below.
    const auto g = static_cast<std::uint64_t>(std::floor(0.25 * h));
    // Blobs within g rows of the top or bottom take no part. Upside down needs more than two
    // thirds of the rest, so 9 taking part need 7 hits, and none taking part gives false.
    std::size_t taking_part = 0, hits = 0;
    for (const DarkBlob& b : blacks) {
        if (b.y0 < g || b.y1 + g >= H) continue;
        ++taking_part;
        // The column is clamped to the picture.
        const std::size_t c = std::min<std::size_t>(static_cast<std::size_t>(std::floor(b.cx)), K - 1);
        const float above = gray((b.y0 - g) * K + c);
        const float below = gray((b.y1 + g) * K + c);
        if (above - below > 30.0f) ++hits;
    }
    result.upside = 3 * hits > 2 * taking_part;

    std::vector<std::pair<double, double>> tops, ends, fronts;
    for (const DarkBlob& b : blacks) {
        tops.emplace_back(b.cx, static_cast<double>(b.y0));
        ends.emplace_back(b.cx, static_cast<double>(b.y1));
        const std::size_t c = static_cast<std::size_t>(std::floor(b.cx));
        std::vector<double> ahead;
        // Rows y1 + 3 ... y1 + 11, clipped at H, give the brightness just past the key's end. The
        // front is the first later row at or below 60 % of their median.
        for (std::size_t r = b.y1 + 3; r < std::min<std::size_t>(b.y1 + 12, H); ++r) ahead.push_back(gray(r * K + c));
        const double edge = 0.6 * median(ahead);
        // Without such a row the front falls on the last row, or on y1 + 3 when that lies beyond
        // it.
        std::size_t front_row = std::max<std::size_t>(H, b.y1 + 4) - 1;
        for (std::size_t r = b.y1 + 3; r + 1 < H; ++r) {
            if (gray(r * K + c) <= edge) {
                front_row = r;
                break;
            }
        }
        fronts.emplace_back(b.cx, static_cast<double>(front_row));
    }
    // blacks holds at least 5 points, so each fit returns a value and the dereference is sound.
    result.back = fit_line_robust(tops, 5.0)->line;
    result.black_end = fit_line_robust(ends, 5.0)->line;
    result.front = fit_line_robust(fronts, 6.0)->line;

    const std::optional<GridValues> grid = fit_white_grid(still, blacks, result.black_end, result.front);
    if (!grid) return keys_result(K, H, std::move(still.bytes));
    result.off = grid->off;
    result.white = grid->white;
    result.c0 = grid->c0;
    result.front_c0 = grid->front_c0;
    result.front_white = grid->front_white;
    result.bias = grid->bias;
    // The bytes move into the result only after fit_white_grid has finished reading `still`.
    result.still = std::move(still.bytes);
    return result;
}

}  // namespace tarsel::keyboard
