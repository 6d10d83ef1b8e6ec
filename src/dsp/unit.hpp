#pragma once
// The contract every DSP unit of the chain follows:
// - construction prepares it (for a sample rate, where it has one) and takes all the memory it
//   will ever use;
// - process(inL, inR, outL, outR, n) runs n frames of two channels (in may alias out) and never
//   allocates, locks or waits;
// - reset() returns it to its freshly prepared state, its signal history cleared and its
//   parameters kept, and allocates nothing.
#include <concepts>

namespace selvo {

template <class U>
concept DspUnit = requires(U& u, const float* in, float* out, int n) {
    { u.process(in, in, out, out, n) } -> std::same_as<void>;
    { u.reset() }
    noexcept->std::same_as<void>;
};

} // namespace selvo
