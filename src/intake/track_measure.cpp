#include "intake/track_measure.hpp"

#include "dsp/db.hpp"
#include "dsp/loudness_range.hpp"
#include "dsp/true_peak.hpp"

#include <future>
#include <limits>
#include <system_error>
#include <utility>

namespace selvo {

TrackMeasurement measureAudio(const AudioBuffer& b) {
    TrackMeasurement m;
    m.sampleRate = b.sampleRate;
    m.channels = b.numberOfChannels();
    m.frames = b.frames();
    m.duration = b.duration();
    constexpr double kNegInf = -std::numeric_limits<double>::infinity();
    m.integrated = m.momentaryMax = m.shortTermMax = kNegInf;
    m.truePeak = m.samplePeak = gToDb(0);
    if (b.channels.empty() || b.sampleRate <= 0) return m;

    const float* L = b.left().data();
    const float* R = b.right().data();
    const std::size_t n = m.frames;
    // Both peaks on the second thread, the loudness pass on this one.
    const auto peaks = [=] { return std::pair{truePeak(L, R, n), peakOf(L, R, n)}; };
    std::future<std::pair<double, double>> peak;
    try {
        peak = std::async(std::launch::async, peaks);
    } catch (const std::system_error&) {
        peak = std::async(std::launch::deferred, peaks); // no thread to spare
    }
    const LoudnessDynamics d = loudnessDynamics(L, R, n, b.sampleRate);
    m.integrated = d.I;
    m.momentaryMax = d.momentaryMax;
    m.shortTermMax = d.shortTermMax;
    m.lra = d.lra;
    const auto [tp, sp] = peak.get();
    m.truePeak = gToDb(tp);
    m.samplePeak = gToDb(sp);
    return m;
}

} // namespace selvo
