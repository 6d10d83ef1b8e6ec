/*
 * Computes second-order filter coefficients and runs stereo audio through one filter or a series
 * of them. process() advances the parameters, refreshes the coefficients and filters in spans of
 * at most 32 frames while a parameter glides. processCascade() gives the result of calling
 * process() on each filter in turn, but with steady parameters it runs the filters together, frame
 * by frame, and leaves out those that change nothing. Both paths share each filter's stored
 * history, so rounding, grouping and the points where that history is cleaned must stay the same
 * in both.
 */
#include "dsp/biquad_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace selvo {

namespace {

constexpr double kFltMax = 3.4028234663852886e38;
constexpr double kPi = std::numbers::pi;

// A plain gain: with the other four coefficients at zero, the history has no effect.
BiquadCoeffs constant(double k) {
    return {k, 0, 0, 0, 0};
}

// Dividing by a0 here spares the sample loops a division; a0 must not be zero.
BiquadCoeffs normalise(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// A decaying tail would otherwise shrink into subnormal numbers, which are slow on many
// processors. NaN fails the comparison and passes through, so settled() can still detect it.
double flushed(double v) {
    return std::abs(v) < 1e-30 ? 0.0 : v;
}

} // namespace

BiquadCoeffs biquadCoeffs(FilterType type, double f0, double q, double gainDb, double fs) {
    const double nyquist = fs / 2;
    const double f = std::clamp(f0 / nyquist, 0.0, 1.0);
    // A is the square root of the linear gain, so A * A is the full gain: 6 dB gives A of about
    // 1.413 and A * A of about 1.995.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w0 = kPi * f;
    const double c = std::cos(w0);
    const double s = std::sin(w0);

    switch (type) {
    case FilterType::Lowpass:
    case FilterType::Highpass: {
        const bool low = type == FilterType::Lowpass;
        if (f <= 0) return constant(low ? 0 : 1);
        if (f >= 1) return constant(low ? 1 : 0);
        // For these two types q is in decibels, so zero and negative values are valid. At f = 0.5
        // and q = 0, alpha is 0.5 and the low pass becomes 1/3, 2/3, 1/3, 0, 1/3, which has a gain
        // of 1 at 0 Hz.
        const double alpha = s / (2 * std::pow(10.0, q / 20.0));
        if (low) return normalise((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
        return normalise((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    case FilterType::Lowshelf:
    case FilterType::Highshelf: {
        const bool low = type == FilterType::Lowshelf;
        // A low shelf at 0 Hz has nothing below it to change, while a high shelf there applies its
        // gain to the whole band; at Nyquist the roles swap.
        if (f <= 0) return constant(low ? 1 : A * A);
        if (f >= 1) return constant(low ? A * A : 1);
        // The shelves do not use q.
        const double r = s * std::sqrt(2 * A); // 2·alphaS·sqrt(A) with slope 1
        if (low)
            return normalise(A * ((A + 1) - (A - 1) * c + r), 2 * A * ((A - 1) - (A + 1) * c),
                             A * ((A + 1) - (A - 1) * c - r), (A + 1) + (A - 1) * c + r,
                             -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - r);
        return normalise(A * ((A + 1) + (A - 1) * c + r), -2 * A * ((A - 1) + (A + 1) * c),
                         A * ((A + 1) + (A - 1) * c - r), (A + 1) - (A - 1) * c + r,
                         2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - r);
    }
    case FilterType::Peaking:
    case FilterType::Bandpass:
    case FilterType::Notch:
    case FilterType::Allpass: {
        if (f <= 0 || f >= 1) {
            if (type == FilterType::Bandpass) return constant(0);
            return constant(1);
        }
        // Written as a negation so that NaN is caught along with zero and negative values, before
        // the division by q. The constants are the limits of the formulas below as alpha grows
        // without bound: for a peak, (alpha * A) / (alpha / A) = A * A.
        if (!(q > 0)) {
            switch (type) {
            case FilterType::Peaking:
                return constant(A * A);
            case FilterType::Bandpass:
                return constant(1);
            case FilterType::Notch:
                return constant(0);
            default:
                return constant(-1);
            }
        }
        const double alpha = s / (2 * q);
        switch (type) {
        case FilterType::Peaking:
            // At 0 dB, A is 1 and the numerator equals the denominator exactly, which is the case
            // passesThrough() looks for.
            return normalise(1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A);
        case FilterType::Bandpass:
            return normalise(alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
        case FilterType::Notch:
            return normalise(1, -2 * c, 1, 1 + alpha, -2 * c, 1 - alpha);
        default:
            return normalise(1 - alpha, -2 * c, 1 + alpha, 1 + alpha, -2 * c, 1 - alpha);
        }
    }
    }
    // A type without a case above leaves the signal unchanged.
    return constant(1);
}

// Evaluates the transfer function on the unit circle. The negated test sends a NaN frequency, as
// well as one outside 0 to fs / 2, to the NaN result.
std::complex<double> biquadResponse(const BiquadCoeffs& c, double f, double fs) {
    if (!(f >= 0 && f <= fs / 2)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    // z1 is z to the power -1, a delay of one sample: at a quarter of the rate it is -i, and z2 is
    // -1.
    const std::complex<double> z1 = std::polar(1.0, -2 * kPi * f / fs);
    const std::complex<double> z2 = z1 * z1;
    return (c[0] + c[1] * z1 + c[2] * z2) / (1.0 + c[3] * z1 + c[4] * z2);
}

BiquadFilter::BiquadFilter(double sampleRate, FilterType type)
    : frequency(sampleRate, 350, 0, sampleRate / 2), Q(sampleRate, 1, -kFltMax, kFltMax),
      gain(sampleRate, 0, -kFltMax, 1541), fs_(sampleRate), type_(type) {}

// Skips the trigonometry while the three values stay the same. The type is not compared, so a
// change of type alone goes unnoticed here. A NaN value never equals itself and is recomputed on
// each call.
void BiquadFilter::update(double f, double q, double g) {
    if (f == lastF_ && q == lastQ_ && g == lastG_) return;
    lastF_ = f;
    lastQ_ = q;
    lastG_ = g;
    c_ = biquadCoeffs(type_, f, q, g, fs_);
}

// An infinity or NaN in any of the four values makes their sum non-finite, so one test covers them
// all. The whole channel then restarts from silence, since clearing one value would leave a
// history that does not fit together.
BiquadFilter::State BiquadFilter::settled(double x1, double x2, double y1, double y2) {
    const State s{flushed(x1), flushed(x2), flushed(y1), flushed(y2)};
    // A state that has blown up (non-finite input or unstable settings) would never recover.
    return std::isfinite(s.x1 + s.x2 + s.y1 + s.y2) ? s : State{};
}

void BiquadFilter::runStereo(const float* inL, const float* inR, float* outL, float* outR, int n) {
    const double b0 = c_[0], b1 = c_[1], b2 = c_[2], a1 = c_[3], a2 = c_[4];
    double lx1 = l_.x1, lx2 = l_.x2, ly1 = l_.y1, ly2 = l_.y2;
    double rx1 = r_.x1, rx2 = r_.x2, ry1 = r_.y1, ry2 = r_.y2;
    for (int i = 0; i < n; ++i) {
        // Both inputs are read before either output is written, which lets processCascade() pass
        // the same buffers for input and output.
        const double xl = inL[i], xr = inR[i];
        // Grouped so that a flat section (b1 = a1, b2 = a2, b0 = 1) passes its input bit for bit.
        const double yl = b0 * xl + (b1 * lx1 - a1 * ly1) + (b2 * lx2 - a2 * ly2);
        const double yr = b0 * xr + (b1 * rx1 - a1 * ry1) + (b2 * rx2 - a2 * ry2);
        // The history keeps the output rounded to float, the value the next filter receives.
        // Keeping the double instead would break the exact cancellation in a flat section.
        const float ylf = static_cast<float>(yl), yrf = static_cast<float>(yr);
        outL[i] = ylf;
        outR[i] = yrf;
        lx2 = lx1;
        lx1 = xl;
        ly2 = ly1;
        ly1 = ylf;
        rx2 = rx1;
        rx1 = xr;
        ry2 = ry1;
        ry1 = yrf;
    }
    l_ = settled(lx1, lx2, ly1, ly2);
    r_ = settled(rx1, rx2, ry1, ry2);
}

void BiquadFilter::process(const float* inL, const float* inR, float* outL, float* outR, int n) {
    constexpr int kSpan = 32;
    for (int start = 0; start < n; start += kSpan) {
        const int m = std::min(kSpan, n - start);
        // Read before the advance() calls, which move the parameters on.
        const bool moving = frequency.gliding() || Q.gliding() || gain.gliding();
        update(frequency.advance(m), Q.advance(m), gain.advance(m));
        runStereo(inL + start, inR + start, outL + start, outR + start, m);
        // Steady settings split 128 frames into 32 and 96, with one set of coefficients but
        // settled() run after each part; runCascade() repeats that split. When the first span was
        // gliding, the block continues in 32-frame spans to its end, even if the glide stops on
        // the way.
        if (!moving && start == 0) {
            // Constant parameters: one coefficient set serves the whole block.
            if (m < n) runStereo(inL + m, inR + m, outL + m, outR + m, n - m);
            return;
        }
    }
}

// Equal coefficients are not enough: the past inputs and outputs must match too, or the remainder
// of an earlier boost would be cut off. It reads c_, so update() has to come first.
bool BiquadFilter::passesThrough() const {
    // y = 1·x + (b1·x1 − a1·y1) + (b2·x2 − a2·y2) is then x + 0 + 0 for any finite signal.
    return c_[0] == 1 && c_[1] == c_[3] && c_[2] == c_[4] && l_.x1 == l_.y1 && l_.x2 == l_.y2 &&
           r_.x1 == r_.y1 && r_.x2 == r_.y2;
}

// Needs current coefficients and at most kMaxCascade filters; m is the length of the first span.
// Going frame by frame through all the filters equals running them one after another, because each
// depends only on its own input and history. With a count of zero the signal stays as it is.
void BiquadFilter::runCascade(BiquadFilter* const* f, int count, float* l, float* r, int n, int m) {
    // Both channels side by side in one vector, every section's state in its own slot.
    using V2 = double __attribute__((vector_size(16)));
    using F2 = float __attribute__((vector_size(8)));
    V2 b0[kMaxCascade], b1[kMaxCascade], b2[kMaxCascade], a1[kMaxCascade], a2[kMaxCascade];
    V2 x1[kMaxCascade], x2[kMaxCascade], y1[kMaxCascade], y2[kMaxCascade];
    for (int s = 0; s < count; ++s) {
        const BiquadFilter& q = *f[s];
        b0[s] = V2{q.c_[0], q.c_[0]};
        b1[s] = V2{q.c_[1], q.c_[1]};
        b2[s] = V2{q.c_[2], q.c_[2]};
        a1[s] = V2{q.c_[3], q.c_[3]};
        a2[s] = V2{q.c_[4], q.c_[4]};
    }
    // process() runs its first 32-frame span on its own, the state then flushed (and reset if it
    // blew up), then the rest: the same here.
    for (const auto& [from, to] : {std::pair{0, m}, std::pair{m, n}}) {
        // A block of 32 frames or fewer has no second span; settling the state twice is avoided.
        if (from == to) continue;
        // Loaded again for each span, because settled() may have flushed or cleared the values in
        // between.
        for (int s = 0; s < count; ++s) {
            const BiquadFilter& q = *f[s];
            x1[s] = V2{q.l_.x1, q.r_.x1};
            x2[s] = V2{q.l_.x2, q.r_.x2};
            y1[s] = V2{q.l_.y1, q.r_.y1};
            y2[s] = V2{q.l_.y2, q.r_.y2};
        }
        for (int i = from; i < to; ++i) {
            V2 x = {l[i], r[i]};
            for (int s = 0; s < count; ++s) {
                // The same grouping as runStereo(): each section's arithmetic is unchanged.
                const V2 y = b0[s] * x + (b1[s] * x1[s] - a1[s] * y1[s]) + (b2[s] * x2[s] - a2[s] * y2[s]);
                // The trip through float matches the rounding in runStereo(), where each output is
                // stored as float before the next filter reads it.
                const V2 yf = __builtin_convertvector(__builtin_convertvector(y, F2), V2);
                x2[s] = x1[s];
                x1[s] = x;
                y2[s] = y1[s];
                y1[s] = yf;
                x = yf;
            }
            l[i] = static_cast<float>(x[0]);
            r[i] = static_cast<float>(x[1]);
        }
        for (int s = 0; s < count; ++s) {
            BiquadFilter& q = *f[s];
            q.l_ = settled(x1[s][0], x2[s][0], y1[s][0], y2[s][0]);
            q.r_ = settled(x1[s][1], x2[s][1], y1[s][1], y2[s][1]);
        }
    }
}

void BiquadFilter::processCascade(BiquadFilter* const* f, int count, float* l, float* r, int n) {
    // The vectors in runCascade() have kMaxCascade slots, so a longer series takes the one-by-one
    // path, as a gliding one does.
    bool moving = count > kMaxCascade;
    for (int s = 0; s < count && !moving; ++s)
        moving = f[s]->frequency.gliding() || f[s]->Q.gliding() || f[s]->gain.gliding();
    if (moving) {
        for (int s = 0; s < count; ++s) f[s]->process(l, r, l, r, n);
        return;
    }
    const int m = std::min(32, n);
    for (int s = 0; s < count; ++s) {
        BiquadFilter& q = *f[s];
        // Advances by the first span only, exactly as process() does for a steady block, so the
        // parameters end up in the same place on both paths.
        q.update(q.frequency.advance(m), q.Q.advance(m), q.gain.advance(m));
    }
    // Sections that pass their input unchanged (a band at 0 dB) are left out; their state then
    // takes the signal's last two values, as running them would have. That holds for a finite
    // signal: when the output is not finite every section runs again from the saved input.
    constexpr int kMaxSkipped = 128;
    BiquadFilter* active[kMaxCascade];
    bool skipped[kMaxCascade];
    int count2 = 0;
    for (int s = 0; s < count; ++s) {
        // The length limit comes from the fixed buffers that save the input below; in longer
        // blocks every filter runs. The check follows update(), so it sees this block's
        // coefficients.
        skipped[s] = n <= kMaxSkipped && f[s]->passesThrough();
        if (!skipped[s]) active[count2++] = f[s];
    }
    // With nothing left out there is no shortcut to undo, so no copy of the input is needed.
    if (count2 == count) {
        runCascade(f, count, l, r, n, m);
        return;
    }
    float savedL[kMaxSkipped], savedR[kMaxSkipped];
    State saved[kMaxCascade][2];
    std::copy_n(l, n, savedL);
    std::copy_n(r, n, savedR);
    // The run below changes the histories of the active filters; a second run has to start from
    // the same ones.
    for (int s = 0; s < count; ++s) {
        saved[s][0] = f[s]->l_;
        saved[s][1] = f[s]->r_;
    }
    runCascade(active, count2, l, r, n, m);
    bool finite = true;
    // In a filter that runs, an infinite input leads to infinity minus infinity, a NaN, whereas
    // leaving the filter out would keep the infinity. The two paths agree only on finite signals.
    for (int i = 0; i < n; ++i) finite = finite && std::isfinite(l[i]) && std::isfinite(r[i]);
    if (!finite) {
        std::copy_n(savedL, n, l);
        std::copy_n(savedR, n, r);
        for (int s = 0; s < count; ++s) {
            f[s]->l_ = saved[s][0];
            f[s]->r_ = saved[s][1];
        }
        runCascade(f, count, l, r, n, m);
        return;
    }
    // The signal entering a skipped section is the output of the last section run before it (its
    // state holds that output's last two values, flushed), or the cascade's input.
    const BiquadFilter* before = nullptr;
    // Goes in signal order so that `before` is the nearest active filter upstream. For active,
    // skipped, active, skipped, the second filter takes its values from the first and the fourth
    // from the third.
    for (int s = 0; s < count; ++s) {
        BiquadFilter& q = *f[s];
        if (!skipped[s]) {
            before = &q;
            continue;
        }
        double newL = 0, prevL = 0, newR = 0, prevR = 0;
        if (before) {
            newL = before->l_.y1;
            prevL = before->l_.y2;
            newR = before->r_.y1;
            prevR = before->r_.y2;
        } else {
            // Flushed here because values taken from an active filter have already been through
            // settled().
            newL = flushed(savedL[n - 1]);
            newR = flushed(savedR[n - 1]);
            prevL = n >= 2 ? flushed(savedL[n - 2]) : 0;
            prevR = n >= 2 ? flushed(savedR[n - 2]) : 0;
        }
        // A single frame supplies only the newest value; the one before it is this filter's old
        // newest input, as the shift in runStereo() would leave it.
        if (n < 2) {
            prevL = q.l_.x1;
            prevR = q.r_.x1;
        }
        // Inputs and outputs get the same values because the filter passed its signal unchanged,
        // which also keeps passesThrough() true for the next block while the coefficients stay
        // flat.
        q.l_ = State{newL, prevL, newL, prevL};
        q.r_ = State{newR, prevR, newR, prevR};
    }
}

// Works from the parameters' current values and not from c_, so it neither depends on the last
// processed block nor disturbs the audio state. The result is a linear factor, not decibels, and
// NaN for a frequency outside 0 to fs / 2.
double BiquadFilter::magnitude(double f) const {
    const BiquadCoeffs c = biquadCoeffs(type_, frequency.value(), Q.value(), gain.value(), fs_);
    return std::abs(biquadResponse(c, f, fs_));
}

} // namespace selvo
