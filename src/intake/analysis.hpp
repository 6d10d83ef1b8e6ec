#pragma once
// Track analysis: stereo image, crest factor, long-term band balance, tempo and loudness dynamics
// of one decoded track. A pure computation over two channel arrays and a rate.
#include "dsp/audio_buffer.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace selvo {

struct Band {
    std::string_view key;
    double f0; // lower edge, Hz
    double f1; // upper edge, Hz
};

// The six bands of the balance, in display order. `mid` is the reference band.
inline constexpr std::array<Band, 6> BANDS{{
    {"sub", 30, 60},
    {"low", 60, 150},
    {"lowmid", 150, 500},
    {"mid", 500, 2500},
    {"himid", 2500, 8000},
    {"air", 8000, 16000},
}};

// Level of each band relative to `mid`, dB (after the +4.5 dB/octave tilt correction).
struct BandLevels {
    double sub = 0, low = 0, lowmid = 0, mid = 0, himid = 0, air = 0;

    // By position in BANDS.
    double& operator[](std::size_t i);
    double operator[](std::size_t i) const;
};

struct TrackAnalysis {
    double bpm = 0;     // estimated tempo
    double clarity = 0; // tempo autocorrelation at the chosen lag / at lag 0
    BandLevels rel;     // dB relative to the mid band
    double crest = 0;   // dB: sample peak minus rmsDb
    double rmsDb = 0;   // dBFS, mean square of both channels
    double side = 0;    // dB: side energy relative to mid energy
    double corr = 0;    // zero-lag inter-channel correlation
    double I = 0;       // LUFS, -inf when no block passes the gates
    double lra = 0;     // LU
    double loud = 0;    // LUFS: 90th percentile of the gated short-term values
    double peak = 0;    // dBFS
};

// L and R hold n samples each (pass the same array twice for mono); sr > 0 in Hz. An empty track
// (n = 0) reads as silence.
TrackAnalysis analyzeTrack(const float* L, const float* R, std::size_t n, double sr);
// Channel rule of the loaded track: a mono buffer is analysed with R = L.
TrackAnalysis analyzeTrack(const AudioBuffer& buffer);

} // namespace selvo
