#include "export/render.hpp"

#include "base/platform/memory.hpp"

#include "dsp/channel_mix.hpp"
#include "engine/chain.hpp"
#include "export/offline_chain.hpp"
#include "intake/decode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace selvo {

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
        const std::size_t at = total * static_cast<std::size_t>(k) / (20 * kQuantum) * kQuantum;
        if (at >= total) continue;
        if (!points.empty() && points.back().first == at) continue;
        points.emplace_back(at, 5 * k);
    }
    return points;
}

void* allocSampleMemory(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    constexpr std::size_t kLine = 64;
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

void freeSampleMemory(void* p) noexcept {
    platform::freeAligned(p);
}

AlignedPart alignedPart(std::size_t pos, int n, std::size_t lat, std::size_t len) {
    // Output frame pos + i is master frame pos + i - lat.
    const auto frames = static_cast<std::size_t>(n);
    AlignedPart a;
    a.skip = pos < lat ? std::min(lat - pos, frames) : 0;
    if (a.skip == frames) return a;
    a.at = pos + a.skip - lat;
    if (a.at >= len) return a;
    a.count = std::min(frames - a.skip, len - a.at);
    return a;
}

Outcome<SourceAtRate> sourceAtRate(const AudioBuffer& track, int rate) {
    SourceAtRate s;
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
    c.lat = static_cast<std::size_t>(chainLatency(*c.chain));
    return Outcome<OfflineChain>::success(std::move(c));
}

namespace {

// Stores the quantum of n output frames that started at render frame `pos` into `out`, dropping
// the first `lat` frames of the render and whatever falls past the master's end.
void keepAligned(RenderResult& out, std::size_t pos, int n, std::size_t lat, const float* oL,
                 const float* oR) {
    const AlignedPart a = alignedPart(pos, n, lat, out.L.size());
    if (a.count == 0) return;
    std::copy_n(oL + a.skip, a.count, out.L.begin() + static_cast<std::ptrdiff_t>(a.at));
    std::copy_n(oR + a.skip, a.count, out.R.begin() + static_cast<std::ptrdiff_t>(a.at));
}

// Runs the chain over the source into `out` (already sized), publishing through `feed` if any.
// Returns false when the feed asked to stop.
bool renderLoop(const AudioBuffer& src, Chain& chain, std::size_t lat, std::size_t total, RenderResult& out,
                const PercentProgress& progress, RenderFeed* feed) {
    const auto points = progress ? renderProgressPoints(total) : std::vector<std::pair<std::size_t, int>>{};
    auto next = points.begin();
    const std::size_t len = out.frames();
    std::size_t woken = 0, finalTo = 0;
    auto publish = [&](std::size_t done) {
        if (feed->onFinal && done > finalTo) {
            feed->onFinal(finalTo, done);
            finalTo = done;
        }
        feed->ready.store(done, std::memory_order_release);
    };
    float inL[kQuantum], inR[kQuantum], oL[kQuantum], oR[kQuantum];
    for (std::size_t pos = 0; pos < total; pos += kQuantum) {
        while (next != points.end() && next->first <= pos) progress((next++)->second);
        const auto n = static_cast<int>(std::min<std::size_t>(kQuantum, total - pos));
        mixToStereo(src, pos, static_cast<std::size_t>(n), inL, inR);
        process(chain, inL, inR, oL, oR, n);
        keepAligned(out, pos, n, lat, oL, oR);
        if (feed) {
            if (feed->stop.load(std::memory_order_relaxed)) return false;
            const std::size_t end = pos + static_cast<std::size_t>(n);
            const std::size_t done = end > lat ? std::min(end - lat, len) : 0;
            publish(done);
            if (done - woken >= kRenderFeedEvery && feed->wake) {
                woken = done;
                feed->wake();
            }
        }
    }
    if (feed) {
        publish(len);
        if (feed->wake) feed->wake();
    }
    return true;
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
    if (feed && (out.L.size() != len || out.R.size() != len)) return Result::failure("Aucune piste à rendre");
    try {
        auto start = offlineChain(track, s, sr);
        if (!start.ok()) return Result::failure(start.error);
        OfflineChain& c = *start.value;
        out.sr = sr;
        if (!feed) {
            out.L.resize(len);
            out.R.resize(len);
        }
        if (!renderLoop(c.input(track), *c.chain, c.lat, len + c.lat, out, progress, feed))
            return Result::failure(kRenderStopped);
        return Result::success(sr);
    } catch (const std::bad_alloc&) {
        return Result::failure("Mémoire insuffisante pour le rendu");
    }
}

} // namespace

Outcome<RenderResult> renderOffline(const AudioBuffer& track, const MasteringSettings& s,
                                    const PercentProgress& progress, int rate) {
    RenderResult out;
    auto r = renderTo(track, s, rate, out, progress, nullptr);
    if (!r.ok()) return Outcome<RenderResult>::failure(r.error);
    return Outcome<RenderResult>::success(std::move(out));
}

Outcome<int> renderInto(const AudioBuffer& track, const MasteringSettings& s, RenderResult& out,
                        RenderFeed& feed, const PercentProgress& progress, int rate) {
    return renderTo(track, s, rate, out, progress, &feed);
}

} // namespace selvo
