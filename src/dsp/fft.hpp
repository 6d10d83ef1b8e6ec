#pragma once
// The one Fourier transform: in-place forward radix-2 (kernel e^(-2*pi*i*k*n/N)), unscaled. re and
// im are equally long; the length must be a power of two. The arithmetic is double whatever the
// storage: the float form rounds to float between stages, the double form keeps every bit.
#include <span>

namespace selvo {

void fft(std::span<float> re, std::span<float> im);
void fft(std::span<double> re, std::span<double> im);

} // namespace selvo
