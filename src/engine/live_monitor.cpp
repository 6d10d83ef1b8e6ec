// The live engine's monitoring and what the screen draws: A/B, equal volume, the meter and
// the display frame.
#include "engine/live_engine.hpp"

#include <cmath>
#include <cstdio>

namespace selvo {

// The sign shown is that of the correction, not of the measurement: matchDb is master minus
// source, so 3.24 gives "−3.2 dB" and -3.24 gives "+3.2 dB". The magnitude is printed without its
// sign because the text uses a true minus character, which printf would not write.
std::string matchText(bool matchOn, bool known, double matchDb) {
    if (!matchOn) return "Volume égal";
    if (!known) return "Volume égal · …";
    char num[32];
    std::snprintf(num, sizeof num, "%.1f", std::abs(matchDb));
    return std::string("Volume égal · ") + (matchDb > 0 ? "−" : "+") + num + " dB";
}

std::string abText(bool bypass) {
    return bypass ? "A/B · ORIGINAL" : "A/B · Original";
}

// Call with mu_ held. Both flags travel in one command, so the audio side never applies a new
// bypass with a stale equal-volume switch.
void LiveEngine::updateMonitor() {
    send(Command::monitor(bypass_, matchOn_));
}

void LiveEngine::sendMeterReset() {
    // The fresh loudness meter is made here, where allocating is fine; the audio side swaps it
    // in and the old one is freed here once the command is acknowledged.
    auto fresh = std::make_shared<LoudnessMeter>(SelvoMeter::makeLoudness(graph_->sampleRate()));
    // Read before send(), so that it holds the id of the reset command itself and can be compared
    // with the acknowledged one.
    resetCmd_ = nextId_;
    send(Command::resetMeter(fresh.get()), fresh);
    meter_.clearForReset();
}

void LiveEngine::setBypass(bool v) {
    std::lock_guard<std::mutex> lock(mu_);
    bypass_ = v;
    updateMonitor();
}

bool LiveEngine::bypass() {
    std::lock_guard<std::mutex> lock(mu_);
    return bypass_;
}

void LiveEngine::setMatch(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    matchOn_ = on;
    updateMonitor();
}

bool LiveEngine::matchOn() {
    std::lock_guard<std::mutex> lock(mu_);
    return matchOn_;
}

void LiveEngine::resetMeter() {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    sendMeterReset();
}

MeterSnapshot LiveEngine::meter() {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    return meter_;
}

// One lock and one sync() cover the transport, switches and meter, so these agree within a frame.
// Taking the limiter gain sets it back to 1, so a second caller would miss the reductions this one
// has taken.
void LiveEngine::frame(LiveFrame& f) {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    const AudioState& st = stateBox_.front();
    f.hasTrack = track_ != nullptr;
    f.playing = playing_;
    f.loop = loop_;
    f.bypass = bypass_;
    f.matchOn = matchOn_;
    f.pos = posLocked();
    f.duration = duration_;
    f.sampleRate = graph_->sampleRate();
    f.meter = meter_;
    f.meterCount = st.meterCount;
    f.limGR = graph_->takeLimiterGain();
    f.compReduction = st.compReduction;
    // A difference acknowledged before the latest clear belongs to the old measurement and counts
    // as unknown.
    f.matchKnown = st.matchKnown && st.ack >= clearCmd_;
    f.matchDb = f.matchKnown ? st.matchDb : 0.0;
    f.matchText = matchText(matchOn_, f.matchKnown, f.matchDb);
    f.abText = abText(bypass_);
    Analyser& an = graph_->analyser();
    f.spectrum.resize(static_cast<std::size_t>(an.frequencyBinCount()));
    an.getFloatFrequencyData(f.spectrum.data(), an.frequencyBinCount());
    f.scopeL.resize(1024);
    f.scopeR.resize(1024);
    graph_->anL().getFloatTimeDomainData(f.scopeL.data(), 1024);
    graph_->anR().getFloatTimeDomainData(f.scopeR.data(), 1024);
}

} // namespace selvo
