/*
 * Feeds byte buffers and files through the intake path and checks the decoded channels, sample
 * rate, display name, source readings and waveform peaks that come out. Many inputs are WAV bytes
 * built in memory, so the expected numbers follow from the generated tones; the tests that need
 * the ffmpeg program skip when it is absent. Name trimming, peak building, decoding and resampling
 * are also called directly, which separates a failure there from one in loadTrack. An outcome's
 * value is read after ok() has been asserted. No state passes between tests, so they can run in
 * any order.
 */
#include "intake/decode.hpp"
#include "intake/track.hpp"

#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <random>

namespace selvo {
namespace {

using test::Bytes;

// An extension is a last dot with at least one character after it. "song." and "x.y." end in the
// dot and stay whole, without falling back to an earlier dot, while ".wav" is all extension and
// leaves an empty name.
TEST(TrackName, RemovesTheLastExtensionOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.b.wav", "a.b"},
        {"song", "song"},
        {"song.", "song."},
        {".wav", ""},
        {"live.2024.flac", "live.2024"},
        {"x.y.", "x.y."},
        {"", ""},
        {"Chanson — été.aiff", "Chanson — été"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trackName(in), out) << in;
}

TEST(WavePeaks, MonoEqualsIdenticalStereoAndReadsEverySecondFrame) {
    AudioBuffer mono;
    mono.sampleRate = 48000;
    mono.channels = {test::sine(440, 48000, 48000, 0.8)};
    AudioBuffer stereo = mono;
    stereo.channels.push_back(stereo.channels[0]);
    const auto a = buildWavePeaks(mono);
    const auto b = buildWavePeaks(stereo);
    // 2400 buckets with two values each, the minimum at the even index and the maximum at the odd
    // one. One second at 48000 Hz gives 20 frames per bucket.
    ASSERT_EQ(a.size(), 4800u);
    EXPECT_EQ(a, b);
    // Zero belongs to each bucket's range, so a minimum cannot rise above it nor a maximum fall
    // below it.
    for (std::size_t i = 0; i < a.size(); i += 2) {
        EXPECT_LE(a[i], 0.0f);
        EXPECT_GE(a[i + 1], 0.0f);
    }

    // 4800 frames: two per bucket, only the first of each is read.
    AudioBuffer odd;
    odd.sampleRate = 48000;
    odd.channels.assign(2, std::vector<float>(4800, 0.0f));
    // Full-scale values on the odd frames act as a trap: a single one read would push a maximum to
    // 1.0.
    for (std::size_t j = 1; j < 4800; j += 2) odd.channels[0][j] = odd.channels[1][j] = 1.0f;
    odd.channels[0][0] = 0.5f; // mid (0.5 + -0.1) / 2 = 0.2
    odd.channels[1][0] = -0.1f;
    const auto p = buildWavePeaks(odd);
    EXPECT_FLOAT_EQ(p[0], 0.0f);
    EXPECT_FLOAT_EQ(p[1], 0.2f);
    // Index 3 is the maximum of bucket 1, made of frames 2 and 3. Frame 2 is silent and frame 3
    // holds 1.0, so zero shows that the skip also holds past the first bucket.
    EXPECT_FLOAT_EQ(p[3], 0.0f);
}

// With fewer frames than buckets, 100 against 2400, the array keeps its full length and a frame is
// not spread over its neighbours.
TEST(WavePeaks, ShortTracksLeaveEmptyBucketsAtZero) {
    AudioBuffer b;
    b.sampleRate = 8000;
    b.channels = {std::vector<float>(100, -0.5f)};
    const auto p = buildWavePeaks(b);
    int filled = 0;
    for (std::size_t i = 0; i < 2400; ++i) {
        if (p[2 * i] != 0.0f) {
            ++filled;
            EXPECT_FLOAT_EQ(p[2 * i], -0.5f);
        }
        // The signal is entirely negative, so even the filled buckets keep a maximum of zero.
        EXPECT_FLOAT_EQ(p[2 * i + 1], 0.0f);
    }
    EXPECT_EQ(filled, 100); // one bucket per frame, the others empty
}

Outcome<LoadedTrack> load(const Bytes& b, const char* name = "t.wav") {
    return loadTrack(b, name);
}

// A rate within the usable range is kept: with no engine rate passed, the 96000 Hz file comes back
// with its 96000 frames unconverted.
TEST(LoadTrack, WavKeepsItsOwnRateChannelsAndReadings) {
    const std::size_t n = 96000;
    const Bytes wav = test::wav16({test::sine(1000, 96000, n, 0.5), test::sine(1000, 96000, n, 0.5)}, 96000);
    const Outcome<LoadedTrack> out = load(wav, "My Song.final.wav");
    ASSERT_TRUE(out.ok()) << out.detail;
    const LoadedTrack& t = *out.value;
    EXPECT_EQ(t.buffer.sampleRate, 96000);
    EXPECT_EQ(t.buffer.numberOfChannels(), 2);
    EXPECT_EQ(t.buffer.frames(), n);
    EXPECT_DOUBLE_EQ(t.buffer.duration(), 1.0);
    EXPECT_EQ(t.fileName, "My Song.final");
    EXPECT_NEAR(t.srcInfo.peak, gToDb(0.5), 0.01);
    // Exact equality is possible because the same measurement runs again on the decoded samples,
    // at the file's own rate. A reading taken at another rate would differ.
    EXPECT_DOUBLE_EQ(t.srcInfo.lufs,
                     measureLUFS(t.buffer.left().data(), t.buffer.right().data(), n, t.buffer.sampleRate));
    EXPECT_EQ(t.wavePeaks.size(), 4800u);
    // Frame 24 is a quarter period of 1000 Hz at 96000 Hz (24 * 1000 / 96000 = 0.25), so the sine
    // is at its top, 0.5. The tolerance leaves room for a 16-bit step of about 0.00003.
    EXPECT_NEAR(t.buffer.channels[0][24], 0.5f * std::sin(2 * std::numbers::pi * 1000 * 24 / 96000.0), 1e-4);
}

// Loudness sums the power of both sides, so a mono file has to be measured as two equal channels
// to read the same as its stereo twin. The buffer itself still holds one channel.
TEST(LoadTrack, MonoCountsOnBothSidesAndSilenceReadsMinus240) {
    const std::size_t n = 48000;
    const auto tone = test::sine(1000, 48000, n, 0.5);
    const Outcome<LoadedTrack> mono = load(test::wav16({tone}, 48000));
    const Outcome<LoadedTrack> stereo = load(test::wav16({tone, tone}, 48000));
    ASSERT_TRUE(mono.ok() && stereo.ok());
    EXPECT_EQ(mono.value->buffer.numberOfChannels(), 1);
    EXPECT_DOUBLE_EQ(mono.value->srcInfo.lufs, stereo.value->srcInfo.lufs);

    const Outcome<LoadedTrack> silent =
        load(test::wav16({std::vector<float>(n), std::vector<float>(n)}, 48000));
    ASSERT_TRUE(silent.ok());
    // The two readings treat silence differently: loudness goes to minus infinity, while the peak
    // stops at a finite floor. Code that formats them has to cope with both.
    EXPECT_EQ(silent.value->srcInfo.lufs, -std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(silent.value->srcInfo.peak, -240.0);
}

TEST(LoadTrack, KeepsEveryChannel) {
    std::vector<std::vector<float>> six;
    // Each channel holds its own constant, 0.0 to 0.5, so a lost or swapped channel shows in the
    // value read from channel 5.
    for (int c = 0; c < 6; ++c) six.push_back(std::vector<float>(4800, 0.1f * static_cast<float>(c)));
    const Outcome<LoadedTrack> out = load(test::wav16(six, 48000));
    ASSERT_TRUE(out.ok()) << out.detail;
    ASSERT_EQ(out.value->buffer.numberOfChannels(), 6);
    EXPECT_NEAR(out.value->buffer.channels[5][100], 0.5f, 1e-4);
    EXPECT_NEAR(out.value->srcInfo.peak, gToDb(0.1), 0.01); // only channels 0 and 1 are measured
}

TEST(LoadTrack, RateFieldOutOfRangeDecodesAtTheEngineRate) {
    // The header claims 7000 Hz: FFmpeg decodes at 7000, the track is converted to the engine's rate.
    const Bytes wav = test::wav16({test::sine(100, 7000, 7000, 0.5)}, 7000);
    const Outcome<LoadedTrack> out = loadTrack(wav, "low.wav", 44100);
    ASSERT_TRUE(out.ok()) << out.detail;
    EXPECT_EQ(out.value->buffer.sampleRate, 44100);
    // One second stays one second: 7000 frames at 7000 Hz become 44100 at 44100 Hz. The peak below
    // gets a wider tolerance because the conversion filter may move it slightly.
    EXPECT_EQ(out.value->buffer.frames(), 44100u);
    EXPECT_NEAR(out.value->srcInfo.peak, gToDb(0.5), 0.1);
}

// The generator's sequence is fixed by the C++ standard, so a given seed yields the same bytes on
// each run and a failure can be repeated.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Takes its input by value, so the caller's buffer stays whole for the next case. A size beyond
// the end would pad with zeros instead of cutting.
Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// The cases differ in where reading breaks down, yet share one user-facing error. The detail text
// carries the difference and must not be empty.
TEST(LoadTrack, BadInputIsOneClearError) {
    const Bytes wav =
        test::wav16({test::sine(440, 44100, 44100, 0.5), test::sine(440, 44100, 44100, 0.5)}, 44100);
    Bytes liar = wav;
    liar[22] = 0; // channel count 0
    liar[23] = 0;
    Bytes hugeRate = wav;
    hugeRate[24] = hugeRate[25] = hugeRate[26] = hugeRate[27] = 0xFF; // rate field 4294967295
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"random bytes", randomBytes(65536, 1)},
        {"random bytes after a RIFF header",
         [] {
             // Keeps the 44 header bytes and replaces the samples with noise, so the container is
             // recognised and the refusal has to come from the codec tag.
             Bytes b = cut(test::wav16({{0.0f}}, 44100), 44);
             Bytes r = randomBytes(4000, 2);
             b.insert(b.end(), r.begin(), r.end());
             b[20] = 0x55; // unknown codec tag
             return b;
         }()},
        {"text renamed",
         [] {
             const std::string s = "This is not audio, only a text file renamed to .flac\n";
             return Bytes(s.begin(), s.end());
         }()},
        {"WAV header only, cut in the fmt chunk", cut(wav, 30)},
        {"WAV cut in the middle of its data", cut(wav, wav.size() / 2)},
        {"WAV claiming zero channels", liar},
        {"WAV with an absurd rate field", hugeRate},
        {"fLaC marker and nothing else", Bytes{'f', 'L', 'a', 'C'}},
    };
    // The file cut in its data is refused here although decodeAudio accepts such a file and
    // reports a shortfall: loadTrack is the stricter of the two.
    for (const auto& [what, bytes] : cases) {
        const Outcome<LoadedTrack> out = load(bytes);
        EXPECT_FALSE(out.ok()) << what;
        EXPECT_EQ(out.error, "Format non pris en charge") << what;
        EXPECT_FALSE(out.detail.empty()) << what;
    }
}

// The reason in brackets is the user's to read: French words, never the decoder's English.
TEST(DecodeAudio, ReasonsAreFrench) {
    const Bytes wav =
        test::wav16({test::sine(440, 44100, 44100, 0.5), test::sine(440, 44100, 44100, 0.5)}, 44100);
    const std::string text = "This is not audio, only a text file renamed to .flac\n";
    const std::pair<const char*, Bytes> cases[] = {
        {"fichier vide", {}},
        {"conteneur audio non reconnu (données invalides)", Bytes(text.begin(), text.end())},
    };
    for (const auto& [reason, bytes] : cases) {
        const auto r = decodeAudio(bytes, 48000);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.detail, reason);
    }
    // The file is 44 + 44100 * 4 = 176444 bytes, and a quarter of it is 44111. Without the header
    // 44067 bytes remain, which is 11016 whole frames of 4 bytes; the partial last frame is not
    // counted.
    const auto cutShort = decodeAudio(cut(wav, wav.size() / 4), 48000);
    ASSERT_TRUE(cutShort.ok()) << cutShort.detail;
    EXPECT_EQ(cutShort.value->shortfall, "11016 trames présentes sur 44100 annoncées");
}

