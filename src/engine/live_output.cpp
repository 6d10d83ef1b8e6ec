// The live engine's sound output: opening it, noticing it is lost, opening it again.
#include "engine/live_engine.hpp"

namespace selvo {

// A static member can serve as a plain callback; self is the engine pointer that openOutput()
// passes.
void LiveEngine::deviceRender(void* self, float* L, float* R) {
    static_cast<LiveEngine*>(self)->audioQuantum(L, R);
}

Status LiveEngine::openOutput() {
    if (out_ == Output::Manual) return succeeded();
    auto opened = AudioDevice::open(static_cast<int>(graph_->sampleRate()), &LiveEngine::deviceRender, this);
    if (!opened.ok()) return opened.as<Done>();
    device_ = std::move(*opened.value);
    return succeeded();
}

// The statistics live in the device, so they are copied before it is destroyed; deviceStats()
// returns that copy while no device is open.
void LiveEngine::closeOutput() {
    if (device_) lastStats_ = device_->stats();
    device_.reset(); // waits for a callback in progress; the audio side is idle afterwards
}

// The order matters: closing first ends the callbacks, update() then takes the last state they
// published, and posLocked() must run while playing_ is still true, or it would return the old
// offset_ instead of the playhead.
void LiveEngine::loseOutput(const char* reason) {
    deviceError_ = reason;
    closeOutput();
    stateBox_.update();
    if (playing_) {
        offset_ = posLocked();
        playing_ = false;
    }
}

// Does nothing when a device is already open or the output is of another kind. The error text is
// cleared only once opening has succeeded.
Status LiveEngine::reopenOutput() {
    if (device_ || out_ != Output::Device) return succeeded();
    auto opened = openOutput();
    if (!opened.ok()) {
        deviceError_ = opened.detail;
        return opened;
    }
    deviceError_.clear();
    return opened;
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
