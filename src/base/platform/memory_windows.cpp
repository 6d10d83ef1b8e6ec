#include "base/platform/memory.hpp"

#include <malloc.h>

namespace selvo::platform {

void* allocateAligned(std::size_t bytes, std::size_t alignment) noexcept {
    return _aligned_malloc(bytes, alignment);
}

void freeAligned(void* p) noexcept {
    _aligned_free(p);
}

void adviseHugePages(void*, std::size_t) noexcept {} // large pages need a privilege users lack

} // namespace selvo::platform
