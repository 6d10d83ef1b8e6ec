/*
 * Renders a LiveGraph directly, without the engine around it, and compares the sound, gains, meter
 * and playhead with an offline run, with the source or with computed values. A test sets the
 * monitor and the track, calls play, then renders quanta into a Capture that keeps growing. Output
 * leaves the graph latency() frames late, so comparisons start that far after the frame where play
 * began. The graph gets a bare pointer to the track's buffer, so each track is declared before its
 * graph and outlives it.
 */
#include "engine/live_graph.hpp"

#include "dsp/db.hpp"
#include "engine/live_signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace selvo {
namespace {

// An integer here, since it sizes arrays and counts frames. Divisions by it round down, which is
// why several render counts add a few quanta.
constexpr std::size_t Q = kQuantum;

// Successive renders append, so the size of L before a call is also the output frame at which that
// call's sound starts.
struct Capture {
    std::vector<float> L, R;
};

// Renders `quanta` quanta and appends them.
void render(LiveGraph& g, Capture& c, std::size_t quanta) {
    float l[Q], r[Q];
    for (std::size_t q = 0; q < quanta; ++q) {
        g.renderQuantum(l, r);
        c.L.insert(c.L.end(), l, l + Q);
        c.R.insert(c.R.end(), r, r + Q);
    }
}

// The chain run on its own, the way an offline render does it: the whole track, then the
// latency's worth of silence, with the first latency frames dropped.
Capture offlineRender(const LoadedTrack& t, const MasteringSettings& s) {
    auto chain = makeChain(t.buffer.sampleRate, ChainMode::Offline, s);
    const int lat = chainLatency(*chain);
    const std::size_t n = t.buffer.frames();
    Capture all;
    float inL[Q], inR[Q], outL[Q], outR[Q];
    // Steps in whole quanta until at least n + lat frames are out, so the copy below has enough to
    // read after skipping lat. The chain carries its state from one quantum to the next, so they
    // must be processed in order.
    for (std::size_t at = 0; at < n + static_cast<std::size_t>(lat); at += Q) {
        mixToStereo(t.buffer, at, Q, inL, inR);
        process(*chain, inL, inR, outL, outR, static_cast<int>(Q));
        all.L.insert(all.L.end(), outL, outL + Q);
        all.R.insert(all.R.end(), outR, outR + Q);
    }
    Capture c;
    c.L.assign(all.L.begin() + lat, all.L.begin() + lat + static_cast<std::ptrdiff_t>(n));
    c.R.assign(all.R.begin() + lat, all.R.begin() + lat + static_cast<std::ptrdiff_t>(n));
    return c;
}

// Largest difference between two samples at the same index, so a single wrong frame fails a
// comparison that an average would hide.
double maxDiff(const float* a, const float* b, std::size_t n) {
    double m = 0;
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::abs(static_cast<double>(a[i]) - b[i]));
    return m;
}

// Everything on that acts on a steady tone: EQ, compression, saturation, width, limiting.
MasteringSettings busySettings() {
    MasteringSettings s = DEFAULT();
    s.input = 3;
    s.eq.bands[1].g = 4;
    s.eq.bands[3].g = -3;
    s.comp.thr = -24;
    s.comp.ratio = 3;
    s.sat.on = true;
    s.sat.drive = 40;
    s.width.w = 140;
    s.lim.gain = 6;
    return s;
}

TEST(LiveGraph, NeutralMonitoringPlaysWhatAnOfflineRenderProduces) {
    for (const MasteringSettings& s : {DEFAULT(), busySettings()}) {
        const auto track = fixtures::toneTrack(44100, 2.0);
        LiveGraph g(44100, s);
        Capture out;
        // Played at once: the new chain's first glides are already over.
        g.setTrack(&track->buffer);
        g.play(0, false);
        const std::size_t start = out.L.size();
        // The division drops less than one quantum and two are added, so the capture holds more
        // than the track plus the latency.
        render(g, out, (track->buffer.frames() + g.latency()) / Q + 2);

        const Capture ref = offlineRender(*track, s);
        const std::size_t at = start + static_cast<std::size_t>(g.latency());
        const std::size_t n = ref.L.size();
        ASSERT_GE(out.L.size(), at + n);
        // 1e-5 is 100 dB below full scale: the live and offline paths must agree to within tiny
        // float differences, not bit for bit.
        EXPECT_LT(maxDiff(out.L.data() + at, ref.L.data(), n), 1e-5);
        EXPECT_LT(maxDiff(out.R.data() + at, ref.R.data(), n), 1e-5);
    }
}

