// Every unit of the chain: reset() gives back the freshly prepared unit, bit for bit, without
// allocating or locking; process() neither allocates nor locks.
#include "alloc_counter.hpp"
#include "dsp/biquad_filter.hpp"
#include "dsp/compressor.hpp"
#include "dsp/gain_param.hpp"
#include "dsp/limiter.hpp"
#include "dsp/unit.hpp"
#include "dsp/wave_shaper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace selvo {
namespace {

constexpr double kFs = 44100;
// Kept a multiple of 128 because run() steps in blocks of 128 with no shorter last one: 4096 is 32
// whole blocks.
constexpr int kFrames = 4096;

// Loud noise with a few bursts: enough to fill every delay line and move every gain.
std::vector<float> noise(std::uint32_t seed, float level) {
    std::vector<float> x(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Stretches of 512 frames alternate between full level and a fifth of it, so at level 3
        // the peaks move between about 3 and 0.6 and a gain has to fall and recover.
        const float burst = (i / 512) % 2 == 0 ? 1.0f : 0.2f;
        // The top 24 bits of the seed, divided by 2^23 and less 1, give values from -1 up to just
        // under 1.
        x[static_cast<std::size_t>(i)] =
            level * burst * static_cast<float>(static_cast<double>(seed >> 8) / (1 << 23) - 1.0);
    }
    return x;
}

struct Output {
    // Sized on construction, so run() can write here inside a counted section without allocating.
    std::vector<float> l = std::vector<float>(kFrames), r = std::vector<float>(kFrames);
};

template <DspUnit U> void run(U& u, const std::vector<float>& l, const std::vector<float>& r, Output& o) {
    for (int at = 0; at < kFrames; at += 128) {
        const auto i = static_cast<std::size_t>(at);
        u.process(l.data() + i, r.data() + i, o.l.data() + i, o.r.data() + i, 128);
    }
}

// Builds a unit with its parameters set (the same each call).
template <DspUnit U>
void checkContract(const std::string& name, const std::function<std::unique_ptr<U>()>& make) {
    // The unit is first driven with louder, differently seeded noise than it is compared on, so
    // state that outlives reset() shows up as a difference in the second output.
    const auto a = noise(1, 3.0f), b = noise(2, 3.0f), c = noise(3, 0.7f), d = noise(4, 0.7f);
    auto used = make();
    Output first, again, expected;
    run(*used, a, b, first);
    const auto reset = test::heap::counted([&] { used->reset(); });
    EXPECT_EQ(reset.allocations, 0) << name;
    EXPECT_EQ(reset.locks, 0) << name;
    const auto processed = test::heap::counted([&] { run(*used, c, d, again); });
    EXPECT_EQ(processed.allocations, 0) << name;
    EXPECT_EQ(processed.locks, 0) << name;
    // The fresh unit comes from the same factory, so reset() has to keep the parameters set there:
    // a fall back to defaults would show in the exact comparisons below.
    auto fresh = make();
    run(*fresh, c, d, expected);
    EXPECT_EQ(again.l, expected.l) << name;
    EXPECT_EQ(again.r, expected.r) << name;
}

TEST(DspUnits, ResetGivesTheFreshUnitWithoutAllocating) {
    checkContract<GainNode>("gain", [] { return std::make_unique<GainNode>(kFs, 0.5); });
    checkContract<BiquadFilter>("peaking", [] {
        auto f = std::make_unique<BiquadFilter>(kFs, FilterType::Peaking);
        f->frequency.setValue(900);
        f->gain.setValue(6);
        return f;
    });
    checkContract<DynamicsCompressor>("compressor", [] {
        auto c = std::make_unique<DynamicsCompressor>(kFs);
        c->threshold.setValue(-30);
        c->ratio.setValue(4);
        return c;
    });
    checkContract<WaveShaper>("shaper", [] {
        auto w = std::make_unique<WaveShaper>();
        const float curve[] = {-0.8f, -0.6f, 0.0f, 0.6f, 0.8f};
        w->setCurve(curve, 5);
        return w;
    });
    checkContract<SelvoLimiter>("limiter", [] {
        auto l = std::make_unique<SelvoLimiter>(kFs);
        l->setCeiling(-3);
        l->setRelease(50);
        return l;
    });
}

} // namespace
} // namespace selvo
