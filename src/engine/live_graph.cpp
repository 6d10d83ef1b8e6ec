/*
 * Renders the live signal path one quantum at a time: the source is read, run through the
 * mastering chain, and also kept as a dry copy delayed by the chain's latency. Both paths are
 * measured, then mixed with gliding gains into what is heard. The measurements feed back, since
 * each accepted loudness comparison updates a stored level difference that sets new gain targets.
 * Transport calls only change state that the next quantum reads.
 */
#include "live_graph.hpp"

#include "dsp/db.hpp"
#include "dsp/limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace selvo {

// The delay lines are sized from latency_, which is itself read from chain_, so members must be
// initialised in that order.
LiveGraph::LiveGraph(double sampleRate, const MasteringSettings& s)
    : fs_(sampleRate), chain_(makeChain(sampleRate, ChainMode::Live, s)), latency_(chainLatency(*chain_)),
      meter_(sampleRate), match_(sampleRate), matchDb_(std::numeric_limits<double>::quiet_NaN()),
      wetOut_(sampleRate, 1.0), dryOut_(sampleRate, 0.0), dlyL_(static_cast<std::size_t>(latency_), 0.0f),
      dlyR_(static_cast<std::size_t>(latency_), 0.0f), analyser_(8192, 0.82, -110, 0), anL_(1024),
      anR_(1024) {
    limiter(*chain_).onReport(&LiveGraph::onLimiterReport, this);
}

LiveGraph::~LiveGraph() = default;

double LiveGraph::compReduction() const {
    return selvo::compReduction(*chain_);
}

void LiveGraph::onLimiterReport(void* self, double g) {
    auto& m = static_cast<LiveGraph*>(self)->limMin_;
    double cur = m.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so g is tested again against the present value and a higher
    // gain never replaces a lower one.
    while (g < cur && !m.compare_exchange_weak(cur, g, std::memory_order_acq_rel)) {
    }
}

void LiveGraph::setTrack(const AudioBuffer* t) {
    stop();
    track_ = t;
    frames_ = t ? static_cast<std::int64_t>(t->frames()) : 0;
    playhead_ = 0;
}

void LiveGraph::play(std::int64_t startFrame, bool loop) {
    if (track_ == nullptr || frames_ == 0) return;
    // Starting at frames_ is allowed: with loop the read wraps to 0, without it the next quantum
    // is silent and ends playback.
    playhead_ = std::clamp<std::int64_t>(startFrame, 0, frames_);
    loop_ = loop;
    playing_ = true;
}

void LiveGraph::stop() {
    playing_ = false;
}

void LiveGraph::setMonitor(bool bypass, bool matchOn) {
    bypass_ = bypass;
    matchOn_ = matchOn;
    updateMonitor();
}

void LiveGraph::clearMatch() {
    matchDb_ = std::numeric_limits<double>::quiet_NaN();
    updateMonitor();
}

// Only the louder path is turned down, never the quieter one raised. With matchDb_ at +3 the wet
// path gets -3 dB; at -2 the dry path gets -2 dB. An unknown (NaN) difference counts as 0.
void LiveGraph::updateMonitor() {
    const double d = (matchOn_ && !std::isnan(matchDb_)) ? matchDb_ : 0.0;
    const double wet = d > 0 ? -d : 0.0;
    const double dry = d < 0 ? d : 0.0;
    wetOut_.setTargetAtTime(bypass_ ? 0.0 : dbToG(wet), kMonitorTau);
    dryOut_.setTargetAtTime(bypass_ ? dbToG(dry) : 0.0, kMonitorTau);
}

void LiveGraph::onMatch(const MatchReport& r) {
    // The floors keep the division and logarithm finite; near-silence leaves the last difference
    // in place.
    if (!playing_ || r.d < 1e-7 || r.w < 1e-9) return;
    const double diff = 10.0 * std::log10(r.w / r.d);
    matchDb_ = std::isnan(matchDb_) ? diff : matchDb_ + (diff - matchDb_) * kMatchSmoothing;
    updateMonitor();
}

void LiveGraph::readSource(float* L, float* R, bool& active) {
    active = playing_ && track_ != nullptr;
    if (!active) {
        std::fill(L, L + kQuantum, 0.0f);
        std::fill(R, R + kQuantum, 0.0f);
        return;
    }
    std::size_t n = 0;
    // A 200-frame track gives 128 frames, then 72, filled up with 56 zeros or, looped, with its
    // first 56 frames.
    while (n < static_cast<std::size_t>(kQuantum)) {
        if (playhead_ >= frames_) {
            if (!loop_) break;
            playhead_ = 0;
        }
        const auto take = static_cast<std::size_t>(
            std::min<std::int64_t>(kQuantum - static_cast<std::int64_t>(n), frames_ - playhead_));
        mixToStereo(*track_, static_cast<std::size_t>(playhead_), take, L + n, R + n);
        n += take;
        playhead_ += static_cast<std::int64_t>(take);
    }
    std::fill(L + n, L + kQuantum, 0.0f);
    std::fill(R + n, R + kQuantum, 0.0f);
    // The source's last quantum still carries its channels; it has ended from the next one on.
    if (!loop_ && playhead_ >= frames_) {
        playing_ = false;
        playhead_ = 0;
        ++endCount_;
    }
}

void LiveGraph::renderQuantum(float* outL, float* outR) {
    constexpr std::size_t Q = kQuantum;
    bool active = false;
    readSource(srcL_.data(), srcR_.data(), active);

    process(*chain_, srcL_.data(), srcR_.data(), wetL_.data(), wetR_.data(), kQuantum);

    // Dry path: the same source, late by the chain's latency.
    if (latency_ == 0) {
        std::copy_n(srcL_.data(), Q, dryL_.data());
        std::copy_n(srcR_.data(), Q, dryR_.data());
    } else {
        const std::size_t D = dlyL_.size();
        std::size_t p = dlyPos_;
        // Reading each slot before overwriting it makes the delay exactly D frames.
        for (std::size_t i = 0; i < Q; ++i) {
            dryL_[i] = dlyL_[p];
            dryR_[i] = dlyR_[p];
            dlyL_[p] = srcL_[i];
            dlyR_[p] = srcR_[i];
            if (++p == D) p = 0;
        }
        dlyPos_ = p;
    }

    if (meter_.process(wetL_.data(), wetR_.data(), Q)) ++meterCount_;
    if (match_.process(wetL_.data(), wetR_.data(), active ? dryL_.data() : nullptr,
                       active ? dryR_.data() : nullptr, Q))
        onMatch(match_.report());

    for (std::size_t i = 0; i < Q; ++i) {
        const double gw = wetOut_.next(), gd = dryOut_.next();
        outL[i] = static_cast<float>(gw * wetL_[i] + gd * dryL_[i]);
        outR[i] = static_cast<float>(gw * wetR_[i] + gd * dryR_[i]);
    }

    // The analysers take the mixed output, so they follow A/B, while the meter above reads the wet
    // path before its gain.
    analyser_.write(outL, outR, kQuantum);
    anL_.write(outL, nullptr, kQuantum);
    anR_.write(outR, nullptr, kQuantum);
}

} // namespace selvo
