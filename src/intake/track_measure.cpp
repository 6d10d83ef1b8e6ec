#include "intake/track_measure.hpp"

#include "dsp/db.hpp"
#include "dsp/loudness_range.hpp"
#include "dsp/true_peak.hpp"

#include <future>
#include <limits>
#include <system_error>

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
    std::future<double> peak;
    try {
        peak = std::async(std::launch::async, [=] { return truePeak(L, R, n); });
    } catch (const std::system_error&) {
        peak = std::async(std::launch::deferred, [=] { return truePeak(L, R, n); }); // no thread to spare
    }
    const LoudnessDynamics d = loudnessDynamics(L, R, n, b.sampleRate);
    m.integrated = d.I;
    m.momentaryMax = d.momentaryMax;
    m.shortTermMax = d.shortTermMax;
    m.lra = d.lra;
    m.samplePeak = gToDb(peakOf(L, R, n));
    m.truePeak = gToDb(peak.get());
    return m;
}

} // namespace selvo
