// Our forward real FFT of a power-of-two length: a complex FFT of half the length on the
// even and odd samples (radix-4 Stockham stages on separate real and imaginary arrays, so
// that the compiler vectorises them), then the split into the real input's spectrum.
// A plan is immutable once made; `forward` uses the scratch buffers of the plan, so one
// plan serves one thread at a time.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace tarsel::hear {

class RealFftPlan {
public:
    // `n` a power of two, at least 8.
    explicit RealFftPlan(std::size_t n);
    std::size_t length() const { return n_; }
    // X_k = sum_j in_j e^(-2 pi i j k / n), k = 0..n/2, unscaled; `in` n values, `out` n/2 + 1.
    void forward(const float* in, std::complex<float>* out) const;

private:
    struct Stage {
        std::size_t n;  // sequence length entering the stage
        std::size_t s;  // stride
        int radix;      // 4 or 2
        std::vector<float> w1r, w1i, w2r, w2i, w3r, w3i;  // twiddles W^p, W^2p, W^3p per p
    };
    std::size_t n_;
    std::size_t m_;  // n / 2, the complex length
    std::vector<Stage> stages_;
    std::vector<float> split_r_, split_i_;  // e^(-2 pi i k / n), k = 0..m
    mutable std::vector<float> ar_, ai_, br_, bi_;
};

}  // namespace tarsel::hear
