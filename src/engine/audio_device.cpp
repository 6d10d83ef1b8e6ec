/*
 * Plays stereo float audio through SDL, pulling it from a render function that yields 128 frames
 * at a time. open() builds the object, gives SDL its address and unpauses the device; from then on
 * SDL's audio thread enters through callback(), which times fill(). fill() bridges the device's
 * buffer size and the fixed quantum by keeping undelivered frames for the next call. The counters
 * are atomics, so another thread can read stats() without a lock.
 */
#include "audio_device.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <mutex>

namespace selvo {

namespace {
// SDL's audio subsystem is reference-counted by SDL itself; this keeps start-up calls from
// several control threads apart.
std::mutex& sdlMutex() {
    static std::mutex m;
    return m;
}
} // namespace

Outcome<std::unique_ptr<AudioDevice>> AudioDevice::open(int sampleRate, Render render, void* user) {
    using Result = Outcome<std::unique_ptr<AudioDevice>>;
    const auto unavailable = [](const char* sdl, const char* otherwise) {
        return Result::failure(kAudioDeviceUnavailable, sdl && *sdl ? sdl : otherwise);
    };
    std::lock_guard<std::mutex> lock(sdlMutex());
    if (sampleRate <= 0 || render == nullptr) return unavailable(nullptr, "invalid audio device request");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return unavailable(SDL_GetError(), "no audio driver");
    std::unique_ptr<AudioDevice> d(new AudioDevice());
    d->render_ = render;
    d->user_ = user;

    SDL_AudioSpec want{}, have{};
    want.freq = sampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    // About 20 ms, a whole number of quanta: short enough to hear edits at once, long enough to
    // ride out a busy machine's scheduling gaps.
    want.samples = static_cast<Uint16>(sampleRate > 64000 ? 2048 : 1024);
    want.callback = &AudioDevice::callback;
    want.userdata = d.get();
    // The final 0 permits no change of format, so the callback can count on float stereo.
    const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (dev == 0) {
        // Read before the subsystem shuts down, which could change SDL's error text.
        auto failed = unavailable(SDL_GetError(), "no audio output device");
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return failed;
    }
    d->dev_ = dev;
    d->rate_ = have.freq;
    d->bufferFrames_ = have.samples;
    // The device opens paused; rate_ must be set before this call because callback() divides by
    // it.
    SDL_PauseAudioDevice(dev, 0);
    return Result::success(std::move(d));
}

AudioDevice::~AudioDevice() {
    // A failed open() destroys the object while still holding the mutex, so returning here avoids
    // a deadlock and a second quit.
    if (dev_ == 0) return;
    std::lock_guard<std::mutex> lock(sdlMutex());
    SDL_CloseAudioDevice(dev_); // waits for a callback in progress
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

std::string AudioDevice::driver() const {
    const char* n = SDL_GetCurrentAudioDriver();
    return n ? n : "";
}

bool AudioDevice::lost() const {
    return SDL_GetAudioDeviceStatus(dev_) == SDL_AUDIO_STOPPED;
}

AudioDevice::Stats AudioDevice::stats() const {
    Stats s;
    s.callbacks = callbacks_.load(std::memory_order_relaxed);
    s.frames = frames_.load(std::memory_order_relaxed);
    s.underruns = underruns_.load(std::memory_order_relaxed);
    s.worstLoad = worstLoad_.load(std::memory_order_relaxed);
    return s;
}

void AudioDevice::fill(float* out, int frames) {
    int done = 0;
    while (done < frames) {
        // Both start at 0, so the first call renders at once. A request for 1000 frames takes 104
        // from the eighth quantum and leaves 24 for the next call.
        if (at_ == have_) {
            render_(user_, L_, R_);
            have_ = 128;
            at_ = 0;
        }
        const int take = std::min(frames - done, have_ - at_);
        for (int i = 0; i < take; ++i) {
            out[2 * (done + i)] = L_[at_ + i];
            out[2 * (done + i) + 1] = R_[at_ + i];
        }
        at_ += take;
        done += take;
    }
}

void AudioDevice::callback(void* self, std::uint8_t* stream, int len) {
    auto* d = static_cast<AudioDevice*>(self);
    const int frames = len / static_cast<int>(2 * sizeof(float));
    const Uint64 t0 = SDL_GetPerformanceCounter();
    d->fill(reinterpret_cast<float*>(stream), frames);
    const Uint64 t1 = SDL_GetPerformanceCounter();
    const double took = static_cast<double>(t1 - t0) / static_cast<double>(SDL_GetPerformanceFrequency());
    // In seconds: 1024 frames at 48000 Hz give about 21.3 ms.
    const double budget = static_cast<double>(frames) / d->rate_;
    const double load = budget > 0 ? took / budget : 0;
    // A separate load and store suffice because only this callback writes the value.
    if (load > d->worstLoad_.load(std::memory_order_relaxed))
        d->worstLoad_.store(load, std::memory_order_relaxed);
    if (load > 1.0) d->underruns_.fetch_add(1, std::memory_order_relaxed);
    d->callbacks_.fetch_add(1, std::memory_order_relaxed);
    d->frames_.fetch_add(static_cast<std::uint64_t>(frames), std::memory_order_relaxed);
}

void releaseThreadAudioState() {
    SDL_TLSCleanup();
}

} // namespace selvo