TEST(LoadTrackFile, FolderMissingFileAndNameRule) {
    test::TempDir dir;
    const Outcome<LoadedTrack> folder = loadTrackFile(dir.path);
    EXPECT_FALSE(folder.ok());
    EXPECT_EQ(folder.error, "Format non pris en charge");
    // A folder gets the same error as an unreadable file, so the word in the detail is what tells
    // the user which it was.
    EXPECT_NE(folder.detail.find("dossier"), std::string::npos);

    EXPECT_FALSE(loadTrackFile(dir.path / "missing.wav").ok());

    const Bytes wav = test::wav16({test::sine(440, 44100, 4410, 0.5)}, 44100);
    {
        // The inner scope closes the stream, which flushes it, before the file is loaded. Left
        // open, the file could still be short of its last bytes.
        std::ofstream f(dir.path / "live.2024.wav", std::ios::binary);
        f.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    }
    const Outcome<LoadedTrack> ok = loadTrackFile(dir.path / "live.2024.wav");
    ASSERT_TRUE(ok.ok()) << ok.detail;
    EXPECT_EQ(ok.value->fileName, "live.2024");
    EXPECT_EQ(ok.value->buffer.frames(), 4410u);
}

// Formats made by the ffmpeg program at test time: each decodes at the rate its header names.
TEST(LoadTrack, EncodedFormatsDecodeAtTheirHeaderRate) {
    if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg program not installed";
    test::TempDir dir;
    const auto src = dir.path / "src.wav";
    // One stereo source serves all the rows, so length and level are known for each encoded copy.
    ASSERT_TRUE(test::ffmpeg(
        "-f lavfi -i \"aevalsrc=0.125*sin(2*PI*440*t)|0.125*sin(2*PI*440*t):s=44100:d=2\" " + src.string()));
    struct Case {
        const char* file;
        const char* args;
        // The rate expected after loading, which the arguments need not name: the Opus row asks
        // for none and expects 48000, the rate Opus decodes at.
        int rate;
        int channels;
    };
    const Case cases[] = {
        {"a.flac", "-c:a flac", 44100, 2},
        {"a.aiff", "-c:a pcm_s16be", 44100, 2},
        {"a.aifc", "-f aiff -c:a pcm_s24be", 44100, 2},
        {"a.mp3", "-c:a libmp3lame -b:a 192k", 44100, 2},
        {"mpeg2.mp3", "-c:a libmp3lame -ar 22050", 22050, 2},
        {"mpeg25.mp3", "-c:a libmp3lame -ar 8000", 8000, 2},
        {"tagged.mp3", "-c:a libmp3lame -id3v2_version 3 -metadata title=Chanson -metadata artist=Selvo",
         44100, 2},
        {"a.ogg", "-c:a libvorbis -ar 32000", 32000, 2},
        {"a.opus", "-c:a libopus", 48000, 2},
        {"a.m4a", "-c:a aac -ar 44100", 44100, 2},
        {"f96.wav", "-c:a pcm_f32le -ar 96000", 96000, 2},
        {"mono.wav", "-ac 1", 44100, 1},
    };
    for (const Case& c : cases) {
        const auto out = dir.path / c.file;
        ASSERT_TRUE(test::ffmpeg("-i " + src.string() + " " + c.args + " " + out.string())) << c.file;
        const Outcome<LoadedTrack> r = loadTrackFile(out);
        ASSERT_TRUE(r.ok()) << c.file << ": " << r.detail;
        EXPECT_EQ(r.value->buffer.sampleRate, c.rate) << c.file;
        EXPECT_EQ(r.value->buffer.numberOfChannels(), c.channels) << c.file;
        // Lossy encoders work in blocks and may pad the ends, hence 60 ms of slack around the two
        // seconds.
        EXPECT_NEAR(r.value->buffer.duration(), 2.0, 0.06) << c.file;
        // The sine peaks at 1/8 (mono: the same after the downmix); every codec keeps that within a dB.
        EXPECT_NEAR(r.value->srcInfo.peak, gToDb(0.125), 1.0) << c.file;
    }
}

