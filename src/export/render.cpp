/*
 * Turns a loaded track into its master offline, 128-frame quantum by quantum, in one of two ways.
 * A full render mixes the source to stereo, runs the whole chain and stores the result; a split
 * one keeps the signal just before the limiter, then replays only the limiter stage as often as
 * wanted. Both run the chain's latency past the master's end and drop as many frames at the start,
 * with alignedPart deciding what each quantum contributes. The split way keeps its chain inside
 * LimiterInput, so renderLimiterInput comes first and passes over one input must follow each
 * other, never overlap.
 */
#include "export/render.hpp"

#include "base/platform/memory.hpp"

#include "dsp/channel_mix.hpp"
#include "dsp/loudness.hpp"
#include "engine/chain.hpp"
#include "export/offline_chain.hpp"
#include "intake/decode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace selvo {

// Adding den - 1 before the integer division rounds up without floating point: 100 frames from
// 44100 to 48000 Hz give 4844099 / 44100 = 109. A rate of zero or less gives 0 frames instead of a
// division by zero.
std::size_t renderLength(std::size_t frames, int trackRate, int rate) {
    if (trackRate <= 0 || rate <= 0) return 0;
    if (trackRate == rate) return frames;
    // frames x rate stays far inside 64 bits for any track that fits in memory.
    const auto num = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(rate);
    const auto den = static_cast<std::uint64_t>(trackRate);
    return static_cast<std::size_t>((num + den - 1) / den);
}

std::vector<std::pair<std::size_t, int>> renderProgressPoints(std::size_t total) {
    std::vector<std::pair<std::size_t, int>> points;
    for (int k = 1; k <= 19; ++k) {
        // The first division counts whole quanta, the product returns to frames. With total 1000,
        // k = 1 and 2 both land on 0 and k = 3 on 128, so the points begin (0, 5), (128, 15) and
        // 10 is never reported.
        const std::size_t at = total * static_cast<std::size_t>(k) / (20 * kQuantum) * kQuantum;
        // True only for an empty render: otherwise k stops at 19/20 of the total.
        if (at >= total) continue;
        if (!points.empty() && points.back().first == at) continue;
        points.emplace_back(at, 5 * k);
    }
    return points;
}

void* allocSampleMemory(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    constexpr std::size_t kLine = 64;
    // Below 4 MiB, cache-line alignment is enough. In both branches the size is rounded up to a
    // multiple of the alignment (100 bytes become 128, 5 MiB become 6), and a request for 0 bytes
    // still gets a real block.
    if (bytes < 2 * kHuge) {
        if (void* p =
                platform::allocateAligned(bytes == 0 ? kLine : (bytes + kLine - 1) / kLine * kLine, kLine))
            return p;
        throw std::bad_alloc();
    }
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = platform::allocateAligned(rounded, kHuge);
    if (!p) throw std::bad_alloc();
    platform::adviseHugePages(p, rounded); // a hint: without huge pages the memory works the same
    return p;
}

// Both branches of allocSampleMemory take their block from platform::allocateAligned, so one
// release serves every size.
void freeSampleMemory(void* p) noexcept {
    platform::freeAligned(p);
}

// With lat 200 and len 1000, the quantum at 0 is skipped whole; the one at 128 skips 72 frames and
// gives 56 from master frame 0; the one at 256 gives 128 from frame 56. The last, at 1152 with n =
// 48, gives frames 952 to 999.
AlignedPart alignedPart(std::size_t pos, int n, std::size_t lat, std::size_t len) {
    // Output frame pos + i is master frame pos + i - lat.
    const auto frames = static_cast<std::size_t>(n);
    AlignedPart a;
    a.skip = pos < lat ? std::min(lat - pos, frames) : 0;
    // Must return before the subtraction below: while pos + skip is still under lat, the unsigned
    // result would wrap to a huge index.
    if (a.skip == frames) return a;
    a.at = pos + a.skip - lat;
    if (a.at >= len) return a;
    a.count = std::min(frames - a.skip, len - a.at);
    return a;
}

