#include "live_engine.hpp"

#include "dsp/db.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace selvo {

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

// ---- construction and output ------------------------------------------------------------

LiveEngine::LiveEngine(const MasteringSettings& s, Output out) : out_(out), settings_(s) {
    chainParams(settings_, params_);
    graph_ = std::make_unique<LiveGraph>(kStartRate, settings_);
}

std::unique_ptr<LiveEngine> LiveEngine::create(const MasteringSettings& s, Output out, std::string& error) {
    std::unique_ptr<LiveEngine> e(new LiveEngine(s, out));
    if (!e->openOutput(error)) return nullptr;
    return e;
}

LiveEngine::~LiveEngine() {
    closeOutput();
}

void LiveEngine::deviceRender(void* self, float* L, float* R) {
    static_cast<LiveEngine*>(self)->audioQuantum(L, R);
}

bool LiveEngine::openOutput(std::string& error) {
    if (out_ == Output::Manual) return true;
    device_ =
        AudioDevice::open(static_cast<int>(graph_->sampleRate()), &LiveEngine::deviceRender, this, error);
    return device_ != nullptr;
}

void LiveEngine::closeOutput() {
    if (device_) lastStats_ = device_->stats();
    device_.reset(); // waits for a callback in progress; the audio side is idle afterwards
}

// ---- the audio thread ---------------------------------------------------------------------

void LiveEngine::applyCommand(const Command& c) {
    LiveGraph& g = *graph_;
    switch (c.kind) {
    case Command::Track:
        g.setTrack(static_cast<const LoadedTrack*>(c.ptr));
        break;
    case Command::Play:
        g.play(c.frame, c.a);
        break;
    case Command::Stop:
        g.stop();
        break;
    case Command::Monitor:
        g.setMonitor(c.a, c.b);
        break;
    case Command::ClearMatch:
        g.clearMatch();
        break;
    case Command::ResetMeter:
        // The fresh meter is swapped in; the old one goes back to the control side inside the
        // same object, which the control side frees once this command is acknowledged.
        g.resetMeter(*static_cast<LoudnessMeter*>(const_cast<void*>(c.ptr)));
        meterReset_ = c.id;
        meterAtReset_ = g.meterCount();
        break;
    }
    ack_ = c.id;
}

void LiveEngine::audioQuantum(float* L, float* R) {
    if (paramBox_.update()) {
        graph_->setParams(paramBox_.front());
        paramsTaken_.fetch_add(1, std::memory_order_release);
    }
    drainCommands();

    LiveGraph& g = *graph_;
    g.renderQuantum(L, R);

    AudioState& st = stateBox_.back();
    st.ack = ack_;
    st.playhead = g.playhead();
    st.playing = g.playing();
    st.meterCount = g.meterCount();
    st.meterReset = meterReset_;
    st.meterFresh = g.meterCount() != meterAtReset_;
    st.meter = g.meter();
    st.matchKnown = !std::isnan(g.matchDb());
    st.matchDb = st.matchKnown ? g.matchDb() : 0.0;
    st.compReduction = g.compReduction();
    stateBox_.publish();
}

void LiveEngine::renderQuanta(float* L, float* R, std::size_t n) {
    std::array<float, kQuantum> l{}, r{};
    for (std::size_t q = 0; q < n; ++q) {
        audioQuantum(l.data(), r.data());
        if (L) std::copy(l.begin(), l.end(), L + q * kQuantum);
        if (R) std::copy(r.begin(), r.end(), R + q * kQuantum);
    }
}

// ---- control side -------------------------------------------------------------------------

