// Decoding arbitrary bytes: a clear error or a whole, consistent track; never a crash or a hang.
#include "intake/decode.hpp"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const selvo::Outcome<selvo::DecodedAudio> r = selvo::decodeAudio(bytes, 48000, {}, std::size_t(1) << 25);
    if (!r.ok()) return 0;
    const selvo::AudioBuffer& a = r.value->audio;
    if (a.channels.empty() || a.frames() == 0 || a.sampleRate < 8000 || a.sampleRate > 384000) std::abort();
    for (const auto& c : a.channels)
        if (c.size() != a.frames()) std::abort();
    return 0;
}
