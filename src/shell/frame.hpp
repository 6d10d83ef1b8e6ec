#pragma once
// The display frame: its binary layout (a header of float64 slots, then the spectrum and the two
// scope channels as float32), and the pool it travels through. The engine thread writes each new
// frame into a back buffer and swaps it to the front; readers copy the front into a recycled
// buffer their reply borrows, so polling allocates nothing once warm.
#include "engine/live_engine.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace selvo {

static_assert(std::endian::native == std::endian::little, "the frame is written little-endian");

inline constexpr int kFrameVersion = 1;
inline constexpr std::size_t kFrameHeader = 48;  // float64 values
inline constexpr std::size_t kFrameBins = 4096;  // float32 spectrum values
inline constexpr std::size_t kFrameScope = 1024; // float32 samples per scope channel
inline constexpr std::size_t kFrameBytes = kFrameHeader * 8 + (kFrameBins + 2 * kFrameScope) * 4;

// Header slots.
enum FrameSlot : std::size_t {
    kSlotVersion = 0,
    kSlotFlags,
    kSlotPos,
    kSlotDuration,
    kSlotRate,
    kSlotM,
    kSlotS,
    kSlotI,
    kSlotTpL,
    kSlotTpR,
    kSlotPkL,
    kSlotPkR,
    kSlotRmsL,
    kSlotRmsR,
    kSlotCorr,
    kSlotLimGR,
    kSlotComp,
    kSlotMatchDb,
    kSlotSettingsRev,
    kSlotTextsRev,
    kSlotJobProgress,
    kSlotMeterSeq,
    kSlotBins,
    kSlotScopeLen,
    kSlotTrackRev
};
enum FrameFlag : unsigned {
    kFlagHasTrack = 1u << 0,
    kFlagPlaying = 1u << 1,
    kFlagLoop = 1u << 2,
    kFlagBypass = 1u << 3,
    kFlagMatchOn = 1u << 4,
    kFlagMatchKnown = 1u << 5,
    kFlagJobRunning = 1u << 6,
    kFlagAudioOk = 1u << 7
};

// The layout above as the page reads it: {"version","header","bins","scope","bytes",
// "slots":{"VERSION":0,…},"flags":{"hasTrack":1,…}}, in the page's names.
nlohmann::ordered_json frameLayout();

// Writes the engine's part of a frame (everything but the desk's counters) into `out`
// (kFrameBytes long). Missing spectrum or scope values are written as silence.
void encodeFrame(const LiveFrame& f, bool audioOk, double limGR, std::uint64_t meterSeq,
                 std::uint64_t trackRev, std::uint8_t* out);
// Reads header slot `slot` of an encoded frame.
double frameSlot(std::string_view frame, std::size_t slot);

// The desk's counters, written into an encoded frame on its way out: the job's flag and
// progress (-1 without a job), the settings' and the texts' revisions.
struct FrameCounters {
    bool jobRunning = false;
    double jobProgress = -1;
    std::uint64_t settingsRev = 0, textsRev = 0;
};
void stampFrame(std::string& frame, const FrameCounters& c);

// The newest frame and the buffers lent to readers, under one short lock.
class FramePool {
  public:
    FramePool(); // holds a blank frame until the first publish
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // The engine thread only: encodes `f` and makes it the newest frame. The limiter's gain
    // reduction shown is the deepest since a reader last took a frame.
    void publish(const LiveFrame& f, bool audioOk, std::uint64_t meterSeq, std::uint64_t trackRev);
    // The newest frame (kFrameBytes) in a buffer of the pool: it stays valid while the returned
    // pointer (or a copy) lives, and goes back to the pool after. No allocation once the pool
    // holds as many buffers as readers at once.
    std::shared_ptr<std::string> take();
    // The sample rate the newest frame shows (0 before any track).
    double rate();

  private:
    std::mutex m_;
    std::vector<std::uint8_t> front_;
    bool taken_ = true; // limGR restarts from the engine's value once a reader has taken a frame
    // Buffers lent to readers; one is free again when the pool holds its only reference.
    std::vector<std::shared_ptr<std::string>> lent_;

    // The publisher's own.
    std::vector<std::uint8_t> back_;
    double limAcc_ = 1;
};

} // namespace selvo