TEST(LiveGraph, BypassHearsTheSourceAlignedWithTheMaster) {
    const auto track = fixtures::toneTrack(48000, 1.0);
    LiveGraph g(48000, busySettings());
    ASSERT_GT(g.latency(), 0);
    g.setMonitor(true, false);
    Capture out;
    render(g, out, 150); // the monitor glide (30 ms) has run its course after ten time constants
    // 150 quanta last 0.4 s. A plain exponential with a 30 ms time constant would still stand near
    // 1.6e-6, so the glide has to land exactly on its target. The zero-difference checks below
    // rely on it, as any trace of the master would show.
    EXPECT_DOUBLE_EQ(g.wetGain(), 0.0);
    EXPECT_DOUBLE_EQ(g.dryGain(), 1.0);
    g.setTrack(&track->buffer);
    g.play(0, false);
    const std::size_t start = out.L.size();
    // The track takes 375 quanta. The ten more give 1280 frames, and the latency must fit in them
    // because the comparison reads that far beyond the track's length.
    render(g, out, track->buffer.frames() / Q + 10);
    const std::size_t at = start + static_cast<std::size_t>(g.latency());
    const auto& src = track->buffer.channels;
    // Exactly zero: bypass may delay the source by the latency but must not scale or filter it,
    // even with busy settings in the chain.
    EXPECT_EQ(maxDiff(out.L.data() + at, src[0].data(), src[0].size()), 0.0);
    EXPECT_EQ(maxDiff(out.R.data() + at, src[1].data(), src[1].size()), 0.0);
}

TEST(LiveGraph, SettingsEditDuringPlaybackGlidesToTheNewValue) {
    MasteringSettings s = DEFAULT();
    s.eq.on = s.comp.on = s.width.on = s.lim.on = false;
    const int fs = 48000;
    const auto track = fixtures::makeTrack(fs, {fixtures::sine(fs, 1000, 0.25, fs * 2)});
    LiveGraph g(fs, s);
    Capture out;
    render(g, out, 100);
    g.setTrack(&track->buffer);
    g.play(0, false);
    render(g, out, 100);
    // Holds the capture by reference, so it also sees frames rendered after this point. It takes
    // absolute output frames, and windows of whole 48-frame periods of the 1 kHz tone, so the
    // result is a true peak.
    auto peakOver = [&](std::size_t from, std::size_t n) {
        double p = 0;
        for (std::size_t i = from; i < from + n; ++i)
            p = std::max(p, std::abs(static_cast<double>(out.L[i])));
        return p;
    };
    const double before = peakOver(out.L.size() - 960, 960);
    EXPECT_NEAR(before, 0.25, 1e-3);

    s.input = -6;
    g.setParams(chainParams(s));
    // The next frame to be rendered plus the latency: the first output frame that can carry the
    // edit.
    const std::size_t edit = out.L.size() + static_cast<std::size_t>(g.latency());
    render(g, out, 100);
    // 5 ms after the edit reaches the output: on its way (12 ms time constant), not there yet.
    const double early = peakOver(edit + 240 - 48, 96);
    EXPECT_LT(early, 0.25 * 0.95);
    EXPECT_GT(early, 0.25 * dbToG(-6) * 1.05);
    // 150 ms later: arrived.
    EXPECT_NEAR(peakOver(edit + 7200, 960), 0.25 * dbToG(-6), 1e-3);
}

