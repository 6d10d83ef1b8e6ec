#pragma once
// Small helpers for the base layer's file tests.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.hpp"

namespace selvo::test {

inline std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline bool runningAsRoot() {
    return ::geteuid() == 0;
}

} // namespace selvo::test
