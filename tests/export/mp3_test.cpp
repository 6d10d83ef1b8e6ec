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
        // The info tag: one byte, 0x7A, written over the start of the stream.
        a.lametagFrame = [](LameApi::Handle, unsigned char* out, std::size_t) -> std::size_t {
            out[0] = 0x7A;
            return 1;
        };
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
        // Bytes in the order the encoder returned them, the flush last, the info tag over the
        // start of the stream (the frame the encoder reserved for it), nothing else added.
        ASSERT_EQ(bytes.size(), *r.value);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes[0], 0x7A);
        for (std::size_t i = 1; i + 1 < bytes.size(); ++i) EXPECT_EQ(bytes[i], i);
        if (bytes.size() > 1) {
            EXPECT_EQ(bytes.back(), 0xEE);
        }
        EXPECT_EQ(FakeLame::settings, (std::map<std::string, int>{{"channels", 2},
                                                                  {"in", 44100},
                                                                  {"out", 44100},
                                                                  {"brate", 320},
                                                                  {"vbr", 0},
                                                                  {"vbrTag", 1},
                                                                  {"id3", 0}}));
    }
}

TEST(Mp3, MissingLibraryIsAClearError) {
    auto r = loadLameFrom({"/nonexistent/libmp3lame.so.0", "libmp3lame-not-there.so.7"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error, "libmp3lame introuvable");
}

TEST(Mp3, RealEncoderWritesAnInfoTagAndDecodesGapless) {
    // A gapless decoder gives back exactly the frames encoded, sample-aligned with them.
    auto lame = loadLame();
    if (!lame.ok()) GTEST_SKIP() << lame.error;
    for (const int sr : {48000, 44100, 32000}) {
        SCOPED_TRACE(sr);
        const std::size_t n = static_cast<std::size_t>(sr) * 2 + 777;
        std::vector<float> L(n), R(n);
        for (std::size_t i = 0; i < n; ++i) {
            L[i] = static_cast<float>(0.5 *
                                      std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / sr));
            R[i] = -L[i];
        }
        L[sr / 2] = 0.9f; // a click, to find the alignment by
        std::vector<std::uint8_t> bytes;
        ByteSink sink = memorySink(bytes);
        DitherSource dither;
        auto r = encodeMp3(**lame.value, L.data(), R.data(), n, sr, sink, {}, dither);
        ASSERT_TRUE(r.ok()) << r.error;
        // A 320 kbit/s frame header, then the info tag in the first frame; no ID3 tag.
        ASSERT_GT(bytes.size(), 2000u);
        EXPECT_EQ(bytes[0], 0xFF);
        EXPECT_EQ(bytes[2] >> 4, 0xE);
        const std::string first(bytes.begin(), bytes.begin() + 200);
        EXPECT_NE(first.find("Info"), std::string::npos);
        EXPECT_NE(first.find("LAME"), std::string::npos);
        EXPECT_NE(std::string(bytes.end() - 128, bytes.end() - 125), "TAG");

        auto decoded = decodeAudio(bytes, sr);
        ASSERT_TRUE(decoded.ok()) << decoded.detail;
        ASSERT_EQ(decoded.value->audio.sampleRate, sr);
        ASSERT_EQ(decoded.value->audio.frames(), n);
        // Aligned: the difference with the source is smallest at lag 0.
        const auto& d = decoded.value->audio.channels[0];
        auto err = [&](long lag) {
            double e = 0;
            for (std::size_t i = 1200; i + 1200 < n; ++i) {
                const double v = d[i] - L[static_cast<std::size_t>(static_cast<long>(i) + lag)];
                e += v * v;
            }
            return e;
        };
        for (long lag : {-2L, -1L, 1L, 2L, 1105L, -1105L}) EXPECT_LT(err(0), err(lag)) << lag;
        EXPECT_LT(err(0) / static_cast<double>(n), 1e-4);
    }
}

// Masters of a few frames make streams too short for decoders to recognise: silence is encoded
// after them and counted in the info tag's padding, so every length decodes to itself.
TEST(Mp3, EveryLengthFromOneFrameDecodesToItself) {
    auto lame = loadLame();
    if (!lame.ok()) GTEST_SKIP() << lame.error;
    const std::size_t lengths[] = {1, 2, 576, 1000, 1152, 1153, 2304, 2305};
    for (const int sr : {44100, 48000, 32000}) {
        for (const std::size_t n : lengths) {
            SCOPED_TRACE(std::to_string(sr) + " Hz, " + std::to_string(n) + " frames");
            std::vector<float> L(n, 0.25f), R(n, -0.25f);
            std::vector<std::uint8_t> bytes;
            ByteSink sink = memorySink(bytes);
            DitherSource dither;
            ASSERT_TRUE(encodeMp3(**lame.value, L.data(), R.data(), n, sr, sink, {}, dither).ok());
            const auto decoded = decodeAudio(bytes, sr);
            ASSERT_TRUE(decoded.ok()) << decoded.detail;
            EXPECT_EQ(decoded.value->audio.frames(), n);
        }
    }
}

} // namespace
} // namespace selvo
