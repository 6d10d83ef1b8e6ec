#pragma once
// A file read by FFmpeg straight from the disk, through a small buffer: what decoding holds in
// memory is the audio, never the file (a 200 MB cover picture in a tag is read past, not kept).
#include "base/outcome.hpp"
#include "base/platform/files.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace selvo::ffmpeg {

// A regular file read in order, seekable. Its first bytes are read once on opening and served again
// from memory.
struct FileReader {
    platform::InputFile file;
    std::int64_t size = 0;
    std::int64_t pos = 0;
    std::vector<std::uint8_t> prefix;
    // The bytes the sample rate is sniffed from: the prefix, or, when a leading ID3v2 tag runs past
    // it, the tag's header (stating an empty tag) followed by the bytes after the tag.
    std::vector<std::uint8_t> sniff;
    int error = 0;

    std::int64_t rawRead(std::uint8_t* buf, std::size_t want);
    std::span<const std::uint8_t> sniffBytes() const { return sniff.empty() ? prefix : sniff; }
};

// FFmpeg's read and seek callbacks over a FileReader.
int readFile(void* opaque, std::uint8_t* buf, int want);
std::int64_t seekFile(void* opaque, std::int64_t offset, int whence);

// Opens a regular file (without waiting on a FIFO that has no writer) and reads its first bytes. A
// failure's `error` is fileErrorHeadline's ("Fichier introuvable", "Accès refusé", …) or "Pas un
// fichier ordinaire"; its `detail` the step that failed with the system's reason.
Status openFileReader(const std::filesystem::path& path, FileReader& r);

} // namespace selvo::ffmpeg
