// A file is decoded from the disk: its metadata, however large, is read past and never held.
#include "intake/decode.hpp"
#include "intake/decode_stream.hpp"

#include "fixtures.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>

namespace selvo {
namespace {

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// `audio` behind a leading ID3v2 tag of `tagBytes` zero bytes (padding), written as a sparse file.
void writeTagged(const std::filesystem::path& out, const test::Bytes& audio, std::uint32_t tagBytes) {
    test::Bytes header{'I', 'D', '3', 4, 0, 0};
    for (int shift : {21, 14, 7, 0}) header.push_back(static_cast<std::uint8_t>((tagBytes >> shift) & 127));
    {
        std::ofstream f(out, std::ios::binary);
        f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    }
    std::filesystem::resize_file(out, header.size() + tagBytes);
    std::ofstream f(out, std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size()));
}

TEST(DecodeAudioFile, AHugeTagIsReadPastNotHeld) {
    if (!test::haveFfmpeg()) GTEST_SKIP() << "ffmpeg program not installed";
    test::TempDir dir;
    const auto plain = dir.path / "plain.mp3";
    ASSERT_TRUE(test::ffmpeg("-f lavfi -i \"aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*550*t):s=44100:d=3\" "
                             "-c:a libmp3lame -b:a 192k " +
                             plain.string()));
    const auto tagged = dir.path / "tagged.mp3";
    constexpr std::uint32_t kTag = 200u << 20; // 200 MiB of padding, the most a cover picture takes
    writeTagged(tagged, test::readAll(plain), kTag);

    const auto reference = decodeAudioFile(plain, 48000);
    ASSERT_TRUE(reference.ok()) << reference.detail;
    const long before = peakRssKiB();
    const auto decoded = decodeAudioFile(tagged, 48000);
    const long grown = peakRssKiB() - before;
    ASSERT_TRUE(decoded.ok()) << decoded.detail;
    // Kept at the stream's own rate (the first frame is found past the tag), sample for sample the same.
    EXPECT_EQ(decoded.value->audio.sampleRate, 44100);
    EXPECT_TRUE(decoded.value->audio.channels == reference.value->audio.channels) << "samples differ";
    EXPECT_LT(grown, 64 << 10) << "peak memory grew by " << grown << " KiB for a file of 200 MiB";

    // The streaming decoder finds the same rate.
    int streamRate = 0;
    std::size_t frames = 0;
    const auto streamed = decodeStream(
        tagged, 48000, [&](const StreamFormat& f) { streamRate = f.sampleRate; },
        [&](const float* const*, std::size_t n) { frames += n; });
    ASSERT_TRUE(streamed.ok()) << streamed.detail;
    EXPECT_EQ(streamRate, 44100);
    EXPECT_EQ(frames, reference.value->audio.frames());
}

} // namespace
} // namespace selvo
