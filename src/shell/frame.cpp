/*
 * Packs the engine's state into one fixed-size binary frame and passes it from the publishing
 * thread to readers. publish encodes into a back buffer without holding the lock, then swaps it to
 * the front; take copies the front into a reusable buffer held by shared pointer. stampFrame then
 * adds the job and revision values to such a copy, so the shared front never carries them.
 * frameLayout describes the same offsets as JSON.
 */
#include "shell/frame.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

namespace selvo {

namespace {

using Json = nlohmann::ordered_json;

// Frame buffers kept for reuse: one per reader at once (the page, a serve worker or two).
constexpr std::size_t kFramePoolMax = 8;

// Does no bounds check, unlike frameSlot: the caller must supply a buffer of at least (slot + 1) *
// 8 bytes. memcpy avoids any alignment requirement on the byte buffer.
void setSlot(char* frame, std::size_t slot, double v) {
    std::memcpy(frame + slot * 8, &v, 8);
}

} // namespace

void encodeFrame(const LiveFrame& f, bool audioOk, double limGR, std::uint64_t meterSeq,
                 std::uint64_t trackRev, std::uint8_t* out) {
    // Zeroing matters: header slots not assigned below, including both revisions, go out as 0
    // rather than as stack contents.
    std::array<double, kFrameHeader> h{};
    unsigned flags = 0;
    if (f.hasTrack) flags |= kFlagHasTrack;
    if (f.playing) flags |= kFlagPlaying;
    if (f.loop) flags |= kFlagLoop;
    if (f.bypass) flags |= kFlagBypass;
    if (f.matchOn) flags |= kFlagMatchOn;
    if (f.matchKnown) flags |= kFlagMatchKnown;
    if (audioOk) flags |= kFlagAudioOk;
    h[kSlotVersion] = kFrameVersion;
    h[kSlotFlags] = flags;
    h[kSlotPos] = f.pos;
    h[kSlotDuration] = f.duration;
    h[kSlotRate] = f.sampleRate;
    h[kSlotM] = f.meter.M;
    h[kSlotS] = f.meter.S;
    h[kSlotI] = f.meter.I;
    h[kSlotTpL] = f.meter.tp[0];
    h[kSlotTpR] = f.meter.tp[1];
    h[kSlotPkL] = f.meter.pk[0];
    h[kSlotPkR] = f.meter.pk[1];
    h[kSlotRmsL] = f.meter.rms[0];
    h[kSlotRmsR] = f.meter.rms[1];
    h[kSlotCorr] = f.meter.corr;
    h[kSlotLimGR] = limGR;
    h[kSlotComp] = f.compReduction;
    h[kSlotMatchDb] = f.matchDb;
    h[kSlotJobProgress] = -1;
    // Counters travel as float64, which holds integers exactly up to 2^53.
    h[kSlotMeterSeq] = static_cast<double>(meterSeq);
    h[kSlotBins] = kFrameBins;
    h[kSlotScopeLen] = kFrameScope;
    h[kSlotTrackRev] = static_cast<double>(trackRev);
    std::memcpy(out, h.data(), sizeof h);
    // `offset` counts floats after the header. The right scope starts at float 4096 + 1024 = 5120,
    // so at byte 384 + 5120 * 4 = 20864, and its 1024 values end at 24960, exactly kFrameBytes.
    // Longer vectors are cut to `n`; shorter ones are padded with `fill`.
    auto floats = [&out](std::size_t offset, const std::vector<float>& v, std::size_t n, float fill) {
        std::uint8_t* p = out + kFrameHeader * 8 + offset * 4;
        const std::size_t have = std::min(n, v.size());
        if (have) std::memcpy(p, v.data(), have * 4);
        for (std::size_t i = have; i < n; ++i) std::memcpy(p + i * 4, &fill, 4);
    };
    floats(0, f.spectrum, kFrameBins, -std::numeric_limits<float>::infinity());
    floats(kFrameBins, f.scopeL, kFrameScope, 0.0f);
    floats(kFrameBins + kFrameScope, f.scopeR, kFrameScope, 0.0f);
}

nlohmann::ordered_json frameLayout() {
    // The strings are the names the page looks up, so renaming one breaks its reader even if the
    // slot number stays. A new slot needs a row here to be reported.
    static constexpr std::pair<const char*, FrameSlot> slots[] = {
        {"VERSION", kSlotVersion},
        {"FLAGS", kSlotFlags},
        {"POS", kSlotPos},
        {"DURATION", kSlotDuration},
        {"RATE", kSlotRate},
        {"M", kSlotM},
        {"S", kSlotS},
        {"I", kSlotI},
        {"TPL", kSlotTpL},
        {"TPR", kSlotTpR},
        {"PKL", kSlotPkL},
        {"PKR", kSlotPkR},
        {"RMSL", kSlotRmsL},
        {"RMSR", kSlotRmsR},
        {"CORR", kSlotCorr},
        {"LIMGR", kSlotLimGR},
        {"COMP", kSlotComp},
        {"MATCHDB", kSlotMatchDb},
        {"SETTINGS_REV", kSlotSettingsRev},
        {"TEXTS_REV", kSlotTextsRev},
        {"JOB", kSlotJobProgress},
        {"METER_SEQ", kSlotMeterSeq},
        {"SPEC_BINS", kSlotBins},
        {"SCOPE_LEN", kSlotScopeLen},
        {"TRACK_REV", kSlotTrackRev},
    };
    static constexpr std::pair<const char*, FrameFlag> flags[] = {
        {"hasTrack", kFlagHasTrack}, {"playing", kFlagPlaying}, {"loop", kFlagLoop},
        {"bypass", kFlagBypass},     {"matchOn", kFlagMatchOn}, {"matchKnown", kFlagMatchKnown},
        {"job", kFlagJobRunning},    {"audioOk", kFlagAudioOk},
    };
    Json s = Json::object(), f = Json::object();
    for (const auto& [name, slot] : slots) s[name] = static_cast<std::size_t>(slot);
    for (const auto& [name, bit] : flags) f[name] = static_cast<unsigned>(bit);
    return Json{{"version", kFrameVersion}, {"header", kFrameHeader}, {"bins", kFrameBins},
                {"scope", kFrameScope},     {"bytes", kFrameBytes},   {"slots", std::move(s)},
                {"flags", std::move(f)}};
}

// Returns 0 when the frame is too short to contain the slot, so a short frame and a stored zero
// look alike.
double frameSlot(std::string_view frame, std::size_t slot) {
    double v = 0;
    if (frame.size() >= (slot + 1) * 8) std::memcpy(&v, frame.data() + slot * 8, 8);
    return v;
}

void stampFrame(std::string& frame, const FrameCounters& c) {
    char* f = frame.data();
    // The job bit is only ever added, never cleared. That works on a fresh copy from take, because
    // encodeFrame leaves the bit unset.
    setSlot(f, kSlotFlags,
            static_cast<double>(static_cast<unsigned>(frameSlot(frame, kSlotFlags)) |
                                (c.jobRunning ? kFlagJobRunning : 0u)));
    setSlot(f, kSlotSettingsRev, static_cast<double>(c.settingsRev));
    setSlot(f, kSlotTextsRev, static_cast<double>(c.textsRev));
    // Clamping keeps -1 reserved for "no job": a running job whose progress is still -1 shows 0.
    setSlot(f, kSlotJobProgress, c.jobRunning ? std::max(0.0, c.jobProgress) : -1.0);
}

// ---- the pool ---------------------------------------------------------------------------------

FramePool::FramePool() : front_(kFrameBytes, 0), back_(kFrameBytes, 0) {
    // Room for the pool's maximum up front, so adding a buffer in take never reallocates the list.
    lent_.reserve(kFramePoolMax);
    encodeFrame(LiveFrame{}, false, 1, 0, 0, front_.data());
}

void FramePool::publish(const LiveFrame& f, bool audioOk, std::uint64_t meterSeq, std::uint64_t trackRev) {
    {
        std::lock_guard g(m_);
        // A smaller value means deeper reduction. With no reader in between, 0.9, 0.5, 0.8 publish
        // as 0.9, 0.5, 0.5; if a take follows, a next value of 0.8 is shown as 0.8.
        limAcc_ = taken_ ? f.limGR : std::min(limAcc_, f.limGR);
        taken_ = false;
    }
    // Runs unlocked because only the publisher touches back_ and limAcc_; readers wait just for
    // the swap, which exchanges the vectors' storage without copying the frame.
    encodeFrame(f, audioOk, limAcc_, meterSeq, trackRev, back_.data());
    std::lock_guard g(m_);
    std::swap(front_, back_);
}

std::shared_ptr<std::string> FramePool::take() {
    std::shared_ptr<std::string> out;
    std::lock_guard g(m_);
    for (const auto& b : lent_)
        if (b.use_count() == 1) { // no reply holds it: only this lock hands it out again
            // use_count is a relaxed read; the fence orders the last holder's accesses before the
            // buffer is overwritten here.
            std::atomic_thread_fence(std::memory_order_acquire);
            out = b;
            break;
        }
    if (!out) {
        // More readers at once than ever before (the first frames, or several clients).
        out = std::make_shared<std::string>(kFrameBytes, '\0');
        // Beyond eight buffers the new one is not kept: it is freed when its reader lets go.
        if (lent_.size() < kFramePoolMax) lent_.push_back(out);
    }
    // Copied under the lock, since a swap midway would let the publisher write into the bytes
    // being read. The full copy also erases an earlier reader's stamp, and relies on holders
    // leaving the string's size unchanged.
    std::memcpy(out->data(), front_.data(), kFrameBytes);
    taken_ = true;
    return out;
}

double FramePool::rate() {
    std::lock_guard g(m_);
    return frameSlot({reinterpret_cast<const char*>(front_.data()), front_.size()}, kSlotRate);
}

} // namespace selvo
