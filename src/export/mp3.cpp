#include "export/mp3.hpp"

#include "base/format.hpp"
#include "base/platform/library.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace selvo {

namespace {

constexpr int kVbrOff = 0;

constexpr platform::LibraryFile kLame{"libmp3lame.so.0", "libmp3lame-0.dll"};

template <class F> bool resolve(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(platform::librarySymbol(lib, name));
    return fn != nullptr;
}

// Opens one candidate; the library stays loaded for the rest of the run once it is complete.
std::unique_ptr<LameApi> open(const std::string& path) {
    void* lib = platform::openLibrary(path);
    if (!lib) return nullptr;
    auto api = std::make_unique<LameApi>();
    const bool complete =
        resolve(lib, "lame_init", api->init) && resolve(lib, "lame_set_num_channels", api->setNumChannels) &&
        resolve(lib, "lame_set_in_samplerate", api->setInSamplerate) &&
        resolve(lib, "lame_set_out_samplerate", api->setOutSamplerate) &&
        resolve(lib, "lame_set_brate", api->setBrate) && resolve(lib, "lame_set_VBR", api->setVbr) &&
        resolve(lib, "lame_set_bWriteVbrTag", api->setWriteVbrTag) &&
        resolve(lib, "lame_set_write_id3tag_automatic", api->setWriteId3tagAutomatic) &&
        resolve(lib, "lame_init_params", api->initParams) &&
        resolve(lib, "lame_encode_buffer", api->encodeBuffer) &&
        resolve(lib, "lame_encode_flush", api->encodeFlush) && resolve(lib, "lame_close", api->close) &&
        resolve(lib, "lame_get_lametag_frame", api->lametagFrame);
    if (!complete) {
        platform::closeLibrary(lib);
        return nullptr;
    }
    return api;
}

struct LameHandle {
    const LameApi& api;
    LameApi::Handle h;
    ~LameHandle() {
        if (h) api.close(h);
    }
};

} // namespace

std::vector<std::string> lameCandidates() {
    std::vector<std::string> c;
    const auto dir = platform::executableFolder();
    const char* name = platform::libraryFileName(kLame);
    if (!dir.empty()) c.push_back((dir / name).string());
    c.push_back(name);
    return c;
}

Outcome<const LameApi*> loadLameFrom(const std::vector<std::string>& candidates) {
    // Every library opened successfully is kept for the run (unloading code that may still be
    // referenced is not worth the risk), so the results are owned here.
    static std::mutex m;
    static std::vector<std::unique_ptr<LameApi>> opened;
    for (const auto& path : candidates) {
        if (auto api = open(path)) {
            std::lock_guard lock(m);
            opened.push_back(std::move(api));
            return Outcome<const LameApi*>::success(opened.back().get());
        }
    }
    return Outcome<const LameApi*>::failure(kLameMissing);
}

Outcome<const LameApi*> loadLame() {
    static std::mutex m;
    static const LameApi* loaded = nullptr;
    std::lock_guard lock(m);
    if (loaded) return Outcome<const LameApi*>::success(loaded);
    auto r = loadLameFrom(lameCandidates());
    if (r.ok()) loaded = *r.value;
    return r;
}

std::int16_t mp3Sample(float x, DitherSource& dither) {
    if (!(x == x)) x = 0; // a non-finite sample is silence
    const double v = std::floor(static_cast<double>(x) * 32767.0 + dither.triangular() + 0.5);
    return static_cast<std::int16_t>(std::max(-32768.0, std::min(32767.0, v)));
}

void quantizeMp3(const float* L, const float* R, std::size_t from, std::size_t to, DitherSource& dither,
                 std::int16_t* qL, std::int16_t* qR) {
    for (std::size_t j = from; j < to; ++j) {
        qL[j] = mp3Sample(L[j], dither);
        qR[j] = mp3Sample(R[j], dither);
    }
}

