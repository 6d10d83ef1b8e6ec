/*
 * Feeds hand-built file headers to the sample-rate sniffer and checks both the rate and the source
 * it reports. Small builders write just enough of each container, a table pairs the resulting
 * bytes with the expected outcome, and one parameterised test runs every row through sniffRate and
 * nativeRate. A last test cuts the same rows short to exercise the bounds checks. Rate 0 means
 * that no usable rate was found, while the source still tells whether a container was recognised.
 */
#include "intake/sniff.hpp"
#include "intake/track.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace selvo {
namespace {

using test::be;
using test::Bytes;
using test::le;
using test::put;

Bytes bytesOf(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}

// RIFF/WAVE with an optional chunk before "fmt ".
Bytes wavHeader(std::uint32_t rate, std::uint32_t skipChunk = 0, bool withFmt = true) {
    Bytes b;
    put(b, "RIFF");
    le(b, 0, 4);
    put(b, "WAVE");
    if (skipChunk) {
        put(b, "LIST");
        le(b, skipChunk, 4);
        // RIFF chunks are padded to an even length, but the size field leaves the pad byte out: a
        // size of 13 is followed by 14 bytes. A walk that forgets this lands one byte early and
        // misses "fmt ".
        b.insert(b.end(), skipChunk + (skipChunk & 1), 0);
    }
    if (withFmt) {
        put(b, "fmt ");
        le(b, 16, 4);
        le(b, 1, 2);
        le(b, 2, 2);
        le(b, rate, 4);
        // Zeros stand in for byte rate, block align and bit depth, completing the 16 bytes
        // announced above.
        b.insert(b.end(), 8, 0);
    }
    return b;
}

// The rate is an 80-bit extended float: sign and exponent in two bytes, then a 64-bit mantissa
// whose low half is zero here. With 0x400E the unbiased exponent is 16398 - 16383 = 15, so the top
// 16 mantissa bits read directly as the integer part: 0xAC44 is 44100. An exponent one lower
// halves that to 22050.
Bytes aiffHeader(std::uint16_t exponent, std::uint32_t mantissaHi, const char* kind = "AIFF") {
    Bytes b;
    put(b, "FORM");
    be(b, 0, 4);
    put(b, kind);
    put(b, "COMM");
    be(b, 18, 4);
    be(b, 2, 2);  // channels
    be(b, 0, 4);  // frames
    be(b, 16, 2); // bits
    be(b, exponent, 2);
    be(b, mantissaHi, 4);
    be(b, 0, 4);
    return b;
}

Bytes flacHeader(int rate) {
    Bytes b;
    put(b, "fLaC");
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x22});
    b.insert(b.end(), 10, 0);
    // The rate takes 20 bits, starting at byte 18: 4 for the marker, 4 for the block header and 10
    // for block and frame sizes. Its last four bits share byte 20 with the channel count, hence
    // the minimum of 21 bytes; the 2 there encodes stereo.
    b.push_back(static_cast<std::uint8_t>(rate >> 12));
    b.push_back(static_cast<std::uint8_t>(rate >> 4));
    b.push_back(static_cast<std::uint8_t>((rate & 15) << 4 | 2));
    b.insert(b.end(), 20, 0);
    return b;
}

Bytes oggPage(const Bytes& packet) {
    Bytes b;
    put(b, "OggS");
    // Fills the rest of a 27-byte page header plus one segment-table byte, so the packet starts at
    // offset 28. The segment entry is zero, so the packet cannot be located from the table.
    b.insert(b.end(), 24, 0);
    b.insert(b.end(), packet.begin(), packet.end());
    b.insert(b.end(), 32, 0);
    return b;
}

Bytes vorbisId(std::uint32_t rate) {
    Bytes p{1};
    const char* v = "vorbis";
    p.insert(p.end(), v, v + 6);
    le(p, 0, 4); // version
    p.push_back(2);
    // Little-endian at offset 12 of the packet, after the type byte, the six letters, the version
    // and the channel count.
    le(p, rate, 4);
    return p;
}

// The second byte carries version and layer, the third the rate index in bits 2 and 3: 0x90, 0x94,
// 0x98 and 0x9C give indices 0 to 3. The same index means a different rate per version, so 0x90 is
// 44100 with 0xFB, 22050 with 0xF3 and 11025 with 0xE3. Leading zeros place the frame at offset
// `at`.
Bytes mpegFrame(int b1, int b2, std::size_t at = 0) {
    Bytes b(at, 0);
    b.insert(b.end(), {0xFF, static_cast<std::uint8_t>(b1), static_cast<std::uint8_t>(b2), 0x00});
    b.insert(b.end(), 16, 0);
    return b;
}

