#pragma once
// Where encoded bytes go: a memory buffer, a file being written, a network reply. Encoders hand
// their output over in chunks as it is produced, so a master never needs a second full copy.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace selvo {

// Takes the next chunk; returns false when it cannot (disk full, connection gone). `error` then
// says why, in one short sentence.
struct ByteSink {
    std::function<bool(std::span<const std::uint8_t>)> write;
    std::string error;
};

// For encoders that follow a master still being rendered: waits until the first `frames` are
// final and returns true, or returns false when they will never be (the render failed or was
// stopped); the encoder then stops with kEncodeAbandoned.
using FramesAvailable = std::function<bool(std::size_t frames)>;
inline constexpr const char* kEncodeAbandoned = "Encodage interrompu";

// The sink's reason, or a generic one when it gave none.
inline std::string sinkError(const ByteSink& s) {
    return s.error.empty() ? std::string("Écriture du fichier impossible") : s.error;
}

// A sink that appends to `out`; reserves nothing by itself.
inline ByteSink memorySink(std::vector<std::uint8_t>& out) {
    return ByteSink{[&out](std::span<const std::uint8_t> chunk) {
                        out.insert(out.end(), chunk.begin(), chunk.end());
                        return true;
                    },
                    {}};
}

} // namespace selvo
