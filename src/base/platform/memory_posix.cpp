/*
 * Takes aligned buffers from the C library's heap, so free() releases them, and passes the
 * huge-page hint on without checking its result.
 */
#include "base/platform/memory.hpp"

#include <cstdlib>
#include <sys/mman.h>

namespace selvo::platform {

void* allocateAligned(std::size_t bytes, std::size_t alignment) noexcept {
    return std::aligned_alloc(alignment, bytes);
}

void freeAligned(void* p) noexcept {
    std::free(p);
}

void adviseHugePages(void* begin, std::size_t bytes) noexcept {
    ::madvise(begin, bytes, MADV_HUGEPAGE);
}

} // namespace selvo::platform
