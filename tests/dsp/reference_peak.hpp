#pragma once
// A reference true-peak meter for the tests and benchmarks: 8x oversampling with a 64-tap
// Kaiser-windowed sinc per position (flat within 0.01 dB up to 0.47 of the sample rate), far
// finer than any meter the program ships. Slow; for checking masters, not for the program.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace selvo::testing {

class ReferencePeak {
  public:
    static constexpr int kTaps = 64, kLanes = 8, kCentre = 32;

    ReferencePeak() {
        const auto i0 = [](double x) {
            double sum = 1, term = 1;
            for (int k = 1; k < 60; ++k) {
                term *= (x / (2.0 * k)) * (x / (2.0 * k));
                sum += term;
            }
            return sum;
        };
        constexpr double beta = 9.0;
        for (int d = 0; d < kLanes; ++d) {
            double sum = 0;
            for (int j = 0; j < kTaps; ++j) {
                const double u = j - kCentre + d / static_cast<double>(kLanes);
                const double r = u / kCentre;
                const double s = u == 0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
                c_[static_cast<std::size_t>(d)][static_cast<std::size_t>(j)] =
                    s * i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0(beta);
                sum += c_[static_cast<std::size_t>(d)][static_cast<std::size_t>(j)];
            }
            for (auto& v : c_[static_cast<std::size_t>(d)]) v /= sum;
        }
    }

    // Largest |value| of one channel at 8 positions per sample interval (samples outside the
    // array are silence).
    double channel(const float* x, std::size_t n) const {
        double m = 0;
        for (std::size_t k = 0; k < n; ++k) m = std::max(m, std::fabs(static_cast<double>(x[k])));
        std::vector<float> p(n + 2 * kTaps, 0.0f); // the samples with silence around them
        std::copy(x, x + n, p.begin() + kTaps);
        for (std::size_t k = 0; k + 1 < n; ++k) {
            // Positions between x[k] and x[k + 1]: tap j weighs x[k + kCentre - j].
            const float* top = p.data() + kTaps + k + kCentre;
            for (int d = 1; d < kLanes; ++d) {
                const auto& c = c_[static_cast<std::size_t>(d)];
                double y = 0;
                for (int j = 0; j < kTaps; ++j) y += c[static_cast<std::size_t>(j)] * top[-j];
                m = std::max(m, std::fabs(y));
            }
        }
        return m;
    }
    double operator()(const float* L, const float* R, std::size_t n) const {
        return std::max(channel(L, n), channel(R, n));
    }

  private:
    std::array<std::array<double, kTaps>, kLanes> c_{};
};

} // namespace selvo::testing
