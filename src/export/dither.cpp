/*
 * Expands one 64-bit seed, given or drawn from the system, into the generator's four state words.
 */
#include "export/dither.hpp"

#include <random>

namespace selvo {

namespace {
std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
std::uint64_t systemSeed() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}
} // namespace

DitherSource::DitherSource() : DitherSource(systemSeed()) {}

DitherSource::DitherSource(std::uint64_t seed) {
    // Each call advances seed, so the words all differ and cannot all be zero, a state uniform()
    // would never leave.
    for (auto& s : s_) s = splitmix(seed);
}

} // namespace selvo
