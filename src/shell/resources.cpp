/*
 * Turns a request path into embedded bytes and a content type: the slash is dropped, the rest is
 * the resource name, and the extension picks the type. Nothing is copied: the result views the
 * embedded bytes.
 */
#include "shell/resources.hpp"

#include <array>
#include <utility>

namespace selvo {

std::optional<DocumentFile> documentFile(std::string_view path) {
    if (path.size() < 2 || path.front() != '/') return std::nullopt;
    const std::string_view name = path.substr(1);
    // Only plain names, and modules directly under ui/: no hidden files, no walking up.
    if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos)
        return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, const char*>, 4> kTypes{{
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".png", "image/png"},
        {".html", "text/html; charset=utf-8"},
    }};
    for (const auto& [ext, type] : kTypes) {
        // An extension outside the table, as in "/api/schema", yields nothing, like a known
        // extension with no embedded file.
        if (!name.ends_with(ext)) continue;
        const auto bytes = embeddedResource(name);
        if (bytes.empty()) return std::nullopt;
        return DocumentFile{{reinterpret_cast<const char*>(bytes.data()), bytes.size()}, type};
    }
    return std::nullopt;
}

} // namespace selvo