Outcome<SourceAtRate> sourceAtRate(const AudioBuffer& track, int rate) {
    SourceAtRate s;
    // The empty result makes SourceAtRate::of return the caller's own track, which therefore has
    // to outlive the pass.
    if (track.sampleRate == rate) return Outcome<SourceAtRate>::success(std::move(s));
    s.isConverted = true;
    // Only the channels the stereo mix reads are converted.
    const int used = mixedChannels(track.numberOfChannels());
    s.converted.sampleRate = rate;
    s.converted.channels.resize(static_cast<std::size_t>(used));
    for (int c = 0; c < used; ++c) {
        const Status converted =
            resampleChannel(track.channels[static_cast<std::size_t>(c)], track.sampleRate, rate,
                            s.converted.channels[static_cast<std::size_t>(c)]);
        if (!converted.ok())
            return Outcome<SourceAtRate>::failure("Conversion de fréquence impossible", converted.detail);
    }
    return Outcome<SourceAtRate>::success(std::move(s));
}

int offlineRate(const AudioBuffer& track, int rate) {
    return rate > 0 ? rate : track.sampleRate;
}

Outcome<OfflineChain> offlineChain(const AudioBuffer& track, const MasteringSettings& s, int sr) {
    auto source = sourceAtRate(track, sr);
    if (!source.ok()) return source.as<OfflineChain>();
    OfflineChain c{std::move(*source.value), makeChain(sr, ChainMode::Offline, s), 0};
    // The latency can only be asked of a finished chain, hence the 0 given just above.
    c.lat = static_cast<std::size_t>(chainLatency(*c.chain));
    return Outcome<OfflineChain>::success(std::move(c));
}

namespace {

// Stores the quantum of n output frames that started at render frame `pos` into `out`, dropping
// the first `lat` frames of the render and whatever falls past the master's end.
void keepAligned(RenderResult& out, std::size_t pos, int n, std::size_t lat, const float* oL,
                 const float* oR) {
    // The master's length is read from the channel itself, so `out` must have its final size
    // before the first quantum.
    const AlignedPart a = alignedPart(pos, n, lat, out.L.size());
    if (a.count == 0) return;
    std::copy_n(oL + a.skip, a.count, out.L.begin() + static_cast<std::ptrdiff_t>(a.at));
    std::copy_n(oR + a.skip, a.count, out.R.begin() + static_cast<std::ptrdiff_t>(a.at));
}

// Runs the chain over the source into `out` (already sized), waking `feed` if any. Returns false
// when the feed asked to stop.
bool renderLoop(const AudioBuffer& src, Chain& chain, std::size_t lat, std::size_t total, RenderResult& out,
                const PercentProgress& progress, RenderFeed* feed) {
    const auto points = progress ? renderProgressPoints(total) : std::vector<std::pair<std::size_t, int>>{};
    auto next = points.begin();
    std::size_t woken = 0;
    float inL[kQuantum], inR[kQuantum], oL[kQuantum], oR[kQuantum];
    for (std::size_t pos = 0; pos < total; pos += kQuantum) {
        while (next != points.end() && next->first <= pos) progress((next++)->second);
        // Only the last quantum can be shorter than kQuantum.
        const auto n = static_cast<int>(std::min<std::size_t>(kQuantum, total - pos));
        mixToStereo(src, pos, static_cast<std::size_t>(n), inL, inR);
        process(chain, inL, inR, oL, oR, n);
        keepAligned(out, pos, n, lat, oL, oR);
        if (feed) {
            // Asked after the quantum is stored, so a stop still leaves that quantum in `out`. The
            // flag carries no other data, which is why relaxed order is enough.
            if (feed->stop.load(std::memory_order_relaxed)) return false;
            const std::size_t done = pos + static_cast<std::size_t>(n);
            // Comes true every 64 quanta. `done` counts render frames, latency included: with lat
            // 200, the first wake at 8192 finds 7992 master frames stored.
            if (done - woken >= kRenderFeedEvery && feed->wake) {
                woken = done;
                feed->wake();
            }
        }
    }
    // Announces the frames left since the last regular wake. That call may itself set `stop`, so
    // the flag is read once more and the render then counts as stopped although every frame is
    // written.
    if (feed && feed->wake) feed->wake();
    return !(feed && feed->stop.load(std::memory_order_relaxed));
}

} // namespace

