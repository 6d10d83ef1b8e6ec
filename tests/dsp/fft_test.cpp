/*
 * Feeds seeded random complex input through the fft and compares selected bins with a directly
 * summed DFT computed in double precision, once for float storage and once for double.
 */
#include "dsp/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace selvo {
namespace {

template <class T> std::vector<T> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<T> u(-1, 1);
    std::vector<T> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Both storage forms against the definition; the float form rounds between stages.
template <class T> void expectDirectTransform(double tolPerRootN) {
    for (std::size_t n : {1u, 2u, 8u, 64u, 4096u}) {
        auto re = noise<T>(n, 7), im = noise<T>(n, 8);
        std::vector<std::complex<double>> x(n);
        // The input is saved first because fft overwrites re and im with the spectrum.
        for (std::size_t i = 0; i < n; ++i) x[i] = {re[i], im[i]};
        fft(std::span<T>(re), std::span<T>(im));
        // Spot-check a few bins against the definition (the whole 4096-point DFT is too slow).
        for (std::size_t k : {std::size_t{0}, n / 3, n / 2, n - 1}) {
            std::complex<double> sum = 0;
            // Reducing k * i modulo n keeps the angle within one turn, so its rounding error does
            // not grow with the product: for n = 4096, k = i = 4095 gives 1.
            for (std::size_t i = 0; i < n; ++i)
                sum += x[i] * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * i % n) /
                                                  static_cast<double>(n));
            // The allowance grows with the root of n: at 4096 points it is 64 times the argument,
            // 6.4e-3 for float.
            const double tol = tolPerRootN * std::sqrt(static_cast<double>(n));
            EXPECT_NEAR(re[k], sum.real(), tol) << "n=" << n << " k=" << k;
            EXPECT_NEAR(im[k], sum.imag(), tol) << "n=" << n << " k=" << k;
        }
    }
}

TEST(Fft, MatchesDirectTransform) {
    expectDirectTransform<float>(1e-4);
    expectDirectTransform<double>(1e-12);
}

} // namespace
} // namespace selvo
