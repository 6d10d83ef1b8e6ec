#pragma once
// Small in-memory audio files for the intake tests, and a way to make others with the ffmpeg
// program at test time (no audio is stored in the repository).
#include "temp_dir.hpp"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace selvo::test {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, const char* s) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(s[i]));
}
inline void le(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void be(Bytes& b, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Interleaved 16-bit PCM WAV. `rateField` is what the header claims.
inline Bytes wav16(const std::vector<std::vector<float>>& ch, std::uint32_t rateField) {
    const auto nc = static_cast<std::uint16_t>(ch.size());
    const std::size_t frames = ch.empty() ? 0 : ch[0].size();
    const std::size_t data = frames * nc * 2;
    Bytes b;
    put(b, "RIFF");
    le(b, 36 + data, 4);
    put(b, "WAVE");
    put(b, "fmt ");
    le(b, 16, 4);
    le(b, 1, 2);
    le(b, nc, 2);
    le(b, rateField, 4);
    le(b, std::uint64_t(rateField) * nc * 2, 4);
    le(b, nc * 2u, 2);
    le(b, 16, 2);
    put(b, "data");
    le(b, data, 4);
    for (std::size_t i = 0; i < frames; ++i)
        for (const auto& c : ch) {
            const long v = std::lround(std::clamp(c[i], -1.0f, 32767.0f / 32768) * 32768.0);
            le(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
        }
    return b;
}

inline std::vector<float> sine(double hz, double rate, std::size_t n, double amp) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return v;
}

inline bool haveFfmpeg() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

inline Bytes readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder removed with the object.
// Runs ffmpeg quietly with the given arguments (inputs and outputs inside `dir`).
inline bool ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -nostdin -v error -y " + args + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace selvo::test
