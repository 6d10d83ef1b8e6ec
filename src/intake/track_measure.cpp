/*
 * Measures a track's loudness and peaks as its samples stream through. Each call to process feeds
 * the loudness reader at once and copies the samples into a chunk; a full chunk goes through
 * dispatch to measurePeaks, either directly or by way of a queue read by a second thread. The last
 * samples of a chunk are carried into the next so that the true-peak filter sees no seam. result
 * must come last: it measures the unfinished chunk, joins the thread if there is one, and only
 * then reads the peaks.
 */
#include "intake/track_measure.hpp"

#include "dsp/db.hpp"
#include "dsp/true_peak.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace selvo {

namespace {

constexpr std::size_t kHistory = 11;       // samples the true-peak filter looks back
constexpr std::size_t kChunk = 1 << 16;    // frames measured for peaks at once
constexpr std::size_t kChunksInFlight = 3; // chunks handed to the peak thread and not yet measured

// Speaker short names by the bit of WAVE_FORMAT_EXTENSIBLE's channel mask (FFmpeg's too).
constexpr const char* kSpeakers[] = {"FL", "FR", "FC", "LFE", "BL",  "BR",  "FLC", "FRC", "BC",
                                     "SL", "SR", "TC", "TFL", "TFC", "TFR", "TBL", "TBC", "TBR"};
constexpr int kLfeBit = 3;
constexpr double kSurroundWeight = 1.41;

bool surroundBit(int bit) {
    return bit == 4 || bit == 5 || bit == 9 || bit == 10 || bit == 33 || bit == 34; // BL BR SL SR SDL SDR
}

// The usual speakers of a file that names none, by channel count.
std::uint64_t usualMask(int channels) {
    // Indexed by the channel count, with 0 for no layout. For 6 channels 0x3F sets bits 0 to 5: FL
    // FR FC LFE BL BR.
    constexpr std::uint64_t kMasks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
    return channels >= 1 && channels <= 8 ? kMasks[channels] : 0;
}

} // namespace

std::vector<ChannelWeight> channelWeights(int channels, std::uint64_t channelMask) {
    // A mask is believed only when it names exactly as many speakers as there are channels. Six
    // channels with mask 0 become 0x3F; nine channels with mask 0 find no usual layout and are
    // named c1 to c9.
    if (std::popcount(channelMask) != channels) channelMask = usualMask(channels);
    std::vector<ChannelWeight> out;
    if (channelMask == 0) {
        for (int c = 0; c < channels; ++c) out.push_back({"c" + std::to_string(c + 1), 1.0});
        return out;
    }
    // Ascending bit order is the order in which WAVE interleaves the channels, so entry i of the
    // result describes channel i. A bit without a known name is called after its position in the
    // stream.
    for (int bit = 0; bit < 64; ++bit) {
        if (!(channelMask >> bit & 1u)) continue;
        const std::string name = bit < static_cast<int>(std::size(kSpeakers)) ? kSpeakers[bit]
                                 : bit == 33                                  ? "SDL"
                                 : bit == 34                                  ? "SDR"
                                 : bit == 35                                  ? "LFE2"
                                             : "c" + std::to_string(out.size() + 1);
        const double weight = bit == kLfeBit || bit == 35 ? 0.0 : surroundBit(bit) ? kSurroundWeight : 1.0;
        out.push_back({name, weight});
    }
    return out;
}

// The peak thread's queue of chunks, bounded so that memory stays small however long the track.
struct TrackMeter::PeakThread {
    // Guards queue, spare and closed. The fields of TrackMeter are not under it: the feeding
    // thread keeps fill_, and the worker keeps the peaks until it is joined.
    std::mutex lock;
    // Serves both directions: the worker waits on it for a chunk or the close, dispatch for a
    // place in the queue.
    std::condition_variable changed;
    std::deque<Chunk> queue;
    std::vector<Chunk> spare; // measured chunks, for reuse
    bool closed = false;
    std::thread worker;
};

namespace {

std::vector<double> weightsOf(const std::vector<ChannelWeight>& channels) {
    std::vector<double> w;
    for (const auto& c : channels) w.push_back(c.weight);
    return w;
}

} // namespace

// weights_ is declared before loudness_, so it is already built when weightsOf reads it. The 48000
// fallback merely lets the reader be constructed: with a rate of 0 or less, process takes nothing
// and result returns before asking for loudness.
TrackMeter::TrackMeter(int sampleRate, int channels, bool peakThread, std::uint64_t channelMask)
    : sampleRate_(sampleRate), channels_(channels), weights_(channelWeights(channels, channelMask)),
      loudness_(channels > 2 ? ShortTermReader(sampleRate > 0 ? sampleRate : 48000, weightsOf(weights_))
                             : ShortTermReader(sampleRate > 0 ? sampleRate : 48000)) {
    // At least one plane, so that planes[0] exists even for a channel count of 0.
    fill_.planes.resize(static_cast<std::size_t>(std::max(channels, 1)));
    for (auto& p : fill_.planes) p.reserve(kHistory + kChunk);
    if (!peakThread) return;
    // thread_ must be set before the worker starts, because peakLoop reaches its lock and queue
    // through it.
    thread_ = std::make_unique<PeakThread>();
    try {
        thread_->worker = std::thread([this] { peakLoop(); });
    } catch (const std::system_error&) {
        thread_.reset(); // no thread to spare: the peaks are measured here
    }
}

TrackMeter::~TrackMeter() {
    // result closes the queue and joins the worker; destroying a std::thread that is still
    // joinable would end the program.
    if (!finished_) result();
}

