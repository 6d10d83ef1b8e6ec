#pragma once
// Uniform random numbers for the dither of the encoders: xoshiro256+ giving doubles in [0, 1).
// Fast enough to draw two numbers per sample of a whole master; seeded from the system unless a
// test gives a seed.
#include <cstdint>

namespace selvo {

class DitherSource {
  public:
    DitherSource(); // seeded from std::random_device
    explicit DitherSource(std::uint64_t seed);

    double uniform() {
        const std::uint64_t r = s_[0] + s_[3];
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = (s_[3] << 45) | (s_[3] >> 19);
        return static_cast<double>(r >> 11) * 0x1.0p-53;
    }
    // u1 - u2: triangular over (-1, 1).
    double triangular() {
        const double u1 = uniform();
        return u1 - uniform();
    }

  private:
    std::uint64_t s_[4];
};

} // namespace selvo
