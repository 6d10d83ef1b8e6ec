// The WAV reader against FFmpeg's decoding of the same files: every sample bit for bit, the cut
// files' shortfall alike, and the files it leaves to FFmpeg still read.
#include "intake/decode.hpp"
#include "intake/decode_stream.hpp"
#include "intake/fixtures.hpp"
#include "intake/wav_reader.hpp"

#include <gtest/gtest.h>

namespace selvo {
namespace {

struct Streamed {
    Outcome<StreamEnd> outcome;
    AudioBuffer audio;
};

Streamed stream(const std::filesystem::path& file) {
    Streamed s;
    s.outcome = decodeStream(
        file, 48000,
        [&](const StreamFormat& f) {
            s.audio.sampleRate = f.sampleRate;
            s.audio.channels.resize(static_cast<std::size_t>(f.channels));
        },
        [&](const float* const* ch, std::size_t n) {
            for (std::size_t c = 0; c < s.audio.channels.size(); ++c)
                s.audio.channels[c].insert(s.audio.channels[c].end(), ch[c], ch[c] + n);
        });
    return s;
}

struct Case {
    const char* name;
    const char* args; // ffmpeg output options
    bool native;      // read without FFmpeg
};

constexpr Case kCases[] = {
    {"u8", "-ac 2 -c:a pcm_u8", true},
    {"s16 mono", "-ac 1 -c:a pcm_s16le", true},
    {"s24", "-ac 2 -c:a pcm_s24le", true},
    {"s32", "-ac 2 -c:a pcm_s32le", true},
    {"f32", "-ac 2 -c:a pcm_f32le", true},
    {"f64", "-ac 2 -c:a pcm_f64le", true},
    {"s24 5.1 extensible", "-ac 6 -c:a pcm_s24le", true},
    {"f32 5.1 extensible", "-ac 6 -c:a pcm_f32le", true},
    {"s24 96 kHz", "-ac 2 -ar 96000 -c:a pcm_s24le", true},
    {"s16 RF64", "-ac 2 -c:a pcm_s16le -rf64 always", true},
    {"s16 without LIST chunk", "-ac 2 -c:a pcm_s16le -bitexact", true},
    {"ADPCM", "-ac 2 -c:a adpcm_ms", false},
    {"mu-law", "-ac 1 -c:a pcm_mulaw", false},
};

class WavReader : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!test::haveFfmpeg()) return;
        dir_ = new test::TempDir;
        for (const Case& c : kCases) {
            // Loud noisy material, with samples at and beyond full scale: every bit of each
            // format is used.
            const std::string src = "-f lavfi -i \"aevalsrc='1.1*sin(2*PI*440*t)*random(0)|0.7*sin(2*PI*"
                                    "441*t)+0.3*(random(1)-0.5)':s=44100:d=1.5\" ";
            ASSERT_TRUE(test::ffmpeg(src + c.args + " '" + path(c).string() + "'")) << c.name;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "ffmpeg program not found";
    }
    static std::filesystem::path path(const Case& c) {
        std::string name = c.name;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return dir_->path / (name + ".wav");
    }
    static test::TempDir* dir_;
};
test::TempDir* WavReader::dir_ = nullptr;

// The stream read and FFmpeg's whole-file decoding of the same file give the same track.
void expectSameAsFfmpeg(const std::filesystem::path& file) {
    const test::Bytes bytes = test::readAll(file);
    const Outcome<DecodedAudio> whole = decodeAudio(bytes, 48000);
    const Streamed s = stream(file);
    ASSERT_EQ(s.outcome.ok(), whole.ok()) << s.outcome.detail << " / " << whole.detail;
    EXPECT_EQ(s.outcome.detail, whole.detail);
    if (!whole.ok()) return;
    EXPECT_EQ(s.outcome.value->shortfall, whole.value->shortfall);
    const AudioBuffer& w = whole.value->audio;
    EXPECT_EQ(s.audio.sampleRate, w.sampleRate);
    ASSERT_EQ(s.audio.channels.size(), w.channels.size());
    for (std::size_t c = 0; c < w.channels.size(); ++c) {
        ASSERT_EQ(s.audio.channels[c].size(), w.channels[c].size()) << "channel " << c;
        EXPECT_TRUE(s.audio.channels[c] == w.channels[c]) << "channel " << c;
    }
}

TEST_F(WavReader, ReadsEachFormatAsFfmpegDoes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const test::Bytes bytes = test::readAll(path(c));
        EXPECT_EQ(readWavLayout(bytes).has_value(), c.native);
        expectSameAsFfmpeg(path(c));
    }
}

// Cut in the middle of a frame, and cut right after the header: the samples present with the same
// warning, or the same refusal. A cut RF64 file is left to FFmpeg, which reads it its own way.
TEST_F(WavReader, CutFilesAsFfmpegReadsThem) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const test::Bytes bytes = test::readAll(path(c));
        const auto layout = readWavLayout(bytes);
        const std::size_t header = layout ? static_cast<std::size_t>(layout->dataOffset) : 200;
        for (const std::size_t size : {bytes.size() / 2 + 1, header}) {
            SCOPED_TRACE(size);
            const auto cut = dir_->path / "cut.wav";
            std::filesystem::copy_file(path(c), cut, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::resize_file(cut, size);
            expectSameAsFfmpeg(cut);
        }
    }
}

TEST(WavLayout, LeavesUnusualHeadersToFfmpeg) {
    const test::Bytes plain = test::wav16({std::vector<float>(100), std::vector<float>(100)}, 44100);
    const std::size_t fmt = 20, data = 40; // the format chunk's body, the data chunk's size
    ASSERT_TRUE(readWavLayout(plain).has_value());
    EXPECT_EQ(readWavLayout(plain)->dataOffset, 44u);
    struct Change {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    const Change changes[] = {
        {"ADPCM format tag", fmt, 2},     {"block size that does not add up", fmt + 12, 6},
        {"12-bit samples", fmt + 14, 12}, {"rate outside the usable range", fmt + 5, 0}, // 44100 -> 68 Hz
        {"length left open", data, 0},    {"no fmt chunk", 12, 'X'},
    };
    for (const Change& c : changes) {
        test::Bytes b = plain;
        b[c.at] = c.value;
        if (c.at == data) b[data + 1] = b[data + 2] = b[data + 3] = 0;
        EXPECT_FALSE(readWavLayout(b).has_value()) << c.what;
    }
    // A header cut before its data chunk.
    EXPECT_FALSE(readWavLayout(std::span(plain).first(40)).has_value());
}

} // namespace
} // namespace selvo
