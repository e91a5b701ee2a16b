#include "keyboard/finder.h"

#include <algorithm>
#include <cmath>

#include "keyboard/grid.h"
#include "keyboard/median.h"

namespace tarsel::keyboard {

namespace {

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
    return b.count >= 60 && h >= 2 * w && h <= 12 * w && 15 * w <= K && 10 * b.count >= 6 * w * h;
}

}  // namespace

KeyboardResult video_result() {
    KeyboardResult result;
    result.why = "video";
    return result;
}

std::optional<RobustLine> fit_line_robust(const std::vector<std::pair<double, double>>& points, double tol) {
    const std::size_t n = points.size();
    if (n < 2) return std::nullopt;
    RobustLine result;
    result.inliers.assign(n, false);
    std::vector<bool> flags(n);
    std::ptrdiff_t best = -1;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const auto [xi, yi] = points[i];
            const auto [xj, yj] = points[j];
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
    if (m == 0) return result;
    const double d = m * sxx - sx * sx;
    result.line.slope = std::fabs(d) > 1e-9 ? (m * sxy - sx * sy) / d : 0.0;
    result.line.intercept = (sy - result.line.slope * sx) / m;
    return result;
}

std::vector<float> gray_image(const RgbPicture& picture) {
    const std::size_t pixels = picture.width * picture.height;
    std::vector<float> gray(pixels);
    const std::uint8_t* p = picture.bytes.data();
    for (std::size_t i = 0; i < pixels; ++i) {
        gray[i] = ((static_cast<float>(p[3 * i]) + static_cast<float>(p[3 * i + 1])) + static_cast<float>(p[3 * i + 2])) / 3.0f;
    }
    return gray;
}

std::vector<float> local_mean(const std::vector<float>& gray, std::size_t K, std::size_t H) {
    const std::size_t r = K / 40;
    const std::size_t stride = K + 1;
    std::vector<double> table(stride * (H + 1), 0.0);
    for (std::size_t y = 0; y < H; ++y) {
        double row = 0.0;
        const float* g = gray.data() + y * K;
        double* above = table.data() + y * stride;
        double* here = above + stride;
        for (std::size_t x = 0; x < K; ++x) {
            row += g[x];
            here[x + 1] = above[x + 1] + row;
        }
    }
    std::vector<float> mean(K * H);
    for (std::size_t y = 0; y < H; ++y) {
        const std::size_t ya = y >= r ? y - r : 0;
        const std::size_t yb = std::min(y + r + 1, H);
        const double* top = table.data() + ya * stride;
        const double* bottom = table.data() + yb * stride;
        const double rows = static_cast<double>(yb - ya);
        for (std::size_t x = 0; x < K; ++x) {
            const std::size_t xa = x >= r ? x - r : 0;
            const std::size_t xb = std::min(x + r + 1, K);
            const double sum = bottom[xb] - bottom[xa] - top[xb] + top[xa];
            mean[y * K + x] = static_cast<float>(sum / (static_cast<double>(xb - xa) * rows));
        }
    }
    return mean;
}

std::vector<std::uint8_t> dark_mask(const std::vector<float>& gray, const std::vector<float>& mean, std::size_t K,
                                    std::size_t H) {
    const std::size_t n = K * H;
    std::vector<std::uint8_t> mask(n, 0);
    if (n == 0) return mask;
    std::vector<float> sorted(gray);
    const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(9 * n / 10);
    std::nth_element(sorted.begin(), at, sorted.end());
    const float dark_below = 0.35f * *at;
    for (std::size_t y = 0; y < H; ++y) {
        std::size_t count = 0;
        std::uint8_t* row = mask.data() + y * K;
        for (std::size_t x = 0; x < K; ++x) {
            const std::size_t i = y * K + x;
            row[x] = gray[i] < dark_below || mean[i] - gray[i] > 40.0f;
            count += row[x];
        }
        // A dark band across the picture is no key.
        if (10 * count > 6 * K) std::fill(row, row + K, 0);
    }
    return mask;
}

std::vector<std::uint8_t> open_mask(const std::vector<std::uint8_t>& mask, std::size_t K, std::size_t H) {
    std::vector<std::uint8_t> out(K * H, 0);
    if (K < 3 || H < 3) return out;
    // Separable 3 x 3 passes: a row pass over every row, then a column pass over the inner rows.
    std::vector<std::uint8_t> across(K * H, 0), eroded(K * H, 0);
    auto pass = [&](const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& result, bool all) {
        for (std::size_t y = 0; y < H; ++y) {
            const std::uint8_t* s = in.data() + y * K;
            std::uint8_t* d = across.data() + y * K;
            for (std::size_t x = 1; x + 1 < K; ++x)
                d[x] = all ? (s[x - 1] & s[x] & s[x + 1]) : (s[x - 1] | s[x] | s[x + 1]);
        }
        for (std::size_t y = 1; y + 1 < H; ++y) {
            const std::uint8_t* a = across.data() + (y - 1) * K;
            const std::uint8_t* b = a + K;
            const std::uint8_t* c = b + K;
            std::uint8_t* d = result.data() + y * K;
            for (std::size_t x = 1; x + 1 < K; ++x) d[x] = all ? (a[x] & b[x] & c[x]) : (a[x] | b[x] | c[x]);
        }
    };
    pass(mask, eroded, true);
    pass(eroded, out, false);
    return out;
}

