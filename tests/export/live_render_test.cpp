// What the live engine plays with neutral monitoring is what an export renders: the same chain
// code, the same settings, sample for sample once the chain's latency is taken off.
#include "engine/live_engine.hpp"
#include "engine/live_signals.hpp"
#include "export/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace selvo {
namespace {

double maxDiff(const float* a, const float* b, std::size_t n) {
    double m = 0;
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::abs(static_cast<double>(a[i]) - b[i]));
    return m;
}

TEST(LiveAndRender, NeutralPlaybackEqualsTheOfflineRender) {
    const MasteringSettings busy =
        *presetSettings("Club / EDM fort").value; // every module on, saturation included
    for (const MasteringSettings& s : {DEFAULT(), busy}) {
        const auto track = fixtures::toneTrack(44100, 1.5, 0.6);
        auto created = LiveEngine::create(s, LiveEngine::Output::Manual);
        ASSERT_TRUE(fixtures::isOk(created));
        auto e = std::move(*created.value);
        ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(track))));
        e->play();

        const std::size_t lat = static_cast<std::size_t>(e->latency());
        const std::size_t frames = track->buffer.frames();
        const std::size_t quanta = (frames + lat) / kQuantum + 2;
        std::vector<float> L(quanta * kQuantum), R(quanta * kQuantum);
        e->renderQuanta(L.data(), R.data(), quanta);

        const auto ref = renderOffline(track->buffer, s);
        ASSERT_TRUE(ref.ok()) << ref.error;
        ASSERT_EQ(ref.value->frames(), frames);
        EXPECT_LT(maxDiff(L.data() + lat, ref.value->L.data(), frames), 1e-5);
        EXPECT_LT(maxDiff(R.data() + lat, ref.value->R.data(), frames), 1e-5);
    }
}

} // namespace
} // namespace selvo
