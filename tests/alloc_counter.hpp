#pragma once
// Counts the heap allocations and frees one thread makes while armed. Include it in exactly one
// source file of a test program: it replaces the global operator new and delete, which, unarmed
// (every other test of the program, every other thread), only forward to malloc and free.
#include <cstdlib>
#include <new>

namespace selvo::test::heap {

inline thread_local bool armed = false;
inline thread_local long count = 0;

inline void* take(std::size_t n) {
    if (armed) ++count;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
inline void give(void* p) noexcept {
    if (p && armed) ++count;
    std::free(p);
}

// What `work` allocates or frees on this thread.
template <class Work> long countedOnThisThread(Work&& work) {
    count = 0;
    armed = true;
    work();
    armed = false;
    return count;
}

} // namespace selvo::test::heap

void* operator new(std::size_t n) {
    return selvo::test::heap::take(n);
}
void* operator new[](std::size_t n) {
    return selvo::test::heap::take(n);
}
void operator delete(void* p) noexcept {
    selvo::test::heap::give(p);
}
void operator delete[](void* p) noexcept {
    selvo::test::heap::give(p);
}
void operator delete(void* p, std::size_t) noexcept {
    selvo::test::heap::give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    selvo::test::heap::give(p);
}
// The nothrow forms too (std::stable_sort's buffer): every allocation and its release go through
// malloc and free, never through the sanitizer's own operator new.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return selvo::test::heap::take(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return selvo::test::heap::take(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    selvo::test::heap::give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    selvo::test::heap::give(p);
}