namespace {

// The source at the output rate, a fresh chain, then the loop into `out`. Without a feed `out` is
// sized here, once the source is ready; with one the caller has sized it.
Outcome<int> renderTo(const AudioBuffer& track, const MasteringSettings& s, int rate, RenderResult& out,
                      const PercentProgress& progress, RenderFeed* feed) {
    using Result = Outcome<int>;
    if (track.sampleRate <= 0 || track.channels.empty()) return Result::failure("Aucune piste à rendre");
    const int sr = offlineRate(track, rate);
    const std::size_t len = renderLength(track.frames(), track.sampleRate, sr);
    // With a feed, others may already be waiting on these channels, so they are never resized
    // here, which could move their storage; a wrong size is refused instead.
    if (feed && (out.L.size() != len || out.R.size() != len)) return Result::failure("Aucune piste à rendre");
    try {
        auto start = offlineChain(track, s, sr);
        if (!start.ok()) return Result::failure(start.error);
        // `c` lives inside `start` and may hold the converted source, so `start` has to last until
        // the loop ends.
        OfflineChain& c = *start.value;
        out.sr = sr;
        if (!feed) {
            // The new frames are unset memory. The loop fills them all, because len + lat rendered
            // frames less the first lat leave exactly len.
            out.L.resize(len);
            out.R.resize(len);
        }
        if (!renderLoop(c.input(track), *c.chain, c.lat, len + c.lat, out, progress, feed))
            return Result::failure(kRenderStopped);
        return Result::success(sr);
    } catch (const std::bad_alloc&) {
        return Result::failure(kOutOfMemoryRender);
    }
}

} // namespace

Outcome<RenderResult> renderOffline(const AudioBuffer& track, const MasteringSettings& s,
                                    const PercentProgress& progress, int rate) {
    // Local until success, so a failed render never hands out half-filled channels.
    RenderResult out;
    auto r = renderTo(track, s, rate, out, progress, nullptr);
    if (!r.ok()) return Outcome<RenderResult>::failure(r.error);
    return Outcome<RenderResult>::success(std::move(out));
}

// On failure `out` belongs to the caller and keeps whatever was stored up to then.
Outcome<int> renderInto(const AudioBuffer& track, const MasteringSettings& s, RenderResult& out,
                        RenderFeed& feed, const PercentProgress& progress, int rate) {
    return renderTo(track, s, rate, out, progress, &feed);
}

bool sameBeforeLimiter(const MasteringSettings& a, const MasteringSettings& b) {
    MasteringSettings x = a;
    // With the limiter part made equal, any difference that remains lies elsewhere in the
    // settings.
    x.lim = b.lim;
    return x == b;
}

namespace {

// Reports a long loop's progress about a hundred times and asks whether to stop as often.
struct Checkpoints {
    // Held by reference: both callbacks must outlive the loop that uses this.
    const FractionProgress& progress;
    const StopQuestion& stopped;
    std::size_t total, every, next;
    Checkpoints(const FractionProgress& p, const StopQuestion& s, std::size_t frames)
        : progress(p), stopped(s), total(frames), every(std::max<std::size_t>(kQuantum, frames / 100)),
          next(every) {}
    // False when asked to stop.
    bool at(std::size_t pos) {
        // The first checkpoint is at `every`, not 0, so frame 0 neither reports nor asks to stop.
        // For 1000000 frames `every` is 10000 and the first report comes at 10112, the first
        // quantum start past it.
        if (pos < next) return true;
        next = pos + every;
        if (progress) progress(static_cast<double>(pos) / static_cast<double>(total));
        return !(stopped && stopped());
    }
};

} // namespace

