#include "dsp/wave_shaper.hpp"

#include "dsp/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <numbers>

namespace selvo {

namespace {

constexpr double kPi = std::numbers::pi;

double sinc(double s) {
    return s == 0 ? 1.0 : std::sin(s) / s;
}
double blackman(double u) {
    return 0.42 - 0.5 * std::cos(2 * kPi * u) + 0.08 * std::cos(4 * kPi * u);
}

using V8 = float __attribute__((vector_size(32)));

// By reference: a vector argument or result would change the ABI where AVX is off.
inline void load8(V8& v, const float* p) {
    std::memcpy(&v, p, sizeof v);
}
inline void store8(float* p, const V8& v) {
    std::memcpy(p, &v, sizeof v);
}

// acc[j] += sum over i < taps of h[i]·x[j - i], for j < n, each output summing its taps in
// ascending order (one multiply and one add per tap). Blocks of 64 outputs keep their sums in
// eight vector registers across all taps, enough independent additions to hide their latency;
// then blocks of 8; then single outputs.
__attribute__((always_inline)) inline void firAccumulate(float* acc, const float* h, int taps, const float* x,
                                                         int n) {
    int j = 0;
    for (; j + 64 <= n; j += 64) {
        V8 a0, a1, a2, a3, a4, a5, a6, a7;
        load8(a0, acc + j);
        load8(a1, acc + j + 8);
        load8(a2, acc + j + 16);
        load8(a3, acc + j + 24);
        load8(a4, acc + j + 32);
        load8(a5, acc + j + 40);
        load8(a6, acc + j + 48);
        load8(a7, acc + j + 56);
        const float* xj = x + j;
        for (int i = 0; i < taps; ++i) {
            const float hi = h[i];
            const V8 hv = {hi, hi, hi, hi, hi, hi, hi, hi};
            const float* xi = xj - i;
            V8 v;
            load8(v, xi);
            a0 += hv * v;
            load8(v, xi + 8);
            a1 += hv * v;
            load8(v, xi + 16);
            a2 += hv * v;
            load8(v, xi + 24);
            a3 += hv * v;
            load8(v, xi + 32);
            a4 += hv * v;
            load8(v, xi + 40);
            a5 += hv * v;
            load8(v, xi + 48);
            a6 += hv * v;
            load8(v, xi + 56);
            a7 += hv * v;
        }
        store8(acc + j, a0);
        store8(acc + j + 8, a1);
        store8(acc + j + 16, a2);
        store8(acc + j + 24, a3);
        store8(acc + j + 32, a4);
        store8(acc + j + 40, a5);
        store8(acc + j + 48, a6);
        store8(acc + j + 56, a7);
    }
    for (; j + 8 <= n; j += 8) {
        V8 a;
        load8(a, acc + j);
        for (int i = 0; i < taps; ++i) {
            const float hi = h[i];
            const V8 hv = {hi, hi, hi, hi, hi, hi, hi, hi};
            V8 v;
            load8(v, x + j - i);
            a += hv * v;
        }
        store8(acc + j, a);
    }
    for (; j < n; ++j) {
        float a = acc[j];
        for (int i = 0; i < taps; ++i) a += h[i] * x[j - i];
        acc[j] = a;
    }
}

inline float shapeOne(const float* curve, int size, float x) {
    if (std::isnan(x)) x = 0;
    const double v = 0.5 * (size - 1) * (static_cast<double>(x) + 1.0);
    if (v <= 0) return curve[0];
    if (v >= size - 1) return curve[size - 1];
    const auto k = static_cast<int>(v);
    const double f = v - k;
    return static_cast<float>((1.0 - f) * curve[k] + f * curve[k + 1]);
}

#if defined(__x86_64__)
// shapeOne's arithmetic (same results bit for bit) four samples side by side: the position is
// clamped to the curve instead of branching, the two neighbouring points gathered.
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

__attribute__((target("avx2"))) void shapeBlockAvx2(const float* curve, int size, float* x, int n) {
    const __m256d scale = _mm256_set1_pd(0.5 * (size - 1));
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d last = _mm256_set1_pd(size - 1);
    const __m128i kMax = _mm_set1_epi32(size - 2);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 xf = _mm_loadu_ps(x + i);
        xf = _mm_and_ps(xf, _mm_cmpord_ps(xf, xf)); // NaN reads as 0
        __m256d v = _mm256_mul_pd(scale, _mm256_add_pd(_mm256_cvtps_pd(xf), one));
        v = _mm256_min_pd(_mm256_max_pd(v, zero), last);
        const __m128i k = _mm_min_epi32(_mm256_cvttpd_epi32(v), kMax);
        const __m256d f = _mm256_sub_pd(v, _mm256_cvtepi32_pd(k));
        const __m256d c0 = _mm256_cvtps_pd(_mm_i32gather_ps(curve, k, 4));
        const __m256d c1 = _mm256_cvtps_pd(_mm_i32gather_ps(curve + 1, k, 4));
        const __m256d r = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(one, f), c0), _mm256_mul_pd(f, c1));
        _mm_storeu_ps(x + i, _mm256_cvtpd_ps(r));
    }
    for (; i < n; ++i) x[i] = shapeOne(curve, size, x[i]);
}
#endif

} // namespace

