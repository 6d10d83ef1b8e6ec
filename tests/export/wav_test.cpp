/*
 * Checks the WAV encoder by decoding its bytes again with small little-endian readers rather than
 * with the encoder's own helpers. The first tests take the in-memory form of encodeWav through the
 * header, the exact 24-bit codes, the random 16-bit dither and an empty input. The last two use
 * the form that writes through a ByteSink with a caller-supplied DitherSource, where a counter in
 * the sink's callback shows when writing starts and stops. Sample offsets in the tests build on a
 * 44-byte header followed by interleaved left and right samples.
 */
#include "export/wav.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace selvo {
namespace {

// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more promoted to
// int would be shifted into the sign bit.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Sign-extends by subtracting 2^24 when bit 23 is set: bytes 01 00 C0 read as 12582913, which
// becomes -4194303.
std::int32_t s24(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::int32_t v = b[at] | b[at + 1] << 8 | b[at + 2] << 16;
    return v >= 0x800000 ? v - 0x1000000 : v;
}
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(u16(b, at));
}

TEST(Wav, HeaderFields) {
    struct Case {
        int bits, rate;
        std::size_t frames;
        std::uint32_t byteRate;
        std::uint16_t align, storedBits;
    };
    const Case cases[] = {
        {24, 44100, 3, 264600, 6, 24},
        {16, 44100, 3, 176400, 4, 16},
        {24, 48000, 0, 288000, 6, 24},
        {20, 48000, 1, 288000, 6, 24}, // anything but 16 is coded as 24-bit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::vector<float> L(c.frames, 0.25f), R(c.frames, -0.25f);
        auto r = encodeWav(L.data(), R.data(), c.frames, c.rate, c.bits);
        ASSERT_TRUE(r.ok()) << r.error;
        const auto& b = *r.value;
        ASSERT_EQ(b.size(), 44 + c.frames * c.align);
        EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
        // The RIFF size leaves out its own 8-byte prefix, hence 36 and not 44: three 24-bit stereo
        // frames give 36 + 18 = 54.
        EXPECT_EQ(u32(b, 4), 36 + c.frames * c.align);
        EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
        EXPECT_EQ(u32(b, 16), 16u);
        EXPECT_EQ(u16(b, 20), 1);
        EXPECT_EQ(u16(b, 22), 2);
        EXPECT_EQ(u32(b, 24), static_cast<std::uint32_t>(c.rate));
        EXPECT_EQ(u32(b, 28), c.byteRate);
        EXPECT_EQ(u16(b, 32), c.align);
        EXPECT_EQ(u16(b, 34), c.storedBits);
        EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
        EXPECT_EQ(u32(b, 40), c.frames * c.align);
        // The size predicted from frames and bits must agree with the bytes really produced,
        // including for 20 bits, which takes 3 bytes a sample.
        EXPECT_EQ(wavFileSize(c.frames, c.bits), b.size());
    }
}

TEST(Wav, TwentyFourBitCodingIsExactAndInterleaved) {
    struct Case {
        float x;
        std::int32_t code;
        std::uint8_t bytes[3];
    };
    // Scaling is by 8388607 with halves rounded upward, so the codes for 0.5 and -0.5 differ in
    // magnitude: 4194303.5 goes to 4194304, but -4194303.5 goes to -4194303. Values beyond full
    // scale clamp first, so -3.0 gives the same code as -1.0.
    const Case cases[] = {
        {0.5f, 4194304, {0x00, 0x00, 0x40}},   {-0.5f, -4194303, {0x01, 0x00, 0xC0}},
        {1.5f, 8388607, {0xFF, 0xFF, 0x7F}},   {-1.0f, -8388607, {0x01, 0x00, 0x80}},
        {-3.0f, -8388607, {0x01, 0x00, 0x80}}, {0.0f, 0, {0, 0, 0}},
    };
    std::vector<float> L, R;
    for (const auto& c : cases) {
        L.push_back(c.x);
        // The negated right channel makes a swapped or repeated channel show up in every case but
        // zero.
        R.push_back(-c.x);
    }
    auto r = encodeWav(L.data(), R.data(), L.size(), 48000, 24);
    ASSERT_TRUE(r.ok());
    const auto& b = *r.value;
    for (std::size_t i = 0; i < L.size(); ++i) {
        SCOPED_TRACE(L[i]);
        const std::size_t at = 44 + i * 6;
        EXPECT_EQ(s24(b, at), cases[i].code);
        EXPECT_EQ(b[at], cases[i].bytes[0]);
        EXPECT_EQ(b[at + 1], cases[i].bytes[1]);
        EXPECT_EQ(b[at + 2], cases[i].bytes[2]);
        // The right sample follows the left one; -x rounds on its own (halves upward).
        const double expectedRight = std::floor(std::max(-1.0, std::min(1.0, -double(L[i]))) * 8388607 + 0.5);
        EXPECT_EQ(s24(b, at + 3), static_cast<std::int32_t>(expectedRight));
    }
    // No dither at 24 bits: the same input gives the same bytes.
    EXPECT_EQ(*encodeWav(L.data(), R.data(), L.size(), 48000, 24).value, b);
}

