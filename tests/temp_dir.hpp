#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it (made
// writable again first) when the test is done.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace selvo::test {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // A new name, made exclusively and closed to other users.
        std::random_device rd;
        std::error_code ec;
        for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, "selvo-test-%08x", rd());
            auto p = std::filesystem::temp_directory_path() / name;
            if (std::filesystem::create_directory(p, ec)) {
                std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
                path = p;
            }
        }
    }
    ~TempDir() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
    }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        auto p = path / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

} // namespace selvo::test
