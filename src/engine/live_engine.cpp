// The live engine's core: construction, the audio thread's quantum, and the hand-over of
// commands, settings and tracks between the control side and the audio thread.
#include "live_engine.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace selvo {

// ---- construction -------------------------------------------------------------------------

LiveEngine::LiveEngine(const MasteringSettings& s, Output out) : out_(out), settings_(s) {
    chainParams(settings_, params_);
    graph_ = std::make_unique<LiveGraph>(kStartRate, settings_);
}

Outcome<std::unique_ptr<LiveEngine>> LiveEngine::create(const MasteringSettings& s, Output out) {
    std::unique_ptr<LiveEngine> e(new LiveEngine(s, out));
    if (auto opened = e->openOutput(); !opened.ok()) return opened.as<std::unique_ptr<LiveEngine>>();
    return Outcome<std::unique_ptr<LiveEngine>>::success(std::move(e));
}

LiveEngine::~LiveEngine() {
    closeOutput();
}

// ---- the audio thread ---------------------------------------------------------------------

void LiveEngine::applyCommand(const Command& c) {
    LiveGraph& g = *graph_;
    switch (c.kind) {
    case Command::Kind::Track:
        g.setTrack(c.track);
        break;
    case Command::Kind::Play:
        g.play(c.frame, c.loop);
        break;
    case Command::Kind::Stop:
        g.stop();
        break;
    case Command::Kind::Monitor:
        g.setMonitor(c.bypass, c.matchOn);
        break;
    case Command::Kind::ClearMatch:
        g.clearMatch();
        break;
    case Command::Kind::ResetMeter:
        // The fresh meter is swapped in; the old one goes back to the control side inside the
        // same object, which the control side frees once this command is acknowledged.
        g.resetMeter(*c.freshMeter);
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

// ---- control side: hand-over to the audio thread ------------------------------------------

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

void LiveEngine::setSettings(const MasteringSettings& s) {
    std::lock_guard<std::mutex> lock(mu_);
    settings_ = s;
    chainParams(settings_, params_);
    paramBox_.publish(params_);
}

Status LiveEngine::loadTrack(std::shared_ptr<const AudioBuffer> track) {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    if (!track || track->frames() == 0 || track->sampleRate <= 0)
        return Status::failure(kAudioDeviceUnavailable, "empty track");
    // pause()
    if (playing_) {
        send(Command::stop());
        playing_ = false;
    }
    const double rate = track->sampleRate;
    if (rate != graph_->sampleRate()) {
        closeOutput();
        rebuild(rate);
    }
    // The audio thread may read the previous track until it has taken this command: that one
    // is kept alive until then, and freed here.
    send(Command::setTrack(track.get()), std::move(track_));
    track_ = std::move(track);
    duration_ = track_->duration();
    offset_ = 0;
    clearCmd_ = nextId_;
    send(Command::clearMatch());
    sendMeterReset();
    return reopenOutput();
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

} // namespace selvo