std::vector<DarkBlob> find_regions(const std::vector<std::uint8_t>& mask, std::size_t K, std::size_t H) {
    std::vector<DarkBlob> blobs;
    std::vector<std::uint8_t> visited(K * H, 0);
    std::vector<std::size_t> stack;
    for (std::size_t start = 0; start < K * H; ++start) {
        if (!mask[start] || visited[start]) continue;
        DarkBlob blob;
        blob.x0 = blob.y0 = ~std::uint64_t{0};
        std::uint64_t sum_x = 0, sum_y = 0;
        visited[start] = 1;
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
                if (mask[next] && !visited[next]) {
                    visited[next] = 1;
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
    const std::vector<float> gray = gray_image(still);
    const std::vector<DarkBlob> regions =
        find_regions(open_mask(dark_mask(gray, local_mean(gray, K, H), K, H), K, H), K, H);

    std::vector<DarkBlob> shaped;
    for (const DarkBlob& b : regions)
        if (passes_shape(b, K)) shaped.push_back(b);
    if (shaped.size() < 5) return keys_result(K, H, std::move(still.bytes));

    std::vector<double> counts;
    for (const DarkBlob& b : shaped) counts.push_back(static_cast<double>(b.count));
    const double m = median(counts);
    std::vector<DarkBlob> sized;
    for (const DarkBlob& b : shaped) {
        const double c = static_cast<double>(b.count);
        if (0.45 * m < c && c < 2.2 * m && sized.size() < max_line_candidates) sized.push_back(b);
    }

    std::vector<double> heights;
    for (const DarkBlob& b : sized) heights.push_back(static_cast<double>(b.height()));
    const double h = median(heights);
    std::vector<std::pair<double, double>> centres;
    for (const DarkBlob& b : sized) centres.emplace_back(b.cx, b.cy);
    std::vector<DarkBlob> blacks;
    if (auto line = fit_line_robust(centres, std::max(0.15 * h, 4.0))) {
        for (std::size_t i = 0; i < sized.size(); ++i)
            if (line->inliers[i]) blacks.push_back(sized[i]);
    }
    if (blacks.size() < 5) return keys_result(K, H, std::move(still.bytes));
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
    std::size_t taking_part = 0, hits = 0;
    for (const DarkBlob& b : blacks) {
        if (b.y0 < g || b.y1 + g >= H) continue;
        ++taking_part;
        const std::size_t c = std::min<std::size_t>(static_cast<std::size_t>(std::floor(b.cx)), K - 1);
        const float above = gray[(b.y0 - g) * K + c];
        const float below = gray[(b.y1 + g) * K + c];
        if (above - below > 30.0f) ++hits;
    }
    result.upside = 3 * hits > 2 * taking_part;

    std::vector<std::pair<double, double>> tops, ends, fronts;
    for (const DarkBlob& b : blacks) {
        tops.emplace_back(b.cx, static_cast<double>(b.y0));
        ends.emplace_back(b.cx, static_cast<double>(b.y1));
        const std::size_t c = static_cast<std::size_t>(std::floor(b.cx));
        std::vector<double> ahead;
        for (std::size_t r = b.y1 + 3; r < std::min<std::size_t>(b.y1 + 12, H); ++r) ahead.push_back(gray[r * K + c]);
        const double edge = 0.6 * median(ahead);
        std::size_t front_row = std::max<std::size_t>(H, b.y1 + 4) - 1;
        for (std::size_t r = b.y1 + 3; r + 1 < H; ++r) {
            if (gray[r * K + c] <= edge) {
                front_row = r;
                break;
            }
        }
        fronts.emplace_back(b.cx, static_cast<double>(front_row));
    }
    result.back = fit_line_robust(tops, 5.0)->line;
    result.black_end = fit_line_robust(ends, 5.0)->line;
    result.front = fit_line_robust(fronts, 6.0)->line;

    const std::optional<GridValues> grid = fit_white_grid(gray, K, H, blacks, result.black_end, result.front);
    if (!grid) return keys_result(K, H, std::move(still.bytes));
    result.off = grid->off;
    result.white = grid->white;
    result.c0 = grid->c0;
    result.front_c0 = grid->front_c0;
    result.front_white = grid->front_white;
    result.bias = grid->bias;
    result.still = std::move(still.bytes);
    return result;
}

}  // namespace tarsel::keyboard
