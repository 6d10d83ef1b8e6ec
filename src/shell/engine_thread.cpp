/*
 * Runs the live engine on a thread of its own and feeds it by wishes instead of direct calls.
 * Callers record the latest value of each wish under m_ and raise wishSeq_; run() swaps the whole
 * batch out, applies it with the lock released, then sets appliedSeq_ to the count it took, which
 * is what settle() waits for. Display frames are published only while polled() has been called
 * within the last second.
 */
#include "shell/engine_thread.hpp"

#include "engine/audio_device.hpp"

#include <cmath>
#include <utility>

namespace selvo {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kReady = "Prêt";
constexpr auto kFramePeriod = std::chrono::milliseconds(15); // while the document polls
constexpr auto kPlayPeriod = std::chrono::milliseconds(100); // playing, nobody polling
constexpr auto kPollingFor = std::chrono::seconds(1);

} // namespace

EngineThread::EngineThread(SettingsDoor& settings, FramePool& frames, LiveEngine::Output output)
    : settings_(settings), frames_(frames), output_(output) {
    matchText_ = live_.matchText = matchText(false, false, 0);
    engineText_ = kReady;
    live_.spectrum.reserve(kFrameBins);
    live_.scopeL.reserve(kFrameScope);
    live_.scopeR.reserve(kFrameScope);
    wishSeq_ = 1; // opening the output counts as the first wish (settle() waits for it)
    // Started last, because run() uses the texts, the reserved buffers and the wish count set
    // above.
    thread_ = std::thread([this] { run(); });
}

EngineThread::~EngineThread() {
    stop();
}

