#pragma once
// BS.1770 / R128 loudness meter (momentary, short-term, gated integrated) and the
// K-weighted level follower.
#include "biquad.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace selvo {

// Mean square -> LUFS; -inf for ms <= 0.
double lufsOf(double ms);

class LoudnessMeter {
  public:
    // Lists every gating block, the list growing as it goes (offline measurement).
    explicit LoudnessMeter(double fs);
    // Lists at most `listCapacity` gating blocks, room for them taken here: feeding never
    // allocates (the live meter, on the audio thread). Blocks past the capacity still count in
    // every figure; integrated() is exact while the list holds every block, and beyond it takes
    // the unlisted blocks of the relative gate's own bin (1/16 octave wide) together, by their
    // mean.
    LoudnessMeter(double fs, std::size_t listCapacity);

    // Feeds the first n samples of L and R; the step in progress carries over.
    void process(const float* L, const float* R, std::size_t n);
    // Takes one completed 100 ms step (mean square of both channels summed).
    void pushHop(double ms);
    // Gated integrated loudness of everything fed so far; does not change the meter.
    double integrated() const;
    // Mean squares of the 400 ms gating blocks formed so far, in order (the listed ones: all of
    // them, or the first listCapacity).
    const std::vector<double>& blocks() const { return blocks_; }
    // Takes room for n gating blocks up front (a growing list: fewer reallocations).
    void reserve(std::size_t n) {
        blocks_.reserve(n);
        nextInBin_.reserve(n);
    }

    double M; // momentary loudness, LUFS (-inf until 4 steps)
    double S; // short-term loudness, LUFS (-inf until 30 steps)
    int hop;  // samples per 100 ms step

  private:
    // Blocks above the absolute gate, binned by value (16 bins per octave), so that
    // integrated() reads whole bins above the relative gate and walks only the bin it falls in.
    struct Bin {
        double sum = 0; // every block of the bin, listed or not
        std::uint32_t count = 0;
        std::uint32_t head = kNone, tail = kNone; // chain of listed block indices through nextInBin_
        double unlistedSum = 0;                   // blocks past a fixed list's capacity
        std::uint32_t unlistedCount = 0;
    };
    static constexpr std::uint32_t kNone = 0xffffffffu;
    static constexpr int kBins = 1024;
    static int binOf(double ms);

    Biquad f_[4];
    double acc_ = 0;
    int cnt_ = 0;
    double hops_[30] = {};
    int hopsHead_ = 0, hopsCount_ = 0;
    std::vector<double> blocks_;
    std::size_t listCapacity_; // blocks_ never grows past it
    // Running sum and count of the blocks above the absolute gate, in block order.
    double absSum_ = 0;
    std::size_t absCount_ = 0;
    std::vector<Bin> bins_;
    std::vector<std::uint32_t> nextInBin_; // per block: next block of the same bin, or kNone
};

class KLevel {
  public:
    KLevel(double fs, double tau);
    void process(const float* L, const float* R, std::size_t n);
    double ms = 0; // running K-weighted power l^2 + r^2
    double a;      // per-sample smoothing coefficient
  private:
    Biquad f_[4];
};

// Integrated loudness of two equally long arrays (pass the same array twice for mono).
double measureLUFS(const float* L, const float* R, std::size_t n, double sr);

} // namespace selvo
