#include "intake/track_measure.hpp"

#include "dsp/db.hpp"
#include "dsp/true_peak.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace selvo {

namespace {

constexpr std::size_t kHistory = 11;       // samples the true-peak filter looks back
constexpr std::size_t kChunk = 1 << 16;    // frames measured for peaks at once
constexpr std::size_t kChunksInFlight = 3; // chunks handed to the peak thread and not yet measured

} // namespace

// The peak thread's queue of chunks, bounded so that memory stays small however long the track.
struct TrackMeter::PeakThread {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    std::vector<Chunk> spare; // measured chunks, for reuse
    bool closed = false;
    std::thread worker;
};

TrackMeter::TrackMeter(int sampleRate, int channels, bool peakThread)
    : sampleRate_(sampleRate), channels_(channels), loudness_(sampleRate > 0 ? sampleRate : 48000) {
    fill_.l.reserve(kHistory + kChunk);
    fill_.r.reserve(kHistory + kChunk);
    if (!peakThread) return;
    thread_ = std::make_unique<PeakThread>();
    try {
        thread_->worker = std::thread([this] { peakLoop(); });
    } catch (const std::system_error&) {
        thread_.reset(); // no thread to spare: the peaks are measured here
    }
}

TrackMeter::~TrackMeter() {
    if (!finished_) result();
}

void TrackMeter::process(const float* L, const float* R, std::size_t n) {
    if (n == 0 || sampleRate_ <= 0 || finished_) return;
    loudness_.process(L, R, n);
    frames_ += n;
    while (n > 0) {
        const std::size_t room = kChunk - (fill_.l.size() - fill_.history);
        const std::size_t take = std::min(n, room);
        fill_.l.insert(fill_.l.end(), L, L + take);
        fill_.r.insert(fill_.r.end(), R, R + take);
        L += take;
        R += take;
        n -= take;
        if (take == room) dispatch();
    }
}

// truePeak reads the window of every position from index 11 of the arrays it is given: with up to
// 11 samples of history in front, those are exactly the chunk's new positions that lie 11 or more
// samples into the track.
void TrackMeter::measurePeaks(const Chunk& c) {
    const std::size_t n = c.l.size();
    if (n == c.history) return;
    truePeak_ = std::max(truePeak_, truePeak(c.l.data(), c.r.data(), n));
    samplePeak_ =
        std::max(samplePeak_, peakOf(c.l.data() + c.history, c.r.data() + c.history, n - c.history));
}

void TrackMeter::dispatch() {
    Chunk next;
    if (thread_) {
        std::unique_lock<std::mutex> hold(thread_->lock);
        thread_->changed.wait(hold, [&] { return thread_->queue.size() < kChunksInFlight; });
        if (!thread_->spare.empty()) {
            next = std::move(thread_->spare.back());
            thread_->spare.pop_back();
        }
        const std::size_t keep = std::min(fill_.l.size(), kHistory);
        next.l.assign(fill_.l.end() - static_cast<std::ptrdiff_t>(keep), fill_.l.end());
        next.r.assign(fill_.r.end() - static_cast<std::ptrdiff_t>(keep), fill_.r.end());
        next.history = keep;
        thread_->queue.push_back(std::move(fill_));
        thread_->changed.notify_all();
    } else {
        measurePeaks(fill_);
        const std::size_t keep = std::min(fill_.l.size(), kHistory);
        next = std::move(fill_);
        next.l.erase(next.l.begin(), next.l.end() - static_cast<std::ptrdiff_t>(keep));
        next.r.erase(next.r.begin(), next.r.end() - static_cast<std::ptrdiff_t>(keep));
        next.history = keep;
    }
    fill_ = std::move(next);
    fill_.l.reserve(kHistory + kChunk);
    fill_.r.reserve(kHistory + kChunk);
}

void TrackMeter::peakLoop() {
    for (;;) {
        Chunk c;
        {
            std::unique_lock<std::mutex> hold(thread_->lock);
            thread_->changed.wait(hold, [&] { return !thread_->queue.empty() || thread_->closed; });
            if (thread_->queue.empty()) return;
            c = std::move(thread_->queue.front());
            thread_->queue.pop_front();
        }
        measurePeaks(c);
        const std::lock_guard<std::mutex> hold(thread_->lock);
        thread_->spare.push_back(std::move(c));
        thread_->changed.notify_all();
    }
}

TrackMeasurement TrackMeter::result() {
    if (!finished_) {
        finished_ = true;
        if (thread_) {
            {
                const std::lock_guard<std::mutex> hold(thread_->lock);
                thread_->queue.push_back(std::move(fill_));
                thread_->closed = true;
                thread_->changed.notify_all();
            }
            thread_->worker.join();
            thread_.reset();
        } else {
            measurePeaks(fill_);
        }
        fill_ = {};
    }
    TrackMeasurement m;
    m.sampleRate = sampleRate_;
    m.channels = channels_;
    m.frames = frames_;
    m.duration = sampleRate_ > 0 ? static_cast<double>(frames_) / sampleRate_ : 0.0;
    constexpr double kNegInf = -std::numeric_limits<double>::infinity();
    m.integrated = m.momentaryMax = m.shortTermMax = kNegInf;
    m.truePeak = m.samplePeak = gToDb(0);
    if (channels_ <= 0 || sampleRate_ <= 0) return m;
    const LoudnessDynamics d = loudness_.result();
    m.integrated = d.I;
    m.momentaryMax = d.momentaryMax;
    m.shortTermMax = d.shortTermMax;
    m.lra = ebuLoudnessRange(d.shortTerm);
    m.truePeak = gToDb(truePeak_);
    m.samplePeak = gToDb(samplePeak_);
    return m;
}

TrackMeasurement measureAudio(const AudioBuffer& b) {
    TrackMeter meter(b.sampleRate, b.numberOfChannels());
    if (!b.channels.empty()) meter.process(b.left().data(), b.right().data(), b.frames());
    return meter.result();
}

} // namespace selvo
