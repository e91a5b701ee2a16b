// Radix-4 Stockham complex FFT on split arrays and the real-input split.
#include "hear/real_fft.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace tarsel::hear {
namespace {

constexpr double two_pi = 6.283185307179586476925286766559;

// One radix-4 butterfly column group: s contiguous columns at each of the four inputs and
// outputs, one set of twiddles. Unaliased and branch-free so that it vectorises.
void radix4_columns(std::size_t s, float w1r, float w1i, float w2r, float w2i, float w3r, float w3i,
                    const float* __restrict ar, const float* __restrict ai, const float* __restrict br,
                    const float* __restrict bi, const float* __restrict cr, const float* __restrict ci,
                    const float* __restrict dr, const float* __restrict di, float* __restrict y0r,
                    float* __restrict y0i, float* __restrict y1r, float* __restrict y1i, float* __restrict y2r,
                    float* __restrict y2i, float* __restrict y3r, float* __restrict y3i) {
    // Each q is one independent 4-point DFT of a, b, c and d. Output 0 is untwiddled; outputs 1 to
    // 3 are multiplied by W^p, W^2p and W^3p. Example: a = b = c = d = 1 gives y0 = 4 and zero for
    // the rest.
    for (std::size_t q = 0; q < s; ++q) {
        const float apcr = ar[q] + cr[q], apci = ai[q] + ci[q];
        const float amcr = ar[q] - cr[q], amci = ai[q] - ci[q];
        const float bpdr = br[q] + dr[q], bpdi = bi[q] + di[q];
        // Multiplying by j swaps the parts and negates the new real part, so no multiply is
        // needed.
        const float jbmdr = di[q] - bi[q], jbmdi = br[q] - dr[q];  // j (b - d)
        y0r[q] = apcr + bpdr;
        y0i[q] = apci + bpdi;
        // (a - c) - j(b - d) is DFT output 1, since e^(-i pi / 2) = -j; output 3 below takes +j.
        const float t1r = amcr - jbmdr, t1i = amci - jbmdi;
        y1r[q] = t1r * w1r - t1i * w1i;
        y1i[q] = t1r * w1i + t1i * w1r;
        const float t2r = apcr - bpdr, t2i = apci - bpdi;
        y2r[q] = t2r * w2r - t2i * w2i;
        y2i[q] = t2r * w2i + t2i * w2r;
        const float t3r = amcr + jbmdr, t3i = amci + jbmdi;
        y3r[q] = t3r * w3r - t3i * w3i;
        y3i[q] = t3r * w3i + t3i * w3r;
    }
}

// The first stage (one column, s = 1): the butterflies run along p, reading four contiguous
// quarters and writing groups of four adjacent outputs.
void radix4_first(std::size_t m, const float* __restrict w1r, const float* __restrict w1i,
                  const float* __restrict w2r, const float* __restrict w2i, const float* __restrict w3r,
                  const float* __restrict w3i, const float* __restrict xr, const float* __restrict xi,
                  float* __restrict yr, float* __restrict yi) {
    // With one column the twiddles vary with p, so the loop runs along p to vectorise. Output k of
    // group p lands at 4p + k.
    for (std::size_t p = 0; p < m; ++p) {
        const float ar = xr[p], ai = xi[p], br = xr[p + m], bi = xi[p + m];
        const float cr = xr[p + 2 * m], ci = xi[p + 2 * m], dr = xr[p + 3 * m], di = xi[p + 3 * m];
        const float apcr = ar + cr, apci = ai + ci;
        const float amcr = ar - cr, amci = ai - ci;
        const float bpdr = br + dr, bpdi = bi + di;
        const float jbmdr = di - bi, jbmdi = br - dr;
        yr[4 * p] = apcr + bpdr;
        yi[4 * p] = apci + bpdi;
        const float t1r = amcr - jbmdr, t1i = amci - jbmdi;
        yr[4 * p + 1] = t1r * w1r[p] - t1i * w1i[p];
        yi[4 * p + 1] = t1r * w1i[p] + t1i * w1r[p];
        const float t2r = apcr - bpdr, t2i = apci - bpdi;
        yr[4 * p + 2] = t2r * w2r[p] - t2i * w2i[p];
        yi[4 * p + 2] = t2r * w2i[p] + t2i * w2r[p];
        const float t3r = amcr + jbmdr, t3i = amci + jbmdi;
        yr[4 * p + 3] = t3r * w3r[p] - t3i * w3i[p];
        yi[4 * p + 3] = t3r * w3i[p] + t3i * w3r[p];
    }
}

// One radix-4 stage: m = n / 4 groups of s columns.
void radix4(std::size_t n, std::size_t s, const float* w1r, const float* w1i, const float* w2r, const float* w2i,
            const float* w3r, const float* w3i, const float* xr, const float* xi, float* yr, float* yi) {
    const std::size_t m = n / 4;
    // Routing s = 1 through radix4_columns would vectorise loops of length 1.
    if (s == 1) {
        radix4_first(m, w1r, w1i, w2r, w2i, w3r, w3i, xr, xi, yr, yi);
        return;
    }
    for (std::size_t p = 0; p < m; ++p) {
        // The inputs of group p are s-long columns in the four quarters, and its outputs are 4s
        // contiguous values. Example: n = 16 and s = 4 give m = 4. For p = 1, a = 4, b = 20, c =
        // 36 and d = 52, with outputs at 16, 20, 24 and 28.
        const std::size_t a = s * p, b = s * (p + m), c = s * (p + 2 * m), d = s * (p + 3 * m);
        const std::size_t y0 = s * 4 * p, y1 = y0 + s, y2 = y1 + s, y3 = y2 + s;
        radix4_columns(s, w1r[p], w1i[p], w2r[p], w2i[p], w3r[p], w3i[p], xr + a, xi + a, xr + b, xi + b, xr + c,
                       xi + c, xr + d, xi + d, yr + y0, yi + y0, yr + y1, yi + y1, yr + y2, yi + y2, yr + y3,
                       yi + y3);
    }
}

// The last stage when the length leaves a factor 2: n = 2, m = 1.
void radix2_last(std::size_t s, const float* xr, const float* xi, float* yr, float* yi) {
    // With n = 2 the only twiddle is 1, so this is a plain sum and difference of columns q and q +
    // s.
    for (std::size_t q = 0; q < s; ++q) {
        const float ar = xr[q], ai = xi[q], br = xr[q + s], bi = xi[q + s];
        yr[q] = ar + br;
        yi[q] = ai + bi;
        yr[q + s] = ar - br;
        yi[q + s] = ai - bi;
    }
}

}  // namespace