float shapeSample(const float* curve, int size, float x) {
    return shapeOne(curve, size, x);
}

void shapeBlock(const float* curve, int size, float* x, int n) {
#if defined(__x86_64__)
    if (kAvx2) {
        shapeBlockAvx2(curve, size, x, n);
        return;
    }
#endif
    for (int i = 0; i < n; ++i) x[i] = shapeOne(curve, size, x[i]);
}

// The filters keep 64 outputs' sums in registers while walking the taps (eight lanes at a time);
// each output still sums its taps in ascending order. An AVX2 clone serves where the CPU has it.

Upsampler2x::Upsampler2x(int maxFrames, int taps)
    : h_(static_cast<std::size_t>(taps)), hist_(static_cast<std::size_t>(taps - 1 + maxFrames), 0.0f),
      acc_(static_cast<std::size_t>(maxFrames)) {
    for (int i = 0; i < taps; ++i)
        h_[static_cast<std::size_t>(i)] =
            static_cast<float>(sinc(kPi * (i - taps / 2 + 0.5)) * blackman((i + 0.5) / taps));
}

SELVO_AVX2_CLONES void Upsampler2x::process(const float* in, float* out, int n) {
    const int taps = static_cast<int>(h_.size());
    const int hist = taps - 1;
    float* buf = hist_.data();
    float* acc = acc_.data();
    std::memcpy(buf + hist, in, sizeof(float) * static_cast<std::size_t>(n));
    // Odd output j = sum over i of h[i]·x[j - i], with x[j - i] at buf[hist + j - i].
    std::fill(acc, acc + n, 0.0f);
    firAccumulate(acc, h_.data(), taps, buf + hist, n);
    for (int j = 0; j < n; ++j) {
        out[2 * j] = buf[hist + j - taps / 2];
        out[2 * j + 1] = acc[j];
    }
    std::memmove(buf, buf + n, sizeof(float) * static_cast<std::size_t>(hist));
}

// The centre tap reaches taps/4 even samples back, the odd taps taps/2 odd samples back.
Downsampler2x::Downsampler2x(int maxOutFrames, int taps)
    : odd_(static_cast<std::size_t>(taps / 2)),
      even_(static_cast<std::size_t>(taps / 4 + maxOutFrames), 0.0f),
      odd_hist_(static_cast<std::size_t>(taps / 2 + maxOutFrames), 0.0f),
      acc_(static_cast<std::size_t>(maxOutFrames)) {
    for (int t = 0; t < taps / 2; ++t) {
        const int i = 2 * t + 1;
        odd_[static_cast<std::size_t>(t)] = static_cast<float>(0.5 * sinc(0.5 * kPi * (i - taps / 2)) *
                                                               blackman(static_cast<double>(i) / taps));
    }
}

