#pragma once
// Files of the document (resources/*.html, *.css, src/ui/*.js) and the icons, stored inside the
// executable.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace selvo {

// The bytes of an embedded file ("index.html", "style.css", "ui/main.js", "icon-16.png" …
// "icon-256.png"); empty when unknown.
std::span<const std::uint8_t> embeddedResource(std::string_view name);

// The user-interface document.
inline std::string_view uiDocument() {
    const auto r = embeddedResource("index.html");
    return {reinterpret_cast<const char*>(r.data()), r.size()};
}

// An embedded file served at a path of the private origin.
struct DocumentFile {
    std::string_view bytes;
    const char* contentType;
};

// The file a request path names ("/style.css", "/ui/NAME.js", "/icon-256.png"), with its content
// type; nothing for any other path (the document itself is the fallback of the route table).
std::optional<DocumentFile> documentFile(std::string_view path);

} // namespace selvo