void TrackMeter::process(const float* const* channels, std::size_t n) {
    if (n == 0 || sampleRate_ <= 0 || channels_ <= 0 || finished_) return;
    if (channels_ > 2)
        loudness_.processChannels(channels, n);
    else
        loudness_.process(channels[0], channels[channels_ > 1 ? 1 : 0], n); // mono on both sides
    frames_ += n;
    for (std::size_t done = 0; done < n;) {
        // Room counts new samples only, not the carried history. Feeding 100000 frames to an empty
        // meter fills one chunk of 65536, dispatches it and leaves 34464 waiting behind 11 samples
        // of history.
        const std::size_t room = kChunk - (fill_.planes[0].size() - fill_.history);
        const std::size_t take = std::min(n - done, room);
        for (std::size_t c = 0; c < fill_.planes.size(); ++c)
            fill_.planes[c].insert(fill_.planes[c].end(), channels[c] + done, channels[c] + done + take);
        done += take;
        if (take == room) dispatch();
    }
}

// truePeak reads the window of every position from index 11 of the arrays it is given: with up to
// 11 samples of history in front, those are exactly the chunk's new positions that lie 11 or more
// samples into the track.
void TrackMeter::measurePeaks(const Chunk& c) {
    const std::size_t n = c.planes.empty() ? 0 : c.planes[0].size();
    // Nothing new since the last dispatch, as when the track ended exactly on a chunk boundary.
    if (n == c.history) return;
    // Two channels at a time (the last one with itself when their count is odd).
    for (std::size_t a = 0; a < c.planes.size(); a += 2) {
        const float* l = c.planes[a].data();
        const float* r = c.planes[std::min(a + 1, c.planes.size() - 1)].data();
        truePeak_ = std::max(truePeak_, truePeak(l, r, n));
        // The sample peak needs no window, so it skips the history, which was counted with the
        // previous chunk.
        samplePeak_ = std::max(samplePeak_, peakOf(l + c.history, r + c.history, n - c.history));
    }
}

// Sends off the full fill_ and leaves a new one that starts with its last 11 samples.
void TrackMeter::dispatch() {
    Chunk next;
    if (thread_) {
        std::unique_lock<std::mutex> hold(thread_->lock);
        // Holds the feeding thread back when the worker falls behind; this is what bounds the
        // memory.
        thread_->changed.wait(hold, [&] { return thread_->queue.size() < kChunksInFlight; });
        if (!thread_->spare.empty()) {
            next = std::move(thread_->spare.back());
            thread_->spare.pop_back();
        }
        const std::size_t keep = std::min(fill_.planes[0].size(), kHistory);
        next.planes.resize(fill_.planes.size());
        // The tail is copied before fill_ is moved into the queue, since afterwards its planes are
        // gone. Assigning into a spare chunk reuses its storage.
        for (std::size_t c = 0; c < fill_.planes.size(); ++c)
            next.planes[c].assign(fill_.planes[c].end() - static_cast<std::ptrdiff_t>(keep),
                                  fill_.planes[c].end());
        next.history = keep;
        thread_->queue.push_back(std::move(fill_));
        thread_->changed.notify_all();
    } else {
        measurePeaks(fill_);
        const std::size_t keep = std::min(fill_.planes[0].size(), kHistory);
        next = std::move(fill_);
        for (auto& p : next.planes) p.erase(p.begin(), p.end() - static_cast<std::ptrdiff_t>(keep));
        next.history = keep;
    }
    fill_ = std::move(next);
    for (auto& p : fill_.planes) p.reserve(kHistory + kChunk);
}

void TrackMeter::peakLoop() {
    for (;;) {
        Chunk c;
        {
            std::unique_lock<std::mutex> hold(thread_->lock);
            thread_->changed.wait(hold, [&] { return !thread_->queue.empty() || thread_->closed; });
            // An empty queue here means closed, and chunks queued before the close are still
            // measured first.
            if (thread_->queue.empty()) return;
            c = std::move(thread_->queue.front());
            thread_->queue.pop_front();
        }
        // Runs without the lock, so that dispatch can queue further chunks meanwhile.
        measurePeaks(c);
        const std::lock_guard<std::mutex> hold(thread_->lock);
        thread_->spare.push_back(std::move(c));
        thread_->changed.notify_all();
    }
}

// The first call ends the measurement. Later calls skip that step and build the same figures again
// from the stored state.
TrackMeasurement TrackMeter::result() {
    if (!finished_) {
        finished_ = true;
        if (thread_) {
            {
                const std::lock_guard<std::mutex> hold(thread_->lock);
                // The last partial chunk and the close go in under one lock, so the worker cannot
                // see the close without the chunk.
                thread_->queue.push_back(std::move(fill_));
                thread_->closed = true;
                thread_->changed.notify_all();
            }
            // After the join the worker's writes to truePeak_ and samplePeak_ are visible here and
            // can be read without a lock.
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
    for (const auto& c : weights_)
        if (c.weight > 0) m.measuredChannels.push_back(c.name);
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

// Passes no channel mask, so more than two channels are weighted by the usual layout for their
// count.
TrackMeasurement measureAudio(const AudioBuffer& b) {
    TrackMeter meter(b.sampleRate, b.numberOfChannels());
    std::vector<const float*> planes;
    for (const auto& c : b.channels) planes.push_back(c.data());
    if (!planes.empty()) meter.process(planes.data(), b.frames());
    return meter.result();
}

} // namespace selvo
