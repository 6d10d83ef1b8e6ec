// The live engine's transport: position, play, pause, seek and loop, as the control side sees
// them.
#include "engine/live_engine.hpp"

#include "dsp/db.hpp"

#include <algorithm>
#include <cmath>

namespace selvo {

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
    send(Command::stop());
    if (offset_ >= duration_ - 0.02) offset_ = 0;
    const std::uint64_t id = nextId_;
    send(Command::play(static_cast<std::int64_t>(std::llround(offset_ * graph_->sampleRate())), loop_));
    playCmd_ = id;
    playing_ = true;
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
    if (!reopenOutput().ok()) return;
    startSource();
}

void LiveEngine::pause() {
    std::lock_guard<std::mutex> lock(mu_);
    sync();
    if (!playing_) return;
    offset_ = posLocked();
    send(Command::stop());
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

} // namespace selvo