// The flag is set under the lock so that the thread cannot miss it between its test and its wait.
// The joinable() test allows a second call, as when Desk stops the thread and this destructor then
// does so again.
void EngineThread::stop() {
    {
        std::lock_guard g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void EngineThread::loadTrack(std::shared_ptr<const LoadedTrack> track, std::uint64_t rev) {
    std::lock_guard g(m_);
    wishes_.track = std::move(track);
    wishes_.trackRev = rev;
    wishes_.play = -1; // loading pauses
    // The shown state follows at once, so a "toggle" arriving before the engine has the track
    // means play.
    playing_ = false;
    wakeLocked();
}

std::uint64_t EngineThread::polled() {
    std::lock_guard g(m_);
    const auto now = Clock::now();
    // After a second without polls the thread may be waiting with no time limit, so this poll has
    // to wake it. During steady polling it wakes by itself at each frame period.
    const bool kick = now - lastPoll_ > kPollingFor; // the thread was not producing frames
    lastPoll_ = now;
    if (kick) cv_.notify_one();
    return textsRev_;
}

EngineThread::Texts EngineThread::texts() {
    std::lock_guard g(m_);
    return {bypass_, matchText_, engineText_};
}

void EngineThread::wakeLocked() {
    ++wishSeq_;
    cv_.notify_one();
}

void EngineThread::settingsChanged() {
    std::lock_guard g(m_);
    wishes_.settings = true;
    wakeLocked();
}

Status EngineThread::transport(const Json& req) {
    const auto op = req.find("op");
    if (op == req.end() || !op->is_string()) return Status::failure("op attendu");
    const std::string name = op->get<std::string>();
    // Stores one switch twice: in the wish for the engine, and in the member that remembers the
    // state asked for. Of these members only bypass_ is part of Texts, so only it moves the texts
    // revision.
    auto flag = [&](std::optional<bool>& slot, bool& shown) {
        const auto on = req.find("on");
        if (on == req.end() || !on->is_boolean()) return Status::failure("on attendu (true ou false)");
        std::lock_guard g(m_);
        slot = shown = on->get<bool>();
        if (&shown == &bypass_) ++textsRev_;
        wakeLocked();
        return succeeded();
    };
    if (name == "loop") return flag(wishes_.loop, loop_);
    if (name == "ab") return flag(wishes_.bypass, bypass_);
    if (name == "match") return flag(wishes_.match, matchOn_);
    if (name == "seek") {
        const auto t = req.find("t");
        // JSON numbers are also checked for being finite, so infinity and NaN never become a seek
        // wish.
        if (t == req.end() || !t->is_number() || !std::isfinite(t->get<double>()))
            return Status::failure("t attendu (secondes)");
        std::lock_guard g(m_);
        wishes_.seek = t->get<double>();
        wakeLocked();
        return succeeded();
    }
    std::lock_guard g(m_);
    if (name == "toggle") {
        // Toggles work on the state last asked for, not on the engine's. Two quick ones while
        // paused give play = 1, then play = 0, and the engine receives only the pause.
        playing_ = !playing_;
        wishes_.play = playing_ ? 1 : 0;
    } else if (name == "play" || name == "pause") {
        playing_ = name == "play";
        wishes_.play = playing_ ? 1 : 0;
    } else if (name == "home") {
        wishes_.seek = 0.0;
    } else if (name == "meterReset") {
        wishes_.meterReset = true;
    } else {
        return Status::failure("op inconnue : " + name);
    }
    wakeLocked();
    return succeeded();
}

void EngineThread::resetMeter() {
    std::lock_guard g(m_);
    wishes_.meterReset = true;
    wakeLocked();
}

std::string EngineThread::engineText() {
    std::lock_guard g(m_);
    return engineText_;
}

void EngineThread::settle() {
    std::unique_lock g(m_);
    // The target is fixed on entry, so wishes made later by other threads do not prolong the wait.
    const std::uint64_t target = wishSeq_;
    cv_.notify_one();
    settled_.wait(g, [&] { return appliedSeq_ >= target || stop_; });
}

// ---- the engine thread ---------------------------------------------------------------------------

void EngineThread::apply(Wishes& w, const MasteringSettings& s) {
    LiveEngine* e = owned_.get();
    if (w.track) {
        // The engine holds the frames; the alias keeps the whole track alive with them. A lost
        // output shows through deviceError().
        if (e) (void)e->loadTrack({w.track, &w.track->buffer});
        current_ = w.track;
        engineTrackRev_ = w.trackRev;
    }
    // Without an engine the track has still been remembered above, which lets publishFrame()
    // describe it; the other wishes are dropped.
    if (!e) return;
    if (w.settings) e->setSettings(s);
    if (w.loop) e->setLoop(*w.loop);
    // The seek comes before play, so that playback starts from the new position.
    if (w.seek) e->seek(*w.seek);
    if (w.play == 1) e->play();
    if (w.play == 0) e->pause();
    if (w.bypass) e->setBypass(*w.bypass);
    if (w.match) e->setMatch(*w.match);
    if (w.meterReset) e->resetMeter();
}

void EngineThread::publishFrame() {
    LiveEngine* e = owned_.get();
    std::string lost; // the output's failure, if any (empty: no allocation)
    if (e) {
        e->frame(live_);
        lost = e->deviceError();
        // Compared for difference, not for growth: a count that falls back, say from 40 to 0,
        // still moves meterSeq_ forward.
        if (live_.meterCount != meterCount_) {
            meterCount_ = live_.meterCount;
            ++meterSeq_;
        }
    } else if (current_) {
        // Without a sound output the track is still loaded and described.
        live_.hasTrack = true;
        live_.duration = current_->buffer.duration();
        live_.sampleRate = current_->buffer.sampleRate;
    }
    const bool audioOk = e && lost.empty();
    frames_.publish(live_, audioOk, meterSeq_, engineTrackRev_);
    // The texts are copied only when they change.
    std::lock_guard g(m_);
    bool changed = false;
    if (live_.matchText != matchText_) {
        matchText_ = live_.matchText;
        changed = true;
    }
    if (e) {
        // A play or pause recorded since the batch was taken wins over the engine's state, which
        // does not know of it yet; otherwise the next toggle would go the wrong way.
        playing_ = wishes_.play >= 0 ? wishes_.play == 1 : live_.playing;
        if (audioOk && engineText_ != kReady) {
            engineText_ = kReady;
            changed = true;
        } else if (!audioOk && engineText_ != audioUnavailable(lost)) {
            engineText_ = audioUnavailable(lost);
            changed = true;
        }
    }
    if (changed) ++textsRev_;
}

void EngineThread::run() {
    {
        std::lock_guard g(m_);
        // Cleared before the settings are read below: a change made earlier is in that reading,
        // and one made later raises the flag again.
        wishes_.settings = false;
    }
    MasteringSettings s = settings_.settings();
    if (auto created = LiveEngine::create(s, output_); created.ok()) {
        owned_ = std::move(*created.value);
        // The release store pairs with the acquire load in engine(), so a caller that sees the
        // pointer sees a fully built engine.
        engine_.store(owned_.get(), std::memory_order_release);
    } else {
        std::lock_guard g(m_);
        engineText_ = withReason(created);
        ++textsRev_;
    }
    // Set one period back so that the first frame is due immediately.
    auto lastFrame = Clock::now() - kFramePeriod;
    std::unique_lock g(m_);
    while (!stop_) {
        // Sleeps only when nothing is pending. The first pass goes straight through, since the
        // constructor left wishSeq_ at 1 and appliedSeq_ at 0. A timeout or a spurious wake just
        // applies an empty batch.
        if (wishSeq_ == appliedSeq_) {
            if (Clock::now() - lastPoll_ <= kPollingFor)
                cv_.wait_until(g, lastFrame + kFramePeriod);
            else if (playing_)
                cv_.wait_for(g, kPlayPeriod);
            else
                cv_.wait(g);
        }
        if (stop_) break;
        Wishes w = std::exchange(wishes_, Wishes{});
        // Read under the same lock as the exchange, so the count covers exactly the wishes in w.
        const std::uint64_t taken = wishSeq_;
        const bool polled = Clock::now() - lastPoll_ <= kPollingFor;
        g.unlock();
        // Read with m_ released, because the door's callback, settingsChanged(), takes m_ itself.
        if (w.settings) s = settings_.settings();
        apply(w, s);
        w = Wishes{}; // a replaced track is released here, off the lock
        const auto t = Clock::now();
        if (polled && t - lastFrame >= kFramePeriod) {
            lastFrame = t;
            publishFrame();
            g.lock();
        } else if (owned_ && !polled) {
            // Nobody draws: still notice the end of the track for "toggle".
            const bool p = owned_->playing();
            g.lock();
            if (wishes_.play < 0) playing_ = p;
        } else {
            g.lock();
        }
        // Not wishSeq_, which may have grown during apply(): those wishes are still waiting, and
        // the next pass must not sleep on them.
        appliedSeq_ = taken;
        settled_.notify_all();
    }
    g.unlock();
    // Withdrawn before the engine is destroyed, so that engine() gives null from here on.
    engine_.store(nullptr, std::memory_order_release);
    owned_.reset();
    current_.reset();
    releaseThreadAudioState();
}

} // namespace selvo