Bytes withId3(std::size_t tagSize, const Bytes& rest) {
    Bytes b{'I', 'D', '3', 4, 0, 0};
    // The size is stored seven bits per byte and excludes the ten-byte header. For 200000 the
    // bytes are 0, 12, 26 and 64; read as plain base 256 they would give a wrong offset.
    b.push_back(static_cast<std::uint8_t>((tagSize >> 21) & 127));
    b.push_back(static_cast<std::uint8_t>((tagSize >> 14) & 127));
    b.push_back(static_cast<std::uint8_t>((tagSize >> 7) & 127));
    b.push_back(static_cast<std::uint8_t>(tagSize & 127));
    // The tag body holds a frame-like pattern that must be skipped.
    Bytes body(tagSize, 0);
    // Taken for a frame, these bytes would yield 44100, so the rows with a real frame behind the
    // tag expect other rates.
    if (tagSize >= 4) body[0] = 0xFF, body[1] = 0xFB, body[2] = 0x90;
    b.insert(b.end(), body.begin(), body.end());
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

struct SniffCase {
    const char* what;
    Bytes bytes;
    int rate;
    SniffSource source;
};

class NativeRate : public ::testing::TestWithParam<SniffCase> {};

TEST_P(NativeRate, ReadsTheHeaderRate) {
    const SniffCase& c = GetParam();
    const SniffResult r = sniffRate(c.bytes);
    EXPECT_EQ(r.rate, c.rate) << c.what;
    EXPECT_EQ(r.source, c.source) << c.what;
    // The short form must agree with the detailed result, including 0 when there is no usable
    // rate.
    EXPECT_EQ(nativeRate(c.bytes), c.rate) << c.what;
}

Bytes truncated(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// Places the packet at exactly offset k, which must be at least 4 to keep the marker intact. The
// trailing zeros leave room to read the rate fields.
Bytes oggWithPacketAt(std::size_t k, const Bytes& packet) {
    Bytes b;
    put(b, "OggS");
    b.resize(k, 0);
    b.insert(b.end(), packet.begin(), packet.end());
    b.resize(b.size() + 40, 0);
    return b;
}

// A rate outside 8000 to 384000 gives 0 but keeps its source, whereas a header cut before the rate
// ends as none. Offsets are tested on both sides of their limit: an Ogg packet is found at 4095
// but not at 4096, an MPEG frame at 65535 but not at 65536.
const SniffCase kCases[] = {
    {"WAV 44100", wavHeader(44100), 44100, SniffSource::wav},
    {"WAV 96000 after an odd-sized LIST chunk", wavHeader(96000, 13), 96000, SniffSource::wav},
    {"WAV rate at the low bound", wavHeader(8000), 8000, SniffSource::wav},
    {"WAV rate at the high bound", wavHeader(384000), 384000, SniffSource::wav},
    {"WAV rate below 8000", wavHeader(7999), 0, SniffSource::wav},
    {"WAV rate above 384000", wavHeader(384001), 0, SniffSource::wav},
    {"WAV fmt rate field cut off", truncated(wavHeader(44100), 12 + 15), 0, SniffSource::none},
    {"WAV without fmt reaches the MPEG scan",
     [] {
         Bytes b = wavHeader(0, 40, false);
         Bytes f = mpegFrame(0xFB, 0x94);
         b.insert(b.end(), f.begin(), f.end());
         return b;
     }(),
     48000, SniffSource::mpegScan},
    {"WAV chunk size past the end ends the walk",
     [] {
         Bytes b = wavHeader(0, 0, false);
         put(b, "JUNK");
         le(b, 0x7FFFFFF0, 4);
         b.insert(b.end(), 32, 0);
         return b;
     }(),
     0, SniffSource::none},
    {"FLAC 44100", flacHeader(44100), 44100, SniffSource::flac},
    {"FLAC 192000", flacHeader(192000), 192000, SniffSource::flac},
    {"FLAC rate 0", flacHeader(0), 0, SniffSource::flac},
    {"FLAC shorter than 21 bytes", truncated(flacHeader(44100), 20), 0, SniffSource::flac},
    {"AIFF 44100 (0x400E, 0xAC440000)", aiffHeader(0x400E, 0xAC440000), 44100, SniffSource::aiff},
    {"AIFF-C 48000 (0x400E, 0xBB800000)", aiffHeader(0x400E, 0xBB800000, "AIFC"), 48000, SniffSource::aiff},
    {"AIFF sign bit ignored", aiffHeader(0xC00E, 0xAC440000), 44100, SniffSource::aiff},
    {"AIFF 22050 (0x400D)", aiffHeader(0x400D, 0xAC440000), 22050, SniffSource::aiff},
    {"AIFF huge exponent", aiffHeader(0x7FFF, 0xFFFFFFFF), 0, SniffSource::aiff},
    {"AIFF COMM cut before the rate", truncated(aiffHeader(0x400E, 0xAC440000), 12 + 25), 0,
     SniffSource::none},
    {"Ogg Vorbis 44100", oggPage(vorbisId(44100)), 44100, SniffSource::ogg},
    {"Ogg Vorbis 1000 is out of range", oggPage(vorbisId(1000)), 0, SniffSource::ogg},
    {"Ogg Opus", oggPage(Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2}), 48000, SniffSource::ogg},
    {"Ogg Vorbis header at 4095 is scanned", oggWithPacketAt(4095, vorbisId(32000)), 32000, SniffSource::ogg},
    {"Ogg Vorbis header at 4096 is not", oggWithPacketAt(4096, vorbisId(32000)), 0, SniffSource::none},
    {"MPEG-1 44100", mpegFrame(0xFB, 0x90), 44100, SniffSource::mpegScan},
    {"MPEG-1 32000", mpegFrame(0xFB, 0x98), 32000, SniffSource::mpegScan},
    {"MPEG-2 22050", mpegFrame(0xF3, 0x90), 22050, SniffSource::mpegScan},
    {"MPEG-2 24000", mpegFrame(0xF3, 0x94), 24000, SniffSource::mpegScan},
    {"MPEG-2.5 8000", mpegFrame(0xE3, 0x98), 8000, SniffSource::mpegScan},
    {"MPEG-2.5 11025", mpegFrame(0xE3, 0x90), 11025, SniffSource::mpegScan},
    {"reserved rate index, version and layer are skipped",
     [] {
         // Each invalid header has a sync pattern but one reserved field, so the scan has to move
         // on after a rejected candidate to reach the last frame.
         Bytes b = mpegFrame(0xFB, 0x9C);  // rate index 3
         Bytes v = mpegFrame(0xEB, 0x90);  // version 1 (reserved)
         Bytes l = mpegFrame(0xF9, 0x90);  // layer 0 (reserved)
         Bytes ok = mpegFrame(0xF3, 0x98); // MPEG-2 16000
         b.insert(b.end(), v.begin(), v.end());
         b.insert(b.end(), l.begin(), l.end());
         b.insert(b.end(), ok.begin(), ok.end());
         return b;
     }(),
     16000, SniffSource::mpegScan},
    {"frame header after an ID3v2 tag", withId3(1000, mpegFrame(0xF3, 0x90)), 22050, SniffSource::mpegScan},
    {"ID3v2 tag with a 28-bit size", withId3(200000, mpegFrame(0xE3, 0x98)), 8000, SniffSource::mpegScan},
    {"frame beyond the 65536-byte window", mpegFrame(0xFB, 0x90, 65536), 0, SniffSource::none},
    {"frame at the window's last position", mpegFrame(0xFB, 0x90, 65535), 44100, SniffSource::mpegScan},
    {"ID3 shorter than 10 bytes", bytesOf({'I', 'D', '3', 4, 0, 0, 0}), 0, SniffSource::none},
    {"ID3 tag larger than the data", withId3(10, {}), 0, SniffSource::none},
    {"frame header needs 4 bytes", bytesOf({0xFF, 0xFB, 0x90, 0x00}), 0, SniffSource::none},
    {"empty", Bytes{}, 0, SniffSource::none},
    {"text", bytesOf({'h', 'e', 'l', 'l', 'o', '\n'}), 0, SniffSource::none},
    {"RIF only", bytesOf({'R', 'I', 'F'}), 0, SniffSource::none},
};

INSTANTIATE_TEST_SUITE_P(Headers, NativeRate, ::testing::ValuesIn(kCases));

TEST(NativeRate, NeverReadsPastTheData) {
    // Every prefix of every header: each is sniffed from its own exact-size heap copy, so ASan
    // reports any read past the end.
    for (const SniffCase& c : kCases) {
        // Stopping at 300 bytes keeps the work small; the rows with 65536 leading zeros would
        // otherwise need tens of thousands of copies each.
        for (std::size_t n = 0; n <= c.bytes.size() && n < 300; ++n) {
            std::vector<std::uint8_t> prefix(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n));
            (void)nativeRate(prefix);
        }
    }
}

} // namespace
} // namespace selvo
