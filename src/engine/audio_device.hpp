#pragma once
// The computer's sound output on SDL2: 32-bit float stereo at the rate asked for (SDL converts
// to the hardware), pulling 128-frame quanta from a render function on SDL's audio thread.
// SDL_AUDIODRIVER=dummy gives a clocked silent device; "disk" writes what is played to a file.
#include "base/outcome.hpp"
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace selvo {

// What a failure to open the sound output says, before the system's words.
inline constexpr const char* kAudioDeviceUnavailable = "Audio indisponible";

class AudioDevice {
  public:
    // Renders one quantum of 128 frames on the audio thread. Must not allocate, lock or wait.
    using Render = void (*)(void* user, float* L, float* R);

    struct Stats {
        std::uint64_t callbacks = 0; // device callbacks served
        std::uint64_t frames = 0;    // frames delivered
        // Callbacks whose rendering took longer than the audio they delivered: the device ran
        // dry (or would have) on those.
        std::uint64_t underruns = 0;
        double worstLoad = 0; // highest render time / buffer time seen (1 = the whole budget)
    };

    // Opens the default output and starts it. A failure says "Audio indisponible", with SDL's own
    // text as the detail.
    static Outcome<std::unique_ptr<AudioDevice>> open(int sampleRate, Render render, void* user);
    ~AudioDevice(); // stops the callback (waits for a running one) and closes the device
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    int sampleRate() const { return rate_; }
    int bufferFrames() const { return bufferFrames_; }
    std::string driver() const;
    // The device stopped on its own (unplugged, server gone).
    bool lost() const;
    Stats stats() const;

  private:
    AudioDevice() = default;
    static void callback(void* self, std::uint8_t* stream, int len);
    void fill(float* out, int frames);

    std::uint32_t dev_ = 0;
    int rate_ = 0, bufferFrames_ = 0;
    Render render_ = nullptr;
    void* user_ = nullptr;
    float L_[128] = {}, R_[128] = {};
    int have_ = 0, at_ = 0; // frames of the staged quantum, and how many were delivered
    std::atomic<std::uint64_t> callbacks_{0}, frames_{0}, underruns_{0};
    std::atomic<double> worstLoad_{0};
};

// Frees what the device layer keeps for the calling thread (SDL's per-thread error text and
// storage). A thread of our own that opened or closed outputs calls it before it ends.
void releaseThreadAudioState();

} // namespace selvo