TEST(Wav, SixteenBitDitherSpansOneStep) {
    const std::size_t n = 40000;
    const std::vector<float> zero(n, 0.0f), full(n, 1.0f);
    auto r = encodeWav(zero.data(), full.data(), n, 44100, 16);
    ASSERT_TRUE(r.ok());
    const auto& b = *r.value;
    // Indexing inserts a code when it is first seen, so the map's size is the number of distinct
    // codes.
    std::map<int, int> left, right;
    for (std::size_t i = 0; i < n; ++i) {
        ++left[s16(b, 44 + 4 * i)];
        ++right[s16(b, 44 + 4 * i + 2)];
    }
    EXPECT_EQ(left.size(), 3u);
    EXPECT_TRUE(left.count(-1) && left.count(0) && left.count(1));
    // Triangular dither reaching one step either way stays within half a step three times out of
    // four, and rounds to -1 or 1 an eighth of the time each. With 40000 draws the spread is about
    // 0.002, so the 0.02 margin holds even though the dither differs on each run.
    EXPECT_NEAR(left[0] / double(n), 0.75, 0.02);
    // Full scale stays symmetric: 1.0 gives 32767 or 32766, never the most negative code.
    for (const auto& [code, count] : right) EXPECT_TRUE(code == 32767 || code == 32766) << code;
    // Each run draws new dither.
    EXPECT_NE(*encodeWav(zero.data(), full.data(), n, 44100, 16).value, b);
}

TEST(Wav, EmptyRenderIsHeaderOnly) {
    // Null channel pointers are accepted here because there are no frames to read.
    auto r = encodeWav(nullptr, nullptr, 0, 44100, 24);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value->size(), 44u);
    EXPECT_EQ(u32(*r.value, 4), 36u);
    EXPECT_EQ(u32(*r.value, 40), 0u);
}

TEST(Wav, RefusesWhatTheHeaderCannotDescribe) {
    // The sample arrays are never read: the size is checked before anything is written.
    int writes = 0;
    ByteSink sink{[&](std::span<const std::uint8_t>) { return ++writes, true; }, {}};
    DitherSource dither(1);
    // The division rounds down, so one more frame is the smallest count whose 6-byte frames exceed
    // the limit.
    const std::size_t tooLong24 = kWavMaxDataBytes / 6 + 1;
    auto r = encodeWav(nullptr, nullptr, tooLong24, 48000, 24, sink, dither);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("4 Go"), std::string::npos);
    const std::size_t tooLong16 = kWavMaxDataBytes / 4 + 1;
    EXPECT_FALSE(encodeWav(nullptr, nullptr, tooLong16, 48000, 16, sink, dither).ok());
    EXPECT_EQ(writes, 0);
    // Zero frames fit in any header, so it is the sample rate of 0 that is refused.
    EXPECT_FALSE(encodeWav(nullptr, nullptr, 0, 0, 24, sink, dither).ok());
}

TEST(Wav, SinkFailureStopsTheEncoding) {
    const std::vector<float> x(20000, 0.1f);
    int writes = 0;
    // Accepts the first write and refuses the second. The final count of 2 then proves both that
    // the input was long enough to need a second write and that none followed the failure.
    ByteSink sink{[&](std::span<const std::uint8_t>) { return ++writes < 2; }, "Disque plein"};
    DitherSource dither(1);
    auto r = encodeWav(x.data(), x.data(), x.size(), 48000, 24, sink, dither);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "Disque plein");
    EXPECT_EQ(writes, 2);
}

} // namespace
} // namespace selvo