namespace {

// A master shorter than this is encoded with silence after it up to this length: fewer frames
// give a stream of three MPEG frames or fewer (the info tag's among them), which decoders take for
// MP3 only as a guess (FFmpeg rates it 1 in 100 and our reader refuses it). The info tag's padding
// then counts the silence, so that gapless decoders give back exactly the master's frames.
constexpr std::size_t kMp3MinFrames = 1152 + 1;
constexpr unsigned kMaxPadding = 0xFFF; // the tag's 12-bit field

// CRC-16 (polynomial 0x8005, reflected, from 0) as the LAME tag's own checksum computes it.
std::uint16_t tagCrc(const unsigned char* data, std::size_t n) {
    unsigned crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
}

// Adds `extra` frames to the padding that the info frame `tag` (of `size` bytes) declares, and
// makes its checksum right again. False when the frame is not the tag expected (its checksum
// does not add up before the change) or the padding would not fit.
bool addTagPadding(unsigned char* tag, std::size_t size, std::size_t extra) {
    // "Info" after the frame header and side information, then the fields its flags announce.
    std::size_t at = 0;
    while (at + 8 <= std::min<std::size_t>(size, 64) && std::memcmp(tag + at, "Info", 4) != 0 &&
           std::memcmp(tag + at, "Xing", 4) != 0)
        ++at;
    if (at + 8 > std::min<std::size_t>(size, 64)) return false;
    const unsigned flags = tag[at + 7];
    std::size_t lame = at + 8 + ((flags & 1u) ? 4 : 0) + ((flags & 2u) ? 4 : 0) + ((flags & 4u) ? 100 : 0) +
                       ((flags & 8u) ? 4 : 0);
    constexpr std::size_t kDelayPadding = 21, kCrc = 34; // offsets in the LAME extension
    if (lame + kCrc + 2 > size) return false;
    const std::size_t crcAt = lame + kCrc;
    if (tagCrc(tag, crcAt) != (tag[crcAt] << 8 | tag[crcAt + 1])) return false;
    unsigned char* field = tag + lame + kDelayPadding;
    const unsigned padding = (field[1] & 0x0Fu) << 8 | field[2];
    if (padding + extra > kMaxPadding) return false;
    const auto now = static_cast<unsigned>(padding + extra);
    field[1] = static_cast<unsigned char>((field[1] & 0xF0u) | (now >> 8));
    field[2] = static_cast<unsigned char>(now & 0xFFu);
    const std::uint16_t crc = tagCrc(tag, crcAt);
    tag[crcAt] = static_cast<unsigned char>(crc >> 8);
    tag[crcAt + 1] = static_cast<unsigned char>(crc & 0xFFu);
    return true;
}

// The encoder's loop; `block(i, m)` returns the block of m frames from frame i in 16 bits.
template <class Block>
Outcome<std::uint64_t> encodeBlocks(const LameApi& lame, std::size_t n, int sampleRate, ByteSink& sink,
                                    const std::function<void(int)>& progress,
                                    const FramesAvailable& available, Block block) {
    using Result = Outcome<std::uint64_t>;
    LameHandle enc{lame, lame.init()};
    if (!enc.h) return Result::failure("Encodeur MP3 indisponible");
    lame.setNumChannels(enc.h, 2);
    lame.setInSamplerate(enc.h, sampleRate);
    lame.setOutSamplerate(enc.h, sampleRate);
    lame.setVbr(enc.h, kVbrOff);
    lame.setBrate(enc.h, kMp3KbitPerSecond);
    lame.setWriteVbrTag(enc.h, 1); // a first frame reserved for the info tag
    lame.setWriteId3tagAutomatic(enc.h, 0);
    if (lame.initParams(enc.h) < 0) return Result::failure("Réglages MP3 refusés par l’encodeur");

    std::vector<unsigned char> out(kMp3Block * 5 / 4 + 7200);
    std::vector<std::uint8_t> stream; // the whole MP3: 40 kB a second
    stream.reserve(static_cast<std::size_t>(static_cast<double>(n) / sampleRate * kMp3KbitPerSecond * 125) +
                   65536);
    auto keep = [&](int bytes) {
        if (bytes > 0) stream.insert(stream.end(), out.data(), out.data() + bytes);
    };

    std::size_t k = 0;
    for (std::size_t i = 0; i < n; i += kMp3Block, ++k) {
        const std::size_t m = std::min(kMp3Block, n - i);
        if (available && !available(i + m)) return Result::failure(kEncodeAbandoned);
        const auto [left, right] = block(i, m);
        const int bytes = lame.encodeBuffer(enc.h, left, right, static_cast<int>(m), out.data(),
                                            static_cast<int>(out.size()));
        if (bytes < 0) return Result::failure("Échec de l’encodage MP3");
        keep(bytes);
        if (k % kMp3ProgressEvery == 0 && progress)
            progress(static_cast<int>(roundHalfUp(static_cast<double>(i) / static_cast<double>(n) * 100)));
    }
    const std::size_t silence = n > 0 && n < kMp3MinFrames ? kMp3MinFrames - n : 0;
    if (silence > 0) {
        const std::vector<short> zeros(silence, 0);
        const int bytes = lame.encodeBuffer(enc.h, zeros.data(), zeros.data(), static_cast<int>(silence),
                                            out.data(), static_cast<int>(out.size()));
        if (bytes < 0) return Result::failure("Échec de l’encodage MP3");
        keep(bytes);
    }
    const int bytes = lame.encodeFlush(enc.h, out.data(), static_cast<int>(out.size()));
    if (bytes < 0) return Result::failure("Échec de l’encodage MP3");
    keep(bytes);
    // The info tag takes the place of the first frame, which the encoder reserved for it.
    const std::size_t tag = lame.lametagFrame(enc.h, out.data(), out.size());
    if (tag == 0 || tag > out.size() || tag > stream.size())
        return Result::failure("Échec de l’encodage MP3");
    if (silence > 0 && !addTagPadding(out.data(), tag, silence))
        return Result::failure("Échec de l’encodage MP3");
    std::copy(out.data(), out.data() + tag, stream.begin());

    constexpr std::size_t kChunk = 1 << 16;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
        const std::size_t len = std::min(kChunk, stream.size() - at);
        if (!sink.write(std::span<const std::uint8_t>(stream.data() + at, len)))
            return Result::failure(sinkError(sink));
    }
    return Result::success(static_cast<std::uint64_t>(stream.size()));
}

} // namespace

Outcome<std::uint64_t> encodeMp3(const LameApi& lame, const float* L, const float* R, std::size_t n,
                                 int sampleRate, ByteSink& sink, const std::function<void(int)>& progress,
                                 DitherSource& dither) {
    std::vector<std::int16_t> left(kMp3Block), right(kMp3Block);
    return encodeBlocks(lame, n, sampleRate, sink, progress, {}, [&](std::size_t i, std::size_t m) {
        quantizeMp3(L + i, R + i, 0, m, dither, left.data(), right.data());
        return std::pair<const short*, const short*>{left.data(), right.data()};
    });
}

Outcome<std::uint64_t> encodeMp3Quantized(const LameApi& lame, const std::int16_t* L, const std::int16_t* R,
                                          std::size_t n, int sampleRate, ByteSink& sink,
                                          const std::function<void(int)>& progress,
                                          const FramesAvailable& available) {
    return encodeBlocks(lame, n, sampleRate, sink, progress, available, [&](std::size_t i, std::size_t) {
        return std::pair<const short*, const short*>{L + i, R + i};
    });
}

} // namespace selvo
