#pragma once
// Offline renders: the loaded track through a fresh chain built from the settings, faster than
// real time, aligned with the source and exactly as long as the track.
#include "base/outcome.hpp"
#include "dsp/audio_buffer.hpp"
#include "engine/settings.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace selvo {

struct Chain;

// Memory for long sample buffers: large blocks are aligned to 2 MiB and offered to the kernel
// for huge pages, so that filling a four-minute render takes some forty page faults instead of
// twenty thousand. Throws std::bad_alloc like operator new.
void* allocSampleMemory(std::size_t bytes);
void freeSampleMemory(void* p) noexcept;

// Sample storage whose new elements are left unset: a render writes every frame itself, so
// growing it costs no zero-fill, and the pages are first touched by whoever writes them (the
// rendering thread) rather than by the thread that sizes the buffer.
template <class T> struct NoInitAllocator : std::allocator<T> {
    template <class U> struct rebind { using other = NoInitAllocator<U>; };
    NoInitAllocator() = default;
    template <class U> NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocSampleMemory(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { freeSampleMemory(p); }
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using SampleVector = std::vector<float, NoInitAllocator<float>>;

// Two equally long channels of the master at `sr`.
struct RenderResult {
    SampleVector L, R;
    int sr = 0;
    std::size_t frames() const { return L.size(); }
};

// The track's channels converted to `rate` (libsoxr, very high quality); nothing is copied when
// the rates agree.
struct SourceAtRate {
    bool isConverted = false;
    AudioBuffer converted;
    const AudioBuffer& of(const AudioBuffer& track) const { return isConverted ? converted : track; }
};
Outcome<SourceAtRate> sourceAtRate(const AudioBuffer& track, int rate);

// Receives whole percentages.
using PercentProgress = std::function<void(int)>;
// Receives the part of a step done, 0 .. 1, in small increasing steps.
using FractionProgress = std::function<void(double)>;
// Asked now and then during long work: true gives it up.
using StopQuestion = std::function<bool()>;

// Frames of a render at `rate`: the track's duration at that rate rounded up to a whole frame,
// computed exactly (441000 frames at 44100 Hz give 441000 at 44100 Hz and 480000 at 48000 Hz).
std::size_t renderLength(std::size_t frames, int trackRate, int rate);

// Where a render of `total` frames reports its progress: for k = 1 .. 19 the k/20 point moved back
// to the start of its 128-frame quantum, reported as 5k. Points that fall in a quantum already
// used, or past the end, are skipped with their percentage.
std::vector<std::pair<std::size_t, int>> renderProgressPoints(std::size_t total);

// Of the n output frames that started at render frame `pos`, from a chain late by `lat` frames:
// the first `skip` come before the master starts, the next `count` are master frames `at` ..,
// within its `len` frames (count 0: none).
struct AlignedPart {
    std::size_t skip = 0, at = 0, count = 0;
};
AlignedPart alignedPart(std::size_t pos, int n, std::size_t lat, std::size_t len);

// Renders the whole chain over the track at `rate` (0: the track's own rate). The chain's whole
// delay is rendered past the end and dropped at the start, so the master starts with the source
// and keeps the track's end. Settings are read once, when the chain is built.
Outcome<RenderResult> renderOffline(const AudioBuffer& track, const MasteringSettings& s,
                                    const PercentProgress& progress = {}, int rate = 0);

// What a render in progress shares with whoever waits for it.
struct RenderFeed {
    // Set to make the render give up at its next quantum.
    std::atomic<bool> stop{false};
    // Called from the rendering thread every kRenderFeedEvery master frames and once at the end
    // (it may set `stop`).
    std::function<void()> wake;
};
inline constexpr std::size_t kRenderFeedEvery = 8192;
inline constexpr const char* kRenderStopped = "Rendu interrompu";

// The same render into `out`, whose channels the caller has sized to renderLength(...) at the
// output rate beforehand, waking `feed` as it goes. Fails with kRenderStopped when asked to stop.
Outcome<int> renderInto(const AudioBuffer& track, const MasteringSettings& s, RenderResult& out,
                        RenderFeed& feed, const PercentProgress& progress = {}, int rate = 0);

// The chain rendered once up to the maximizer's input gain and kept whole. Every pass that changes
// only the maximizer (auto-level's, an export's level corrections, the delivered master) runs the
// maximizer stage over it, which gives the same samples as a full render with that pass's
// settings, at a fraction of the cost.
struct LimiterInput {
    SampleVector L, R;          // len + lat frames: the chain's signal before limIn, late by lat
    std::size_t len = 0;        // master frames
    std::size_t lat = 0;        // the chain's whole delay
    int sr = 0;                 // the rate it was rendered at
    double loudness = 0;        // integrated loudness of L, R (the maximizer's input at 0 dB of gain)
    MasteringSettings settings; // the settings it was rendered with
    std::shared_ptr<Chain> chain;
};

// True when a render with `b` may start from a LimiterInput rendered with `a`: only the
// maximizer differs.
bool sameBeforeLimiter(const MasteringSettings& a, const MasteringSettings& b);

inline constexpr const char* kOutOfMemoryRender = "Mémoire insuffisante pour le rendu";

// Renders the chain up to the maximizer's input over the track at `rate` (0: its own). Fails with
// kRenderStopped when `stopped` says so.
Outcome<LimiterInput> renderLimiterInput(const AudioBuffer& track, const MasteringSettings& s, int rate = 0,
                                         const FractionProgress& progress = {},
                                         const StopQuestion& stopped = {});

// Runs the maximizer stage with `s` (its lim part) over `in`, handing each block of master frames,
// aligned with the source, to `take(L, R, at, n)` in order. False when `stopped` gave it up.
using MasterBlocks = std::function<void(const float* L, const float* R, std::size_t at, std::size_t n)>;
bool runLimiterPass(LimiterInput& in, const MasteringSettings& s, const MasterBlocks& take,
                    const FractionProgress& progress = {}, const StopQuestion& stopped = {});

// The same pass stored into `out` (sized here). Fails with kRenderStopped or for want of memory.
Status limiterPassInto(LimiterInput& in, const MasteringSettings& s, RenderResult& out,
                       const FractionProgress& progress = {}, const StopQuestion& stopped = {});

} // namespace selvo
