// The WAV header walk: the chunks before the samples, every read bounds-checked against the
// bytes given. Anything unusual is left to FFmpeg rather than guessed at.
#include "intake/wav_reader.hpp"

#include "intake/sample_convert.hpp"
#include "intake/sniff.hpp"

#include <bit>
#include <cstring>

namespace selvo {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The little-endian readers check nothing themselves: the caller makes sure that the 2, 4 or 8
// bytes from `at` lie within the data.
std::uint16_t le16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t le32(Bytes b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint64_t le64(Bytes b, std::size_t at) {
    return std::uint64_t(le32(b, at)) | std::uint64_t(le32(b, at + 4)) << 32;
}
// Compares a four-character chunk id; false when the four bytes would run past the end.
bool is(Bytes b, std::size_t at, const char* id) {
    return at + 4 <= b.size() && std::memcmp(b.data() + at, id, 4) == 0;
}

constexpr std::uint16_t kPcm = 0x0001, kFloat = 0x0003, kExtensible = 0xFFFE;
// The tail shared by the sub-format GUIDs of KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT.
constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr int kMaxChannels = 64;

// The sample format of a format chunk of `size` bytes at `at`, if it is one this reader takes.
std::optional<WavSample> sampleFormat(Bytes b, std::size_t at, std::uint32_t size, int& channels, int& rate,
                                      int& blockAlign, std::uint64_t& channelMask) {
    // The caller has checked that `size` bytes lie within the data, so the size tests here and
    // below are also the bounds checks for the fields read. The output references may be written
    // even when the format is refused.
    if (size < 16) return std::nullopt;
    std::uint16_t tag = le16(b, at);
    channels = le16(b, at + 2);
    // Capped at 2^30 so that a huge stored rate cannot turn negative as an int; the capped value
    // then fails usableRate.
    rate = static_cast<int>(std::min<std::uint32_t>(le32(b, at + 4), 1u << 30));
    blockAlign = le16(b, at + 12);
    const int bits = le16(b, at + 14);
    if (tag == kExtensible) {
        // The extension needs 22 bytes after the 16 basic ones and its own 2-byte length, 40 in
        // all. The sub-format GUID starts at 24: its first two bytes hold the real format tag, and
        // the other 14 must match the shared tail.
        if (size < 40 || le16(b, at + 16) < 22 || le16(b, at + 26) != 0 ||
            std::memcmp(b.data() + at + 26, kGuidTail, sizeof kGuidTail) != 0)
            return std::nullopt;
        tag = le16(b, at + 24);
        const std::uint32_t mask = le32(b, at + 20);
        // A mask that does not name one speaker per channel is dropped, which leaves the caller's
        // value in place.
        if (std::popcount(mask) == le16(b, at + 2)) channelMask = mask;
    }
    // Frames must be packed without padding, as appendWavFrames steps through them by sample size:
    // 24-bit stereo needs a blockAlign of 2 * 3 = 6.
    if (channels < 1 || channels > kMaxChannels || !usableRate(rate) || blockAlign != channels * (bits / 8))
        return std::nullopt;
    if (tag == kPcm) {
        if (bits == 8) return WavSample::u8;
        if (bits == 16) return WavSample::s16;
        if (bits == 24) return WavSample::s24;
        if (bits == 32) return WavSample::s32;
    } else if (tag == kFloat) {
        if (bits == 32) return WavSample::f32;
        if (bits == 64) return WavSample::f64;
    }
    return std::nullopt;
}

} // namespace

// Succeeds only at a data chunk that follows a valid format chunk. The samples themselves need not
// be in `b`, so the start of a file is enough.
std::optional<WavLayout> readWavLayout(Bytes b) {
    const bool rf64 = is(b, 0, "RF64");
    if (!(is(b, 0, "RIFF") || rf64) || !is(b, 8, "WAVE")) return std::nullopt;
    WavLayout w;
    w.rf64 = rf64;
    std::uint64_t ds64Data = 0;
    bool haveFormat = false;
    // The offset is 64-bit, so adding a chunk size near 4 GiB does not wrap where size_t is
    // narrower.
    for (std::uint64_t at = 12; at + 8 <= b.size();) {
        const auto here = static_cast<std::size_t>(at);
        const std::uint32_t size = le32(b, here + 4);
        const std::size_t body = here + 8;
        // Tested before the check that the chunk fits, because the samples usually run past the
        // header bytes given.
        if (is(b, here, "data")) {
            if (!haveFormat) return std::nullopt;
            w.dataOffset = body;
            if (rf64) {
                // Stays 0 when no ds64 chunk was read, and the zero test below then refuses the
                // file.
                w.dataBytes = ds64Data;
            } else {
                // 0 and 0xFFFFFFFF: a writer that did not know the length.
                if (size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
                w.dataBytes = size;
            }
            if (w.dataBytes == 0) return std::nullopt;
            return w;
        }
        // Other chunks must lie wholly within the bytes given, which is what lets the ds64 and
        // format fields be read without further checks.
        if (body + size > b.size()) return std::nullopt;
        if (is(b, here, "ds64")) {
            if (!rf64 || at != 12 || size < 28) return std::nullopt;
            // The 64-bit data length follows the 8-byte RIFF length in the ds64 body.
            ds64Data = le64(b, body + 8);
        } else if (is(b, here, "fmt ")) {
            if (haveFormat) return std::nullopt;
            const auto sample =
                sampleFormat(b, body, size, w.channels, w.sampleRate, w.blockAlign, w.channelMask);
            if (!sample) return std::nullopt;
            w.sample = *sample;
            haveFormat = true;
        } else if (rf64 && at == 12) {
            return std::nullopt; // RF64 states its lengths in a ds64 chunk that comes first
        }
        // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at += 8 + std::uint64_t(size) + (size & 1u);
    }
    return std::nullopt;
}

// Splits interleaved frames into planes, appending to what each already holds. `channels` needs at
// least w.channels vectors and `data` at least frames * blockAlign bytes.
void appendWavFrames(const WavLayout& w, const std::uint8_t* data, std::size_t frames,
                     std::vector<std::vector<float>>& channels) {
    const auto nc = static_cast<std::size_t>(w.channels);
    for (std::size_t c = 0; c < nc; ++c) {
        auto& dst = channels[c];
        const std::size_t old = dst.size();
        dst.resize(old + frames);
        // Taken after the resize, which may move the storage.
        float* out = dst.data() + old;
        switch (w.sample) {
        case WavSample::u8:
            // Unsigned 8-bit is centred on 128: 0 gives -1, 128 gives 0 and 255 gives 0.9921875.
            convertSamples<std::uint8_t>(data + c, nc, frames, out, 1.0 / 128, 128);
            break;
        case WavSample::s16:
            convertSamples<std::int16_t>(data + 2 * c, nc, frames, out, 1.0 / 32768, 0);
            break;
        case WavSample::s24:
            // As a 32-bit sample whose low byte is zero, the way the 24-bit PCM decoder gives it.
            for (std::size_t i = 0; i < frames; ++i) {
                const std::uint8_t* s = data + (i * nc + c) * 3;
                // The top byte lands in the sign position, so no separate sign extension is
                // needed: bytes 00 00 40 become 0x40000000 and give 0.5, while 00 00 80 give -1.
                const auto v = static_cast<std::int32_t>(
                    std::uint32_t(s[0]) << 8 | std::uint32_t(s[1]) << 16 | std::uint32_t(s[2]) << 24);
                out[i] = static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
            }
            break;
        case WavSample::s32:
            convertSamples<std::int32_t>(data + 4 * c, nc, frames, out, 1.0 / 2147483648.0, 0);
            break;
        case WavSample::f32:
            convertSamples<float>(data + 4 * c, nc, frames, out, 1.0, 0);
            break;
        case WavSample::f64:
            convertSamples<double>(data + 8 * c, nc, frames, out, 1.0, 0);
            break;
        }
    }
}

std::string cutShortText(std::uint64_t present, std::uint64_t stated) {
    return std::to_string(present) + " trames présentes sur " + std::to_string(stated) + " annoncées";
}

// Compares the frames the data chunk states with those the file has room for. `b` need only reach
// the data chunk's header, as the real length comes from fileSize. An empty result also covers the
// cases it cannot judge, such as RF64 or no data chunk found.
std::string wavShortfall(Bytes b, std::uint64_t fileSize, int blockAlign) {
    if (blockAlign <= 0 || !is(b, 0, "RIFF") || !is(b, 8, "WAVE")) return {};
    for (std::uint64_t at = 12; at + 8 <= b.size();) {
        const auto here = static_cast<std::size_t>(at);
        const std::uint32_t size = le32(b, here + 4);
        if (is(b, here, "data")) {
            // 0 and 0xFFFFFFFF: a writer that did not know the length.
            if (size == 0 || size == 0xFFFFFFFFu) return {};
            // The test keeps the unsigned subtraction from wrapping when the file ends at or
            // before the samples.
            const std::uint64_t present = fileSize > at + 8 ? fileSize - (at + 8) : 0;
            const std::uint64_t stated = size / static_cast<std::uint64_t>(blockAlign);
            // Whole frames only. With 4-byte frames, samples from byte 44, a stated size of 4000
            // and a file of 2046 bytes, 2002 bytes are present: 500 frames out of 1000.
            const std::uint64_t have = present / static_cast<std::uint64_t>(blockAlign);
            if (have >= stated) return {};
            return cutShortText(have, stated);
        }
        at += 8 + std::uint64_t(size) + (size & 1u);
    }
    return {};
}

} // namespace selvo
