#include "export/mp3.hpp"

#include "intake/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace selvo {
namespace {

TEST(Mp3, QuantiserDithersAfterScalingAndClampsAfterRounding) {
    DitherSource dither(7);
    std::map<int, int> zero, minusOne;
    for (int i = 0; i < 20000; ++i) {
        ++zero[mp3Sample(0.0f, dither)];
        ++minusOne[mp3Sample(-1.0f, dither)];
        const int over = mp3Sample(1.7f, dither), under = mp3Sample(-2.0f, dither);
        ASSERT_EQ(over, 32767);
        ASSERT_EQ(under, -32768);
    }
    EXPECT_EQ(zero.size(), 3u);
    EXPECT_NEAR(zero[0] / 20000.0, 0.75, 0.02);
    // Unlike the WAV coder, -1.0 may reach the most negative code.
    EXPECT_TRUE(minusOne.count(-32768));
    EXPECT_TRUE(minusOne.count(-32767));
    EXPECT_EQ(mp3Sample(std::nanf(""), dither) / 2, 0); // silence, give or take the dither
}

// A stand-in encoder recording what the program hands it.
struct FakeLame {
    static inline std::vector<int> blocks;
    static inline std::map<std::string, int> settings;
    static inline int flushes = 0;
    static inline int closes = 0;
    static inline unsigned char next = 0;

    static LameApi api() {
        blocks.clear();
        settings.clear();
        flushes = closes = 0;
        next = 0;
        LameApi a{};
        a.init = [] { return static_cast<LameApi::Handle>(&next); };
        a.setNumChannels = [](LameApi::Handle, int v) { return settings["channels"] = v, 0; };
        a.setInSamplerate = [](LameApi::Handle, int v) { return settings["in"] = v, 0; };
        a.setOutSamplerate = [](LameApi::Handle, int v) { return settings["out"] = v, 0; };
        a.setBrate = [](LameApi::Handle, int v) { return settings["brate"] = v, 0; };
        a.setVbr = [](LameApi::Handle, int v) { return settings["vbr"] = v, 0; };
        a.setWriteVbrTag = [](LameApi::Handle, int v) { return settings["vbrTag"] = v, 0; };
        a.setWriteId3tagAutomatic = [](LameApi::Handle, int v) { settings["id3"] = v; };
        a.initParams = [](LameApi::Handle) { return 0; };
        // Every call returns one byte numbering the call, the first block none.
        a.encodeBuffer = [](LameApi::Handle, const short*, const short*, int n, unsigned char* out, int) {
            blocks.push_back(n);
            if (blocks.size() == 1) return 0;
            out[0] = next++;
            return 1;
        };
        a.encodeFlush = [](LameApi::Handle, unsigned char* out, int) {
            ++flushes;
            out[0] = 0xEE;
            return 1;
        };
        a.close = [](LameApi::Handle) { return ++closes, 0; };
        return a;
    }
};

TEST(Mp3, BlocksProgressAndFlush) {
    struct Case {
        const char* name;
        std::size_t frames;
        std::vector<int> blocks;
        std::vector<int> progress;
    };
    const int B = static_cast<int>(kMp3Block);
    const Case cases[] = {
        {"one full block", kMp3Block, {B}, {0}},
        {"short last block", kMp3Block + 1000, {B, 1000}, {0}},
        {"twenty blocks report only 0", 20 * kMp3Block, std::vector<int>(20, B), {0}},
        {"forty-one blocks", 41 * kMp3Block - 5, {}, {0, 49, 98}},
        {"empty", 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto api = FakeLame::api();
        const std::vector<float> x(c.frames, 0.25f);
        std::vector<std::uint8_t> bytes;
        ByteSink sink = memorySink(bytes);
        std::vector<int> progress;
        DitherSource dither(3);
        auto r = encodeMp3(
            api, x.data(), x.data(), x.size(), 44100, sink, [&](int p) { progress.push_back(p); }, dither);
        ASSERT_TRUE(r.ok()) << r.error;
        if (!c.blocks.empty()) {
            EXPECT_EQ(FakeLame::blocks, c.blocks);
        }
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(FakeLame::flushes, 1);
        EXPECT_EQ(FakeLame::closes, 1);
        // Bytes in the order the encoder returned them, the flush last, nothing added.
        ASSERT_EQ(bytes.size(), *r.value);
        ASSERT_FALSE(bytes.empty());
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) EXPECT_EQ(bytes[i], i);
        EXPECT_EQ(bytes.back(), 0xEE);
        EXPECT_EQ(FakeLame::settings, (std::map<std::string, int>{{"channels", 2},
                                                                  {"in", 44100},
                                                                  {"out", 44100},
                                                                  {"brate", 320},
                                                                  {"vbr", 0},
                                                                  {"vbrTag", 0},
                                                                  {"id3", 0}}));
    }
}

TEST(Mp3, MissingLibraryIsAClearError) {
    auto r = loadLameFrom({"/nonexistent/libmp3lame.so.0", "libmp3lame-not-there.so.7"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error, "libmp3lame introuvable");
}

TEST(Mp3, RealEncoderMakesA320kCbrStreamWithoutTags) {
    auto lame = loadLame();
    if (!lame.ok()) GTEST_SKIP() << lame.error;
    const int sr = 48000;
    const std::size_t n = sr * 2;
    std::vector<float> L(n), R(n);
    for (std::size_t i = 0; i < n; ++i) {
        L[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / sr));
        R[i] = -L[i];
    }
    std::vector<std::uint8_t> bytes;
    ByteSink sink = memorySink(bytes);
    DitherSource dither;
    auto r = encodeMp3(**lame.value, L.data(), R.data(), n, sr, sink, {}, dither);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_GT(bytes.size(), 4u);
    // First bytes: a frame header (MPEG-1 layer III, 320 kbit/s, 48 kHz), no ID3 tag.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1] & 0xFE, 0xFA);
    EXPECT_EQ(bytes[2] >> 4, 0xE);
    EXPECT_EQ((bytes[2] >> 2) & 3, 1);
    // No Xing/Info frame at the start, no ID3v1 tag at the end.
    const std::string first(bytes.begin(), bytes.begin() + 2000);
    EXPECT_EQ(first.find("Xing"), std::string::npos);
    EXPECT_EQ(first.find("Info"), std::string::npos);
    EXPECT_NE(std::string(bytes.end() - 128, bytes.end() - 125), "TAG");
    // About 320 kbit/s for 2 s.
    EXPECT_NEAR(static_cast<double>(bytes.size()), 320000.0 / 8 * 2, 4000);

    // It decodes back to the same tone.
    auto decoded = decodeAudio(bytes, sr);
    ASSERT_TRUE(decoded.ok()) << decoded.reason;
    ASSERT_EQ(decoded.audio.sampleRate, sr);
    ASSERT_GE(decoded.audio.frames(), n);
    double peak = 0;
    for (float v : decoded.audio.left()) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    EXPECT_NEAR(peak, 0.5, 0.02);
}

} // namespace
} // namespace selvo