Outcome<LimiterInput> renderLimiterInput(const AudioBuffer& track, const MasteringSettings& s, int rate,
                                         const FractionProgress& progress, const StopQuestion& stopped) {
    using Result = Outcome<LimiterInput>;
    if (track.sampleRate <= 0 || track.channels.empty()) return Result::failure("Aucune piste à rendre");
    const int sr = offlineRate(track, rate);
    try {
        auto start = offlineChain(track, s, sr);
        if (!start.ok()) return Result::failure(start.error);
        const AudioBuffer& input = start.value->input(track);
        LimiterInput in;
        in.sr = sr;
        in.lat = start.value->lat;
        // Counted on the source after conversion, so it is in frames of the output rate.
        in.len = input.frames();
        in.settings = s;
        const std::size_t total = in.len + in.lat;
        in.L.resize(total); // every frame is written below
        in.R.resize(total);
        Chain& chain = *start.value->chain;
        Checkpoints check(progress, stopped, total);
        float inL[kQuantum], inR[kQuantum];
        for (std::size_t pos = 0; pos < total; pos += kQuantum) {
            if (!check.at(pos)) return Result::failure(kRenderStopped);
            const auto n = static_cast<int>(std::min<std::size_t>(kQuantum, total - pos));
            mixToStereo(input, pos, static_cast<std::size_t>(n), inL, inR);
            // Stored at its render position, latency included; runLimiterPass does the shift to
            // master frames.
            processToLimIn(chain, inL, inR, in.L.data() + pos, in.R.data() + pos, n);
        }
        in.loudness = measureLUFS(in.L.data(), in.R.data(), total, sr);
        // The chain moves to the input so that later passes reuse it; the reference `chain` above
        // still points to the same object.
        in.chain = std::move(start.value->chain);
        // The checkpoints stay below 1, since pos never reaches total.
        if (progress) progress(1);
        return Result::success(std::move(in));
    } catch (const std::bad_alloc&) {
        return Result::failure(kOutOfMemoryRender);
    }
}

bool runLimiterPass(LimiterInput& in, const MasteringSettings& s, const MasterBlocks& take,
                    const FractionProgress& progress, const StopQuestion& stopped) {
    Chain& chain = *in.chain;
    // The samples in `in` have already gone through the earlier stages, so changes in `s` outside
    // its lim part cannot reach them; sameBeforeLimiter tells beforehand whether `in` fits.
    applyTo(chain, s);
    // The chain is shared by successive passes: without this reset, a pass would start from the
    // state the previous one left.
    resetLimStage(chain);
    const std::size_t total = in.len + in.lat;
    Checkpoints check(progress, stopped, total);
    float oL[kQuantum], oR[kQuantum];
    for (std::size_t pos = 0; pos < total; pos += kQuantum) {
        if (!check.at(pos)) return false;
        const auto n = static_cast<int>(std::min<std::size_t>(kQuantum, total - pos));
        processLimStage(chain, in.L.data() + pos, in.R.data() + pos, oL, oR, n);
        const AlignedPart a = alignedPart(pos, n, in.lat, in.len);
        // The pointers are into local buffers that the next quantum overwrites, so `take` must use
        // or copy the samples before it returns. Quanta wholly inside the latency are not handed
        // on.
        if (a.count > 0) take(oL + a.skip, oR + a.skip, a.at, a.count);
    }
    if (progress) progress(1);
    return true;
}

Status limiterPassInto(LimiterInput& in, const MasteringSettings& s, RenderResult& out,
                       const FractionProgress& progress, const StopQuestion& stopped) {
    try {
        // Sized before the pass because `store` writes by index. A shortage of memory thus shows
        // before the chain is touched.
        out.L.resize(in.len);
        out.R.resize(in.len);
    } catch (const std::bad_alloc&) {
        return Status::failure(kOutOfMemoryRender);
    }
    out.sr = in.sr;
    auto store = [&out](const float* L, const float* R, std::size_t at, std::size_t n) {
        std::copy_n(L, n, out.L.data() + at);
        std::copy_n(R, n, out.R.data() + at);
    };
    // A stopped pass leaves `out` at full length with only its first part written.
    if (!runLimiterPass(in, s, store, progress, stopped)) return Status::failure(kRenderStopped);
    return succeeded();
}

} // namespace selvo
