#include "dsp/fft.hpp"

#include "dsp/simd.hpp"

#include <cassert>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace selvo {

namespace {

// The butterflies are the track analysis's hottest loop; vectorising them needs more than -O2 allows.
template <class T> SELVO_O3 void transform(std::span<T> re, std::span<T> im) {
    const std::size_t n = re.size();
    assert(im.size() == n && (n & (n - 1)) == 0);
    if (n < 2) return;

    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j &= ~bit;
        j |= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }

    // The twiddle for offset k is the same in every block of a stage: it restarts at 1 and advances
    // by one complex multiplication per k. It is therefore advanced once per stage into a small
    // table and applied to all blocks: the same values as block by block, computed once.
    thread_local std::vector<double> twr, twi;
    twr.resize(n / 2);
    twi.resize(n / 2);
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const double wr = std::cos(angle), wi = std::sin(angle);
        const std::size_t h = len / 2;
        double cr = 1, ci = 0;
        for (std::size_t k = 0; k < h; ++k) {
            twr[k] = cr;
            twi[k] = ci;
            const double t = cr * wr - ci * wi;
            ci = cr * wi + ci * wr;
            cr = t;
        }
        for (std::size_t i = 0; i < n; i += len) {
            T* ra = re.data() + i;
            T* ia = im.data() + i;
            T* rb = ra + h;
            T* ib = ia + h;
            SELVO_IVDEP
            for (std::size_t k = 0; k < h; ++k) {
                const double xr = rb[k] * twr[k] - ib[k] * twi[k];
                const double xi = rb[k] * twi[k] + ib[k] * twr[k];
                const double ar = ra[k], ai = ia[k];
                rb[k] = static_cast<T>(ar - xr);
                ib[k] = static_cast<T>(ai - xi);
                ra[k] = static_cast<T>(ar + xr);
                ia[k] = static_cast<T>(ai + xi);
            }
        }
    }
}

} // namespace

void fft(std::span<float> re, std::span<float> im) {
    transform(re, im);
}

void fft(std::span<double> re, std::span<double> im) {
    transform(re, im);
}

} // namespace selvo