SELVO_AVX2_CLONES void Downsampler2x::process(const float* in, float* out, int n) {
    // With T taps, output j is centred on the high-rate sample 2j - T/2 (frame j - T/4):
    //   0.5·y[2j - T/2] + sum over t of odd[t]·y[2j - 2t - 1]
    // with y[2k] = even[k] and y[2k + 1] = odd[k], so y[2j - 2t - 1] = odd[j - t - 1].
    const int half = static_cast<int>(odd_.size()); // T/2
    const int evenHist = half / 2, oddHist = half;
    float* e = even_.data();
    float* o = odd_hist_.data();
    float* acc = acc_.data();
    for (int k = 0; k < n; ++k) {
        e[evenHist + k] = in[2 * k];
        o[oddHist + k] = in[2 * k + 1];
    }
    for (int j = 0; j < n; ++j) acc[j] = 0.5f * e[j];
    firAccumulate(acc, odd_.data(), half, o + oddHist - 1, n);
    std::memcpy(out, acc, sizeof(float) * static_cast<std::size_t>(n));
    std::memmove(e, e + n, sizeof(float) * static_cast<std::size_t>(evenHist));
    std::memmove(o, o + n, sizeof(float) * static_cast<std::size_t>(oddHist));
}

void Upsampler2x::reset() noexcept {
    std::fill(hist_.begin(), hist_.end(), 0.0f);
}

void Downsampler2x::reset() noexcept {
    std::fill(even_.begin(), even_.end(), 0.0f);
    std::fill(odd_hist_.begin(), odd_hist_.end(), 0.0f);
}

void WaveShaper::Lane::reset() noexcept {
    up1.reset();
    up2.reset();
    down1.reset();
    down2.reset();
    std::fill(delay.begin(), delay.end(), 0.0f);
    w = 0;
}

void WaveShaper::reset() noexcept {
    l_.reset();
    r_.reset();
}

WaveShaper::WaveShaper() : x2_(3 * kMaxFrames), x4_(4 * kMaxFrames) {}

bool WaveShaper::setCurve(const float* curve, int size) {
    if (curve == nullptr || size < 2) {
        size_ = 0;
        return true;
    }
    if (size > kMaxCurvePoints) return false;
    std::copy_n(curve, size, curve_.begin());
    size_ = size;
    return true;
}

void WaveShaper::Lane::process(const float* curve, int size, const float* in, float* out, int n, float* x2,
                               float* x4) {
    // The oversampling path always runs so that its filters hold the recent signal when a
    // curve is switched on.
    up1.process(in, x2, n);
    up2.process(x2, x4, 2 * n);
    if (size >= 2) shapeBlock(curve, size, x4, 4 * n);
    down1.process(x4, x2, 2 * n);
    float* shaped = x2 + 2 * n; // past the 2n samples down2 reads
    down2.process(x2, shaped, n);
    for (int i = 0; i < n; ++i) {
        const float dry = delay[static_cast<std::size_t>(w)];
        delay[static_cast<std::size_t>(w)] = in[i];
        if (++w == kLatency) w = 0;
        out[i] = size >= 2 ? shaped[i] : dry;
    }
}

void WaveShaper::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    // The stages' buffers hold kMaxFrames; every filter streams, so the pieces join seamlessly.
    for (int at = 0; at < n; at += kMaxFrames) {
        const int m = std::min(kMaxFrames, n - at);
        l_.process(curve_.data(), size_, inL + at, outL + at, m, x2_.data(), x4_.data());
        r_.process(curve_.data(), size_, inR + at, outR + at, m, x2_.data(), x4_.data());
    }
}

} // namespace selvo