// A container only the MPEG frame scan "recognises" keeps the decoder's own rate instead of a rate
// read from a chance byte pattern.
TEST(LoadTrack, ChanceFramePatternDoesNotResampleOtherCodecs) {
    if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg program not installed";
    test::TempDir dir;
    const auto m4a = dir.path / "a.m4a";
    ASSERT_TRUE(test::ffmpeg("-f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=1\" -c:a aac " +
                             m4a.string()));
    Bytes planted = test::readAll(m4a);
    // The "ftyp" box's minor-version field (free-form) made to look like an MPEG-2.5 frame at 8000 Hz.
    ASSERT_GT(planted.size(), 16u);
    // In an MP4 file the box type sits at bytes 4 to 7 and the brand at 8 to 11, so bytes 12 to 15
    // can change without harming the audio.
    ASSERT_EQ(std::string(planted.begin() + 4, planted.begin() + 8), "ftyp");
    planted[12] = 0xFF, planted[13] = 0xE3, planted[14] = 0x98, planted[15] = 0x00;
    // Proves that the planted pattern is really picked up. Without this the final check would pass
    // even if the scan had found nothing.
    ASSERT_EQ(nativeRate(planted), 8000);
    const Outcome<LoadedTrack> r = loadTrack(planted, "a.m4a");
    ASSERT_TRUE(r.ok()) << r.detail;
    EXPECT_EQ(r.value->buffer.sampleRate, 44100);
}

// The converter is given only ratios it can make: beyond a few hundred its filters grow without
// bound and, in the millions, it crashes.
TEST(ResampleChannel, RefusesRatiosItCannotMake) {
    const std::vector<float> tone = test::sine(440, 44100, 4410, 0.5);
    // The accepted rows reach a ratio of 48 in both directions (384000 / 8000). The refused ones
    // start at 8000 (384000000 / 48000), so the limit lies somewhere between and is not pinned
    // down here.
    const struct {
        int from, to;
        bool ok;
    } cases[] = {{44100, 48000, true}, {8000, 384000, true}, {384000, 8000, true},
                 {1, 48000, false},    {48000, 1, false},    {384000000, 48000, false}};
    for (const auto& c : cases) {
        std::vector<float> out;
        const Status s = resampleChannel(tone, c.from, c.to, out);
        EXPECT_EQ(s.ok(), c.ok) << c.from << " -> " << c.to;
        if (!c.ok) {
            // The message names both rates in the order of the conversion, so it can be understood
            // without knowing which file was loading.
            EXPECT_EQ(s.detail, "conversion de fréquence impossible : de " + std::to_string(c.from) + " à " +
                                    std::to_string(c.to) + " Hz");
        }
    }
}

} // namespace
} // namespace selvo