TEST(LiveGraph, EqualVolumeTurnsTheLouderSideDownAndLeavesTheMeterAlone) {
    MasteringSettings s = DEFAULT();
    s.eq.on = s.comp.on = s.width.on = s.lim.on = false;
    s.input = 3; // the master 3 dB louder than the source
    const int fs = 48000;
    const auto track = fixtures::toneTrack(fs, 6.0);
    struct Case {
        bool bypass, matchOn;
        double wet, dry; // expected monitor gains, dB (-inf: silent)
    };
    // Only the louder side is turned down. The master is 3 dB louder, so matching lowers it by 3
    // dB, while the source stays at 0 dB when bypass selects it.
    const Case cases[] = {{false, false, 0, -INFINITY},
                          {true, false, -INFINITY, 0},
                          {false, true, -3, -INFINITY},
                          {true, true, -INFINITY, 0}};
    std::vector<MeterSnapshot> meters;
    for (const Case& c : cases) {
        // A new graph for each case, fed the same audio, so that the meter readings can be
        // compared exactly across cases.
        LiveGraph g(fs, s);
        g.setMonitor(c.bypass, c.matchOn);
        g.setTrack(&track->buffer);
        g.play(0, false);
        Capture out;
        render(g, out, static_cast<std::size_t>(5.0 * fs / Q));
        ASSERT_FALSE(std::isnan(g.matchDb()));
        EXPECT_NEAR(g.matchDb(), 3.0, 0.05);
        // A silent side has no finite level in dB, so it is expected at -240, the floor used here
        // for a gain of zero.
        EXPECT_NEAR(gToDb(g.wetGain()), std::isinf(c.wet) ? -240 : c.wet, 0.06) << c.bypass << c.matchOn;
        EXPECT_NEAR(gToDb(g.dryGain()), std::isinf(c.dry) ? -240 : c.dry, 0.06) << c.bypass << c.matchOn;
        meters.push_back(g.meter());
    }
    for (const MeterSnapshot& m : meters) {
        // Exact equality: the meter must read the master before the monitor gains, whichever side
        // is heard and however far it is turned down.
        EXPECT_EQ(m.I, meters[0].I);
        EXPECT_EQ(m.M, meters[0].M);
        EXPECT_EQ(m.tp, meters[0].tp);
        EXPECT_EQ(m.pk, meters[0].pk);
        EXPECT_EQ(m.corr, meters[0].corr);
    }
}

TEST(LiveGraph, MatchIgnoresAQuietSourceAndTakesTheFirstUsableValueUnsmoothed) {
    MasteringSettings s = DEFAULT();
    s.eq.on = s.comp.on = s.width.on = s.lim.on = false;
    s.input = -2;
    const int fs = 44100;
    const std::size_t n = static_cast<std::size_t>(fs) * 3;
    // Silence first (below the usable level), then a tone.
    std::vector<float> x(n, 0.0f);
    const auto tone = fixtures::sine(fs, 997, 0.5, n / 2);
    std::copy(tone.begin(), tone.end(), x.begin() + static_cast<std::ptrdiff_t>(n / 2));
    const auto track = fixtures::makeTrack(fs, {x});
    LiveGraph g(fs, s);
    g.setMonitor(false, true);
    g.setTrack(&track->buffer);
    g.play(0, false);
    Capture out;
    std::size_t q = 0;
    // 517 quanta are 66176 frames, 26 past the 66150 of silence. A match value this early would
    // mean that the quiet source had been used.
    for (; q * Q < n / 2; ++q) render(g, out, 1);
    EXPECT_TRUE(std::isnan(g.matchDb()));
    // From the first message with a usable source on: -2 dB right away (both followers rise
    // together, so their ratio is already the gain difference).
    while (std::isnan(g.matchDb()) && q++ * Q < n) render(g, out, 1);
    // Read at the first value that is not NaN. A value smoothed up from 0 would still be far from
    // -2 dB here.
    EXPECT_NEAR(g.matchDb(), -2.0, 0.05);
    // A gain of 0 has no logarithm, so 1e-12 replaces it, which is -240 dB; the tolerance then
    // accepts practically nothing but silence.
    EXPECT_NEAR(gToDb(g.dryGain() > 0 ? g.dryGain() : 1e-12), -240, 1e-9); // listening to the master
}

TEST(LiveGraph, SourceEndsAfterItsLastQuantumAndLoopsWhenAsked) {
    const int fs = 48000;
    // 1000 frames are not a multiple of 128: seven quanta reach frame 896 and the eighth holds the
    // last 104 frames and then silence.
    const auto track = fixtures::makeTrack(fs, {fixtures::sine(fs, 500, 0.5, 1000)});
    LiveGraph g(fs, DEFAULT());
    g.setTrack(&track->buffer);
    g.play(0, false);
    Capture out;
    render(g, out, 7); // 896 frames
    EXPECT_TRUE(g.playing());
    EXPECT_EQ(g.playhead(), 896);
    // The end shows after the quantum that contains it: playback stops, the playhead returns to 0
    // and the end is counted once.
    render(g, out, 1);
    EXPECT_FALSE(g.playing());
    EXPECT_EQ(g.playhead(), 0);
    EXPECT_EQ(g.endCount(), 1u);

    g.play(900, true);
    render(g, out, 1);
    EXPECT_TRUE(g.playing());
    EXPECT_EQ(g.playhead(), 28); // 100 frames to the end, then 28 from the top
    // 12800 more frames wrap this track a dozen times. A wrap is not an end, so endCount keeps the
    // 1 from the first part.
    render(g, out, 100);
    EXPECT_TRUE(g.playing());
    EXPECT_EQ(g.endCount(), 1u);
}

} // namespace
} // namespace selvo
