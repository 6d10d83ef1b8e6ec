#pragma once
// The mastering chain: input gain, low cut, five-band EQ, bus compressor with make-up, tape
// saturation (4x oversampled shaper), mid/side width, and the look-ahead maximizer.
//
//   input -> hpf -> bands[0..4] -> comp -> makeup -> satPre -> shaper -> satPost
//         -> width matrix (a.L + b.R, a.R + b.L) -> limIn -> lim -> output
//
// The chain never changes shape: a module that is off stays in place with neutral parameters.
//
// Threads. makeChain allocates everything. The control side turns a settings record into a
// ChainParams (chainParams, may allocate only to rebuild the saturation curve); the processing
// thread hands it to applyParams, which never allocates, locks or waits. ChainParams is a plain,
// fixed-size, trivially copyable record, so it can travel through a lock-free queue. applyTo does
// both in one call, for offline renders and tests.
//
// Audio. process() runs one quantum of n <= 128 frames on two channels; mixToStereo() (declared
// in dsp/channel_mix.hpp) brings a track of any channel count to those two channels by the speaker
// rules. Non-finite input samples are treated as silence. The output is late by chainLatency()
// frames; an offline render drops that many frames at the start.
#include "dsp/channel_mix.hpp"
#include "engine/settings.hpp"

#include <array>
#include <memory>

namespace selvo {

class SelvoLimiter;

enum class ChainMode { Live, Offline };

constexpr int kQuantum = 128;       // frames per processing quantum
constexpr int kSatCurveSize = 4096; // points of the saturation curve
constexpr double kGlideTau = 0.012; // live parameter glide time constant, seconds

// Key of the saturation curve: "off", or drive and mix with one decimal each joined by '|'
// ("25.0|50.0"), NUL-terminated. Values too large to print that way in full are keyed by their
// exact bits instead.
using SatKey = std::array<char, 64>;
SatKey satKey(const MasteringSettings& s);

// The 4096-point transfer curve of the saturation module for drive and mix in percent.
std::array<float, kSatCurveSize> satCurve(double drive, double mix);

// Every value the chain takes from the settings, already in node units (linear gains, Hz,
// seconds, dB), plus the saturation curve when it is on.
struct ChainParams {
    double inputGain = 1;                            // input
    double hpfFreq = 5;                              // hpf frequency, Hz (Q fixed at 0.707 dB)
    std::array<double, 5> bandF{}, bandG{}, bandQ{}; // bands: Hz, dB, linear Q
    double thr = 0, ratio = 1, knee = 0;             // comp, dB / ratio / dB
    double attack = 0.003, release = 0.25;           // comp, seconds (always set at once)
    double makeup = 1;                               // makeup gain, linear
    double widthA = 1, widthB = 0;                   // wa and wb gains
    double limInGain = 1;                            // limIn gain, linear
    double limCeiling = -1, limRelease = 120;        // lim parameters, dBTP and ms (set at once)
    bool limEnabled = true;
    bool satOn = false;                       // false: no curve on the shaper
    SatKey satKey{};                          // key of `curve`
    std::array<float, kSatCurveSize> curve{}; // valid when satOn
};

// Fills `p` from `s`. The saturation curve is recomputed only when its key differs from the key
// already in `p`, so reusing one ChainParams across edits computes the curve only when drive or
// mix changes at the first decimal or saturation is switched.
void chainParams(const MasteringSettings& s, ChainParams& p);
ChainParams chainParams(const MasteringSettings& s);

struct ChainNodes; // the node units; defined in chain.cpp

struct Chain {
    double sampleRate = 0;
    ChainMode mode = ChainMode::Offline;
    SatKey satKey{}; // key of the curve now on the shaper; empty at creation
    std::unique_ptr<ChainNodes> nodes;

    Chain();
    ~Chain();
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
};

// Builds a chain for the rate and mode, with `s` in place exactly from the first sample (on a
// live chain too; later pushes glide).
std::unique_ptr<Chain> makeChain(double sampleRate, ChainMode mode, const MasteringSettings& s);

// Processing thread: pushes `p` onto the chain. Offline: every value exact at once. Live: gains,
// filter parameters and compressor threshold/ratio/knee glide from their present values with a
// 12 ms time constant starting at the next quantum; compressor attack/release and the limiter's
// parameters are set at once. The shaper's curve is replaced only when p.satKey differs from the
// chain's. Never allocates, locks or waits.
void applyParams(Chain& c, const ChainParams& p);

// chainParams + applyParams (allocates a ChainParams: control side or offline use).
void applyTo(Chain& c, const MasteringSettings& s);

// One quantum: n <= 128 frames of the two input channels in, two channels out (a longer block is
// run quantum by quantum). Inputs may alias outputs.
void process(Chain& c, const float* inL, const float* inR, float* outL, float* outR, int n);

// The same quantum split in two at limIn, for searches over lim.gain (auto-level):
// processToLimIn runs input .. width matrix (everything before limIn), processLimStage runs
// limIn + limiter. process(c, ...) == processToLimIn then processLimStage, sample for sample.
// To try another lim.gain on a stored pre-limIn signal: applyTo/applyParams with the new settings
// (on an offline chain this sets limIn exactly), resetLimStage(c), then feed the stored signal
// through processLimStage quantum by quantum. Results equal a full render with that gain.
void processToLimIn(Chain& c, const float* inL, const float* inR, float* outL, float* outR, int n);
void processLimStage(Chain& c, const float* inL, const float* inR, float* outL, float* outR, int n);
// Returns the limiter to its freshly built state (delay lines, gain, report counter) with the
// last pushed ceiling, release and on/off and its report callback, and sets limIn to its target
// at once. Allocates nothing.
void resetLimStage(Chain& c);

// Total delay of the chain in frames: compressor pre-delay + shaper oversampling delay + limiter
// look-ahead. Constant for a chain, whatever the settings.
int chainLatency(const Chain& c);
// Parts of it, for reports and tests.
int compPreDelay(const Chain& c);
int shaperLatency(const Chain& c);

// The compressor's current gain reduction in dB (<= 0), updated once per quantum.
double compReduction(const Chain& c);

// The maximizer, for its report callback (SelvoLimiter::onReport).
SelvoLimiter& limiter(Chain& c);

// ---- the EQ editor's curve ------------------------------------------------------------------

// The frequencies the EQ editor draws at: kEqPoints log-spaced from 20 Hz to 20 kHz,
// f(i) = 20 * 1000^(i / (kEqPoints - 1)).
inline constexpr int kEqPoints = 360;
double eqFrequency(int i);

// Magnitude responses in dB at the kEqPoints frequencies.
struct EqResponse {
    double sampleRate = 0;
    std::array<double, kEqPoints> total{};                // low cut + the five bands
    std::array<std::array<double, kEqPoints>, 5> bands{}; // each band on its own
};

// The responses of the low cut and the five bands the chain builds for `s` at rate `fs`, with the
// record's target values (not the gliding ones): the same filter types and coefficients the
// chain runs. With the EQ off the bands have 0 dB gain and the total is flat; a low cut at
// 10.5 Hz or below (shown "OFF") is left out of the total. Above the Nyquist frequency a response
// holds its value there. Silence floors at -240 dB.
void eqResponse(const MasteringSettings& s, double fs, EqResponse& out);

} // namespace selvo
