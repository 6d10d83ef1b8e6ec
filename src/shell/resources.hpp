#pragma once
// Files of resources/ stored inside the executable.
#include <cstdint>
#include <span>
#include <string_view>

namespace selvo {

// The bytes of an embedded file ("index.html", "icon-16.png" … "icon-256.png"); empty when unknown.
std::span<const std::uint8_t> embeddedResource(std::string_view name);

// The user-interface document.
inline std::string_view uiDocument() {
    const auto r = embeddedResource("index.html");
    return {reinterpret_cast<const char*>(r.data()), r.size()};
}

} // namespace selvo
