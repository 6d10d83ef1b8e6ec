/*
 * Passes recent audio from a writing thread to a reading one through a ring of atomics, and turns
 * it into a smoothed spectrum. write() stores samples and then publishes the running frame count;
 * snapshot() copies the newest frames and uses that count to detect an overrun. compute() windows
 * and transforms such a copy, blends it into the previous magnitudes and leaves decibels for both
 * frequency getters. The time-domain getter takes the copy directly and leaves the smoothing
 * alone.
 */
#include "dsp/analyser.hpp"

#include "dsp/fft.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace selvo {

namespace {
constexpr double kPi = std::numbers::pi;
// 32768 divides 2^64, so positions taken modulo the ring stay consistent even when the unsigned
// count wraps.
constexpr std::uint64_t kRing = static_cast<std::uint64_t>(Analyser::kRingSize);
} // namespace

// The size is first clamped to what the ring can hold, then rounded down: 5000 becomes 4096.
Analyser::Analyser(int fftSize, double smoothingTimeConstant, double minDecibels, double maxDecibels)
    : n_(std::clamp(fftSize, 32, kRingSize)), tau_(std::clamp(smoothingTimeConstant, 0.0, 1.0)),
      minDb_(minDecibels), maxDb_(maxDecibels), ring_(kRing) {
    // Round down to a power of two.
    int p = 32;
    while (p * 2 <= n_) p *= 2;
    n_ = p;
    const auto n = static_cast<std::size_t>(n_);
    for (auto& s : ring_) s.store(0.0f, std::memory_order_relaxed);
    window_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(i) / static_cast<double>(n);
        // Dividing by n, not n - 1, makes the window periodic: 0 at i = 0 and 1 at i = n/2.
        window_[i] = 0.42 - 0.5 * std::cos(2 * kPi * u) + 0.08 * std::cos(4 * kPi * u);
    }
    smoothed_.assign(n / 2, 0.0);
    db_.assign(n / 2, -std::numeric_limits<double>::infinity());
    re_.resize(n);
    im_.resize(n);
    frame_.resize(n);
}

void Analyser::write(const float* inL, const float* inR, int n) {
    // Relaxed is enough here, since only the writer changes the count.
    std::uint64_t at = written_.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i, ++at) {
        const float m = inR ? 0.5f * (inL[i] + inR[i]) : inL[i];
        ring_[static_cast<std::size_t>(at % kRing)].store(m, std::memory_order_relaxed);
    }
    // Release order makes the samples stored above visible to a reader that acquires this count.
    written_.store(at, std::memory_order_release);
}

void Analyser::snapshot(float* out, int count) const {
    // The writer may run on while we copy; a copy is good if none of its samples was overwritten.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::uint64_t end = written_.load(std::memory_order_acquire);
        // With end = 100 and count = 128, the first 28 positions wrap to huge values and read as
        // zeros; the 29th is position 0.
        const std::uint64_t first = end - static_cast<std::uint64_t>(count); // may wrap below 0: zeros
        for (int i = 0; i < count; ++i) {
            const std::uint64_t at = first + static_cast<std::uint64_t>(i);
            out[i] = at >= end ? 0.0f // before the first frame ever written (wrapped)
                               : ring_[static_cast<std::size_t>(at % kRing)].load(std::memory_order_relaxed);
        }
        // Keeps the sample loads above from moving past the second read of the count.
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t now = written_.load(std::memory_order_relaxed);
        // The oldest sample copied is overwritten once the writer gets more than kRing - count
        // frames ahead: 24576 for a count of 8192. After eight failed attempts the last copy stays
        // in `out`.
        if (now - end <= kRing - static_cast<std::uint64_t>(count)) return;
    }
}

void Analyser::getFloatTimeDomainData(float* out, int count) const {
    snapshot(out, std::min(count, n_));
}

void Analyser::resetSmoothing() {
    std::fill(smoothed_.begin(), smoothed_.end(), 0.0);
    // Forces the next compute() to run even when no frame has arrived since.
    lastComputed_ = UINT64_MAX;
}

void Analyser::compute() {
    const std::uint64_t end = written_.load(std::memory_order_acquire);
    if (end == lastComputed_) return;
    lastComputed_ = end;
    snapshot(frame_.data(), n_);
    const auto n = static_cast<std::size_t>(n_);
    for (std::size_t i = 0; i < n; ++i) {
        re_[i] = frame_[i] * window_[i];
        im_[i] = 0.0;
    }
    fft(re_, im_);
    const double scale = 1.0 / static_cast<double>(n);
    // The input is real, so the upper half of the transform only mirrors the lower.
    for (std::size_t k = 0; k < n / 2; ++k) {
        // Smoothing acts on linear magnitude, not decibels. With tau 0.82, a steady level of 1
        // reads 0.18, then 0.3276.
        double v = tau_ * smoothed_[k] + (1.0 - tau_) * std::hypot(re_[k], im_[k]) * scale;
        // A non-finite value would otherwise feed back into this bin on every later read.
        if (!std::isfinite(v)) v = 0;
        smoothed_[k] = v;
        db_[k] = 20.0 * std::log10(v); // an exact 0 gives -infinity
    }
}

void Analyser::getFloatFrequencyData(float* out, int count) {
    compute();
    const int m = std::min(count, n_ / 2);
    for (int k = 0; k < m; ++k) out[k] = static_cast<float>(db_[static_cast<std::size_t>(k)]);
}

void Analyser::getByteFrequencyData(std::uint8_t* out, int count) {
    compute();
    const int m = std::min(count, n_ / 2);
    const double range = maxDb_ - minDb_;
    for (int k = 0; k < m; ++k) {
        // With a range of -110 to 0 dB, -55 dB gives 127; -infinity clamps to 0.
        const double v = std::floor(255.0 / range * (db_[static_cast<std::size_t>(k)] - minDb_));
        // An empty range can give infinity times 0, a NaN, which has no valid conversion to an
        // integer.
        out[k] = static_cast<std::uint8_t>(std::isnan(v) ? 0 : std::clamp(v, 0.0, 255.0));
    }
}

} // namespace selvo
