#pragma once
// The one conversion of stored samples to 32-bit float, shared by every reader: through double,
// (s - bias) * scale, then rounded once to float.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace selvo {

// n samples of type T, `stride` samples apart, from `src` (any alignment).
template <typename T>
void convertSamples(const std::uint8_t* src, std::size_t stride, std::size_t n, float* out, double scale,
                    double bias) {
    for (std::size_t i = 0; i < n; ++i) {
        T s;
        std::memcpy(&s, src + i * stride * sizeof(T), sizeof(T));
        out[i] = static_cast<float>((static_cast<double>(s) - bias) * scale);
    }
}

} // namespace selvo
