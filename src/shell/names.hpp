#pragma once
// Text rules of the private origin: the X-Name header, the `name` query of /save, file-name
// sanitising.
#include <filesystem>
#include <string>
#include <string_view>

namespace selvo {

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossyUtf8(std::string_view bytes);

// The last component of the path, UTF-8 (lossy), with every byte that is not an ASCII letter,
// digit, "-", "_" or "." written as %XX (upper case). A path without a last component gives "".
std::string encodeXName(const std::filesystem::path& path);

// Percent-decoding byte by byte: %XX (either case) -> the byte, "+" -> space, anything else as is.
std::string percentDecode(std::string_view raw);

// The proposed save name from a request target: the first query piece that begins with "name="
// (and is at least 5 characters long), decoded and made lossless UTF-8; "Master.wav" when no
// piece qualifies. Not yet sanitised.
std::string decodeNameQuery(std::string_view target);

// Replaces / \ : * ? " < > | by "_"; a name that is empty or only white space becomes "Master.wav".
std::string sanitizeFileName(std::string_view name);

// The path of a request target (without the query).
std::string_view targetPath(std::string_view target);

// The query of a request target (after the first "?"), or empty.
std::string_view targetQuery(std::string_view target);

} // namespace selvo
