/*
 * Runs stereo audio through a mastering chain: input gain, low cut and five EQ bands, compressor,
 * make-up gain, saturation, stereo width, then a limiter behind its own gain. chainParams() turns
 * settings into plain numbers, applyParams() writes them to the nodes, and the process functions
 * push audio through one quantum at a time. The path can be split just before the limiter's gain,
 * with both halves working on the same nodes as process(). A saturation key held in both the
 * parameters and the chain decides when the curve is computed and handed to the shaper.
 */
#include "engine/chain.hpp"

#include "dsp/biquad_filter.hpp"
#include "dsp/compressor.hpp"
#include "dsp/db.hpp"
#include "dsp/gain_param.hpp"
#include "dsp/limiter.hpp"
#include "dsp/unit.hpp"
#include "dsp/wave_shaper.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace selvo {

namespace {

constexpr double kHpfQ = 0.707; // dB: the low cut's resonance
constexpr double kOffHpf = 5;   // Hz: the low cut that stays while the EQ is off
// The shaper's curve spans only [-1, 1] and holds its ends beyond, so the signal is divided by 4
// before it and multiplied by 4 after. Samples up to 4.0 in magnitude thus stay within the curve;
// satCurve() builds its points on the same scale.
constexpr float kSatPre = 0.25f, kSatPost = 4.0f;

constexpr FilterType kBandDefaults[5] = {FilterType::Lowshelf, FilterType::Peaking, FilterType::Peaking,
                                         FilterType::Peaking, FilterType::Highshelf};

// A band's type from the record; a name the chain does not know keeps the position's own type.
FilterType bandType(const std::string& name, int index) {
    static constexpr std::pair<std::string_view, FilterType> kNames[] = {
        {"lowpass", FilterType::Lowpass},     {"highpass", FilterType::Highpass},
        {"bandpass", FilterType::Bandpass},   {"lowshelf", FilterType::Lowshelf},
        {"highshelf", FilterType::Highshelf}, {"peaking", FilterType::Peaking},
        {"notch", FilterType::Notch},         {"allpass", FilterType::Allpass}};
    for (const auto& [n, t] : kNames)
        if (name == n) return t;
    return kBandDefaults[index];
}

// The comparison stops at the first NUL, so bytes after it do not count.
bool sameKey(const SatKey& a, const SatKey& b) {
    return std::strncmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

static_assert(DspUnit<GainNode> && DspUnit<BiquadFilter> && DspUnit<DynamicsCompressor> &&
              DspUnit<WaveShaper> && DspUnit<SelvoLimiter>);

// Band types are chosen only at construction. applyParams() changes a band's frequency, gain and
// Q, so a different type needs a newly made chain.
struct ChainNodes {
    explicit ChainNodes(double fs, const MasteringSettings& s)
        : input(fs), hpf(fs, FilterType::Highpass), bands{BiquadFilter(fs, bandType(s.eq.bands[0].type, 0)),
                                                          BiquadFilter(fs, bandType(s.eq.bands[1].type, 1)),
                                                          BiquadFilter(fs, bandType(s.eq.bands[2].type, 2)),
                                                          BiquadFilter(fs, bandType(s.eq.bands[3].type, 3)),
                                                          BiquadFilter(fs, bandType(s.eq.bands[4].type, 4))},
          comp(fs), makeup(fs), wa(fs, 1), wb(fs, 1), limIn(fs), lim(fs) {
        hpf.Q.setValue(kHpfQ);
    }

    GainNode input;
    BiquadFilter hpf;
    BiquadFilter bands[5];
    DynamicsCompressor comp;
    GainNode makeup;
    WaveShaper shaper;
    AudioParam wa, wb; // wa[0] and wa[1] (wb[0], wb[1]) always carry the same value
    GainNode limIn;
    SelvoLimiter lim;

    // Scratch for one quantum.
    float l[kQuantum], r[kQuantum];
};

Chain::Chain() = default;
Chain::~Chain() = default;

// Drive 35 and mix 50 give "35.0|50.0", and every switched-off setting gives "off" whatever its
// drive and mix. With one decimal, a change from 35.01 to 35.02 keeps the key and therefore the
// curve.
SatKey satKey(const MasteringSettings& s) {
    SatKey key{};
    char* const end = key.data() + key.size() - 1; // room for the terminating NUL
    if (!s.sat.on) {
        std::memcpy(key.data(), "off", 3);
        return key;
    }
    // Printed without the locale (a French locale would write a decimal comma).
    const auto print = [&](std::chars_format format, int precision) {
        // Cleared on each attempt, since a failed one may leave characters behind that would
        // become part of the key.
        key.fill('\0');
        auto r = std::to_chars(key.data(), end, s.sat.drive, format, precision);
        // A number ending exactly at the limit leaves no room for the separator.
        if (r.ec != std::errc() || r.ptr == end) return false;
        *r.ptr = '|';
        r = std::to_chars(r.ptr + 1, end, s.sat.mix, format, precision);
        return r.ec == std::errc();
    };
    // Values too large to print in full are not meaningful settings; key them by their bits.
    if (!print(std::chars_format::fixed, 1)) print(std::chars_format::hex, 13);
    // Thirteen hexadecimal digits hold a double's whole fraction, so different values keep
    // different keys.
    return key;
}

// Blends a straight line with a tanh curve by mix. Dividing tanh(d * x) by d keeps the slope at 1
// around zero, so quiet signals hold their level while peaks flatten. Drive 0 gives d = 1 and
// drive 100 gives d = 6; at full mix the latter limits the level after the post-gain to about 1/6.
std::array<float, kSatCurveSize> satCurve(double drive, double mix) {
    std::array<float, kSatCurveSize> curve{};
    const double d = 1 + (drive / 100) * 5;
    const double m = mix / 100;
    for (int i = 0; i < kSatCurveSize; ++i) {
        // Maps the first index to -4 and the last to 4, the signal range before the pre-gain.
        const double x = (i / double(kSatCurveSize - 1) * 2 - 1) * 4;
        curve[static_cast<std::size_t>(i)] = static_cast<float>(((1 - m) * x + m * std::tanh(d * x) / d) / 4);
    }
    return curve;
}

// A section that is off is not skipped in the audio path; it gets substitute values here, such as
// ratio 1 for the compressor or 0 dB for the band gains.
void chainParams(const MasteringSettings& s, ChainParams& p) {
    p.inputGain = dbToG(s.input);
    p.hpfFreq = s.eq.on ? s.eq.hpf : kOffHpf;
    for (std::size_t i = 0; i < 5; ++i) {
        p.bandF[i] = s.eq.bands[i].f;
        p.bandG[i] = s.eq.on ? s.eq.bands[i].g : 0;
        p.bandQ[i] = s.eq.bands[i].q;
    }
    p.thr = s.comp.on ? s.comp.thr : 0;
    p.ratio = s.comp.on ? s.comp.ratio : 1;
    p.knee = s.comp.on ? s.comp.knee : 0;
    // The settings hold milliseconds, the node takes seconds: 30 becomes 0.03.
    p.attack = s.comp.atk / 1000;
    p.release = s.comp.rel / 1000;
    p.makeup = s.comp.on ? dbToG(s.comp.makeup) : 1;
    // Width 100 gives A = 1, B = 0 and leaves the channels alone; 0 gives 0.5 and 0.5, which is
    // mono; 200 gives 1.5 and -0.5. A + B is 1 in each case, so the sum of left and right does not
    // change.
    const double w = s.width.on ? s.width.w / 100 : 1;
    p.widthA = (1 + w) / 2;
    p.widthB = (1 - w) / 2;
    p.limInGain = s.lim.on ? dbToG(s.lim.gain) : 1;
    p.limCeiling = s.lim.ceiling;
    p.limRelease = s.lim.rel;
    p.limEnabled = s.lim.on;

    const SatKey key = satKey(s);
    // On entry p.satKey must describe what p.curve holds, or the curve that the caller already has
    // in place, because a match leaves p.curve untouched.
    if (!sameKey(key, p.satKey)) {
        p.satOn = s.sat.on;
        if (p.satOn)
            p.curve = satCurve(s.sat.drive, s.sat.mix);
        else
            p.curve.fill(0.0f);
        p.satKey = key;
    }
}

ChainParams chainParams(const MasteringSettings& s) {
    ChainParams p;
    chainParams(s, p);
    return p;
}

std::unique_ptr<Chain> makeChain(double sampleRate, ChainMode mode, const MasteringSettings& s) {
    auto c = std::make_unique<Chain>();
    c->sampleRate = sampleRate;
    c->mode = mode;
    c->nodes = std::make_unique<ChainNodes>(sampleRate, s);
    // The first settings are in place from the first sample, live or not: only later changes
    // glide.
    c->mode = ChainMode::Offline;
    applyTo(*c, s);
    c->mode = mode;
    return c;
}

// In live mode most parameters glide towards their new value with time constant kGlideTau; offline
// they jump.
void applyParams(Chain& c, const ChainParams& p) {
    ChainNodes& n = *c.nodes;
    const bool live = c.mode == ChainMode::Live;
    auto set = [live](AudioParam& param, double v) {
        if (live)
            param.setTargetAtTime(v, kGlideTau);
        else
            param.setValue(v);
    };
    set(n.input.gain, p.inputGain);
    set(n.hpf.frequency, p.hpfFreq);
    for (std::size_t i = 0; i < 5; ++i) {
        set(n.bands[i].frequency, p.bandF[i]);
        set(n.bands[i].gain, p.bandG[i]);
        set(n.bands[i].Q, p.bandQ[i]);
    }
    set(n.comp.threshold, p.thr);
    set(n.comp.ratio, p.ratio);
    set(n.comp.knee, p.knee);
    // Attack and release are set directly in both modes.
    n.comp.attack.setValue(p.attack);
    n.comp.release.setValue(p.release);
    set(n.makeup.gain, p.makeup);
    // The shaper and c.satKey must change together, otherwise a later call would skip a needed
    // curve or copy one again.
    if (!sameKey(p.satKey, c.satKey)) {
        static_assert(kSatCurveSize <= WaveShaper::kMaxCurvePoints, "the shaper holds the whole curve");
        n.shaper.setCurve(p.satOn ? p.curve.data() : nullptr, kSatCurveSize);
        c.satKey = p.satKey;
    }
    set(n.wa, p.widthA);
    set(n.wb, p.widthB);
    set(n.limIn.gain, p.limInGain);
    n.lim.setCeiling(p.limCeiling);
    n.lim.setRelease(p.limRelease);
    n.lim.setEnabled(p.limEnabled);
}

// When the key is unchanged, p->curve never receives the current curve. applyParams() then sees
// equal keys too and does not read it.
void applyTo(Chain& c, const MasteringSettings& s) {
    auto p = std::make_unique<ChainParams>();
    p->satKey = c.satKey; // the curve is computed only when the key changes
    chainParams(s, *p);
    applyParams(c, *p);
}

namespace {

// A NaN or infinity entering a recursive filter would stay in its state and spoil all later
// output, so it becomes silence.
float finiteOrZero(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

// Handles at most kQuantum frames, the size of the scratch buffers. The input is copied there
// before any output is written, so both may be the same buffers.
void toLimInQuantum(ChainNodes& k, const float* inL, const float* inR, float* outL, float* outR, int n) {
    float* l = k.l;
    float* r = k.r;
    for (int i = 0; i < n; ++i) {
        l[i] = finiteOrZero(inL[i]);
        r[i] = finiteOrZero(inR[i]);
    }
    k.input.process(l, r, l, r, n);
    BiquadFilter* const filters[] = {&k.hpf, &k.bands[0], &k.bands[1], &k.bands[2], &k.bands[3], &k.bands[4]};
    BiquadFilter::processCascade(filters, 6, l, r, n);
    k.comp.process(l, r, l, r, n);
    k.makeup.process(l, r, l, r, n);
    for (int i = 0; i < n; ++i) {
        l[i] *= kSatPre;
        r[i] *= kSatPre;
    }
    k.shaper.process(l, r, l, r, n);
    for (int i = 0; i < n; ++i) {
        // Both ramps advance once per frame, and the two channels share the values.
        const float a = static_cast<float>(k.wa.next());
        const float b = static_cast<float>(k.wb.next());
        const float sl = l[i] * kSatPost, sr = r[i] * kSatPost;
        // An overflow upstream (an absurd gain) must not reach the limiter's state.
        outL[i] = finiteOrZero(a * sl + b * sr);
        outR[i] = finiteOrZero(a * sr + b * sl);
    }
}

// Reuses the scratch buffers of the first stage, which has finished with them by the time this
// runs.
void limStageQuantum(ChainNodes& k, const float* inL, const float* inR, float* outL, float* outR, int n) {
    k.limIn.process(inL, inR, k.l, k.r, n);
    k.lim.process(k.l, k.r, outL, outR, n);
}

} // namespace

// Blocks longer than a quantum are run quantum by quantum.
void processToLimIn(Chain& c, const float* inL, const float* inR, float* outL, float* outR, int n) {
    for (int at = 0; at < n; at += kQuantum)
        toLimInQuantum(*c.nodes, inL + at, inR + at, outL + at, outR + at, std::min(kQuantum, n - at));
}

void processLimStage(Chain& c, const float* inL, const float* inR, float* outL, float* outR, int n) {
    for (int at = 0; at < n; at += kQuantum)
        limStageQuantum(*c.nodes, inL + at, inR + at, outL + at, outR + at, std::min(kQuantum, n - at));
}

void process(Chain& c, const float* inL, const float* inR, float* outL, float* outR, int n) {
    // Carries the signal between the two stages, so the caller's output receives only the limited
    // result.
    float l[kQuantum], r[kQuantum];
    for (int at = 0; at < n; at += kQuantum) {
        const int m = std::min(kQuantum, n - at);
        toLimInQuantum(*c.nodes, inL + at, inR + at, l, r, m);
        limStageQuantum(*c.nodes, l, r, outL + at, outR + at, m);
    }
}

// Clears the limiter and ends any glide of its input gain by jumping to the target. Nodes before
// the split keep their state.
void resetLimStage(Chain& c) {
    ChainNodes& k = *c.nodes;
    k.lim.reset();
    k.limIn.gain.setValue(k.limIn.gain.target());
}

int compPreDelay(const Chain& c) {
    return c.nodes->comp.preDelay();
}
int shaperLatency(const Chain& c) {
    return c.nodes->shaper.latency();
}
// In frames; the compressor, shaper and limiter are the stages counted as adding delay.
int chainLatency(const Chain& c) {
    return compPreDelay(c) + shaperLatency(c) + c.nodes->lim.latency();
}

double compReduction(const Chain& c) {
    return c.nodes->comp.reduction();
}

SelvoLimiter& limiter(Chain& c) {
    return c.nodes->lim;
}

// Spaces the points evenly on a logarithmic scale from 20 Hz to 20 kHz; the midpoint lies near 632
// Hz.
double eqFrequency(int i) {
    return 20 * std::pow(1000.0, i / double(kEqPoints - 1));
}

// Filters in series multiply their gains, so their decibel values add up in the total. Points
// above half the sample rate are evaluated at that limit: at 32 kHz, everything past 16 kHz
// repeats the value there.
void eqResponse(const MasteringSettings& s, double fs, EqResponse& out) {
    out.sampleRate = fs;
    out.total.fill(0);
    const auto respond = [fs](const BiquadCoeffs& c, std::array<double, kEqPoints>& db) {
        for (int i = 0; i < kEqPoints; ++i)
            db[static_cast<std::size_t>(i)] =
                gToDb(std::abs(biquadResponse(c, std::min(eqFrequency(i), fs / 2), fs)));
    };
    std::array<double, kEqPoints> db{};
    // The low cut enters the total only with the EQ on and its frequency above 10.5 Hz, so the 5
    // Hz cut used while the EQ is off is not included.
    if (s.eq.on && s.eq.hpf > 10.5) {
        respond(biquadCoeffs(FilterType::Highpass, s.eq.hpf, kHpfQ, 0, fs), db);
        for (std::size_t i = 0; i < db.size(); ++i) out.total[i] += db[i];
    }
    // Taken from the chain's own conversion, so the bands use the same numbers as the audio,
    // including 0 dB gains while the EQ is off.
    const ChainParams p = chainParams(s);
    for (std::size_t b = 0; b < 5; ++b) {
        const auto type = bandType(s.eq.bands[b].type, static_cast<int>(b));
        respond(biquadCoeffs(type, p.bandF[b], p.bandQ[b], p.bandG[b], fs), out.bands[b]);
        for (std::size_t i = 0; i < db.size(); ++i) out.total[i] += out.bands[b][i];
    }
}

} // namespace selvo
