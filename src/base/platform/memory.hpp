#pragma once
// Large sample buffers: aligned allocation and the huge-page hint where the system has one.
#include <cstddef>

namespace selvo::platform {

// nullptr when the memory cannot be had; `alignment` is a power of two, `bytes` a multiple of it.
void* allocateAligned(std::size_t bytes, std::size_t alignment) noexcept;
void freeAligned(void* p) noexcept;
// A hint that the range is filled front to back in large pages; without them nothing changes.
void adviseHugePages(void* begin, std::size_t bytes) noexcept;

} // namespace selvo::platform