// Each radix-4 stage divides len by 4 and multiplies s by 4, keeping len * s = m_, the length of
// every buffer. Example: n = 64 gives m_ = 32, stages (32, 1) and (8, 4), and a radix-2 stage with
// s = 16. n = 8 gives one stage, (4, 1).
RealFftPlan::RealFftPlan(std::size_t n) : n_(n), m_(n / 2) {
    // n & (n - 1) is zero only for powers of two (and 0, which n < 8 excludes). n >= 8 guarantees
    // at least one radix-4 stage.
    if (n < 8 || (n & (n - 1)) != 0) {
        throw std::invalid_argument("FFT length must be a power of two of at least 8");
    }
    std::size_t len = m_;
    std::size_t s = 1;
    while (len >= 4) {
        Stage st{len, s, 4, {}, {}, {}, {}, {}, {}};
        const std::size_t quarter = len / 4;
        for (std::size_t p = 0; p < quarter; ++p) {
            for (int k = 1; k <= 3; ++k) {
                // W_len^(kp) is computed in double and rounded once to float.
                const double angle = -two_pi * double(k * p) / double(len);
                auto& wr = k == 1 ? st.w1r : k == 2 ? st.w2r : st.w3r;
                auto& wi = k == 1 ? st.w1i : k == 2 ? st.w2i : st.w3i;
                wr.push_back(static_cast<float>(std::cos(angle)));
                wi.push_back(static_cast<float>(std::sin(angle)));
            }
        }
        stages_.push_back(std::move(st));
        len /= 4;
        s *= 4;
    }
    // m_ is a power of two, so len ends at 1 or 2; it ends at 2 when log2 m_ is odd.
    if (len == 2) {
        stages_.push_back(Stage{2, s, 2, {}, {}, {}, {}, {}, {}});
    }
    // The split twiddles run to k = m_ inclusive, m_ + 1 values.
    for (std::size_t k = 0; k <= m_; ++k) {
        const double angle = -two_pi * double(k) / double(n_);
        split_r_.push_back(static_cast<float>(std::cos(angle)));
        split_i_.push_back(static_cast<float>(std::sin(angle)));
    }
    // These are two ping-pong buffer pairs of m_ values. As mutable members they make forward
    // share state between callers.
    ar_.resize(m_);
    ai_.resize(m_);
    br_.resize(m_);
    bi_.resize(m_);
}

void RealFftPlan::forward(const float* in, std::complex<float>* out) const {
    float* xr = ar_.data();
    float* xi = ai_.data();
    float* yr = br_.data();
    float* yi = bi_.data();
    // `in` must hold 2 * m_ = n values; even samples form the real parts and odd samples the
    // imaginary parts.
    for (std::size_t j = 0; j < m_; ++j) {
        xr[j] = in[2 * j];
        xi[j] = in[2 * j + 1];
    }
    for (const Stage& st : stages_) {
        if (st.radix == 4) {
            radix4(st.n, st.s, st.w1r.data(), st.w1i.data(), st.w2r.data(), st.w2i.data(), st.w3r.data(),
                   st.w3i.data(), xr, xi, yr, yi);
        } else {
            radix2_last(st.s, xr, xi, yr, yi);
        }
        // After the swap the stage output is the next input, so after the loop xr and xi hold the
        // result whatever the stage count.
        std::swap(xr, yr);
        std::swap(xi, yi);
    }
    // Z = FFT of z_j = in_2j + i in_2j+1. With F = (Z_k + conj Z_(m-k)) / 2 and
    // G = (Z_k - conj Z_(m-k)) / 2i, X_k = F + e^(-2 pi i k / n) G.
    out[0] = {xr[0] + xi[0], 0.0f};
    // At k = 0, F is Re Z_0 (the sum of even samples) and G is Im Z_0 (the sum of odd samples).
    // Bin 0 is F + G, and bin m_ is F - G because e^(-i pi) = -1.
    out[m_] = {xr[0] - xi[0], 0.0f};
    for (std::size_t k = 1; k < m_; ++k) {
        const float zr = xr[k], zi = xi[k];
        // conj Z_(m-k); m_ - k stays within 1 ... m_ - 1.
        const float cr = xr[m_ - k], ci = -xi[m_ - k];
        const float fr = 0.5f * (zr + cr), fi = 0.5f * (zi + ci);
        const float dr = zr - cr, di = zi - ci;
        // Dividing by 2i is multiplying by -i / 2: (dr, di) becomes (di / 2, -dr / 2).
        const float gr = 0.5f * di, gi = -0.5f * dr;
        const float wr = split_r_[k], wi = split_i_[k];
        out[k] = {fr + (gr * wr - gi * wi), fi + (gr * wi + gi * wr)};
    }
}

}  // namespace tarsel::hear