void LiveEngine::send(Command c, std::shared_ptr<const void> keep) {
    c.id = nextId_++;
    // The queue only fills if the audio thread has stopped pulling for a long while. The control
    // side waits for it a little (never the audio thread); an output that takes nothing for 2 s
    // counts as lost. A command is never dropped: the audio side may hold what it refers to.
    for (int tries = 0; !commands_.push(c); ++tries) {
        if (out_ == Output::Device && device_ && tries < 2000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (device_) loseOutput("the audio output stopped taking data");
        // Nothing else drains the queue now (manual output runs the audio side on this thread).
        drainCommands();
        applyCommand(c);
        break;
    }
    if (keep) retired_.push_back({c.id, std::move(keep)});
}

void LiveEngine::drainCommands() {
    Command d;
    while (commands_.pop(d)) applyCommand(d);
}

void LiveEngine::loseOutput(const char* reason) {
    deviceError_ = reason;
    closeOutput();
    stateBox_.update();
    if (playing_) {
        offset_ = posLocked();
        playing_ = false;
    }
}

void LiveEngine::sync() {
    if (device_ && deviceError_.empty() && device_->lost()) loseOutput("the audio output device was lost");
    if (!device_ && out_ == Output::Device) {
        // No audio thread any more: whatever is queued is applied here so that the state stays
        // coherent, and playback counts as stopped.
        drainCommands();
        graph_->stop();
        ack_ = nextId_ - 1;
        AudioState& st = stateBox_.back();
        st = stateBox_.front();
        st.ack = ack_;
        st.playing = false;
        st.playhead = graph_->playhead();
        stateBox_.publish();
    }
    stateBox_.update();
    const AudioState& st = stateBox_.front();
    while (!retired_.empty() && retired_.front().id <= st.ack) retired_.pop_front();
    if (st.meterCount != meterSeen_ && st.meterReset == resetCmd_ && st.meterFresh) meter_ = st.meter;
    meterSeen_ = st.meterCount;
    // End of track: the source this side started has stopped by itself.
    if (playing_ && st.ack >= playCmd_ && !st.playing) {
        playing_ = false;
        offset_ = 0;
    }
}

double LiveEngine::posLocked() {
    if (!track_) return 0;
    if (!playing_) return offset_;
    const AudioState& st = stateBox_.front();
    if (st.ack < playCmd_) return offset_; // the source has not started yet
    const double p = static_cast<double>(st.playhead) / graph_->sampleRate();
    return std::min(p, duration_);
}

void LiveEngine::startSource() {
    if (!track_) return;
    send({Command::Stop});
    if (offset_ >= duration_ - 0.02) offset_ = 0;
    Command c{Command::Play};
    c.a = loop_;
    c.frame = static_cast<std::int64_t>(std::llround(offset_ * graph_->sampleRate()));
    const std::uint64_t id = nextId_;
    send(c);
    playCmd_ = id;
    playing_ = true;
}

void LiveEngine::setSettings(const MasteringSettings& s) {
    std::lock_guard<std::mutex> lock(mu_);
    settings_ = s;
    chainParams(settings_, params_);
    paramBox_.publish(params_);
}

bool LiveEngine::loadTrack(std::shared_ptr<const LoadedTrack> track, std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    if (!track || track->buffer.frames() == 0 || track->buffer.sampleRate <= 0) {
        error = "empty track";
        return false;
    }
    // pause()
    if (playing_) {
        send({Command::Stop});
        playing_ = false;
    }
    const double rate = track->buffer.sampleRate;
    if (rate != graph_->sampleRate()) {
        closeOutput();
        rebuild(rate);
    }
    Command c{Command::Track};
    c.ptr = track.get();
    // The audio thread may read the previous track until it has taken this command: that one
    // is kept alive until then, and freed here.
    send(c, std::move(track_));
    track_ = std::move(track);
    duration_ = track_->buffer.duration();
    offset_ = 0;
    clearCmd_ = nextId_;
    send({Command::ClearMatch});
    sendMeterReset();
    return reopenOutput(error);
}

bool LiveEngine::reopenOutput(std::string& error) {
    if (device_ || out_ != Output::Device) return true;
    if (!openOutput(error)) {
        deviceError_ = error;
        return false;
    }
    deviceError_.clear();
    return true;
}

void LiveEngine::rebuild(double rate) {
    // The audio side is idle here (no device, or manual output on this thread).
    drainCommands();
    graph_ = std::make_unique<LiveGraph>(rate, settings_);
    paramBox_.publish(params_);
    graph_->setMonitor(bypass_, matchOn_);
    retired_.clear();
    ack_ = nextId_ - 1;
    AudioState& st = stateBox_.back();
    st = AudioState{};
    st.ack = ack_;
    st.meterReset = resetCmd_;
    stateBox_.publish();
    stateBox_.update();
    meterSeen_ = 0;
}

double LiveEngine::pos() {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    return posLocked();
}

void LiveEngine::play() {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    if (!track_) return;
    // After the output was lost (headphones unplugged, sound server restarted), playing again
    // tries to open it anew; while it cannot be opened the engine stays stopped where it was.
    std::string error;
    if (!reopenOutput(error)) return;
    startSource();
}

void LiveEngine::pause() {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    if (!playing_) return;
    offset_ = posLocked();
    send({Command::Stop});
    playing_ = false;
}

void LiveEngine::seek(double t) {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    if (!track_) return;
    if (!std::isfinite(t)) return;
    offset_ = clamp(t, 0.0, std::max(0.0, duration_ - 0.01));
    if (playing_) startSource();
}

void LiveEngine::setLoop(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    if (loop_ == on) return;
    loop_ = on;
    if (playing_) {
        offset_ = posLocked();
        startSource();
    }
}

bool LiveEngine::playing() {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    return playing_;
}

bool LiveEngine::loop() {
    std::lock_guard<std::mutex> lock(mu_);
    return loop_;
}

double LiveEngine::duration() {
    std::lock_guard<std::mutex> lock(mu_);
    return duration_;
}

void LiveEngine::updateMonitor() {
    Command c{Command::Monitor};
    c.a = bypass_;
    c.b = matchOn_;
    send(c);
}

void LiveEngine::sendMeterReset() {
    // The fresh loudness meter is made here, where allocating is fine; the audio side swaps it
    // in and the old one is freed here once the command is acknowledged.
    auto fresh = std::make_shared<LoudnessMeter>(SelvoMeter::makeLoudness(graph_->sampleRate()));
    Command r{Command::ResetMeter};
    r.ptr = fresh.get();
    resetCmd_ = nextId_;
    send(r, fresh);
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

double LiveEngine::sampleRate() {
    std::lock_guard<std::mutex> lock(mu_);
    return graph_->sampleRate();
}

int LiveEngine::latency() {
    std::lock_guard<std::mutex> lock(mu_);
    return graph_->latency();
}

std::string LiveEngine::deviceError() {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    return deviceError_;
}

AudioDevice::Stats LiveEngine::deviceStats() {
    std::lock_guard<std::mutex> lock(mu_);
    return device_ ? device_->stats() : lastStats_;
}

} // namespace selvo
