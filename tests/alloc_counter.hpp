#pragma once
// Counts the heap allocations and frees, and the locks taken, of one thread while armed. Include
// it in exactly one source file of a test program: it replaces the global operator new and delete
// and, with glibc, pthread_mutex_lock / trylock and pthread_rwlock_rdlock / wrlock (std::mutex,
// std::shared_mutex), which, unarmed (every other test of the program, every other thread), only
// forward to malloc, free and the C library's own functions.
#include <cstdlib>
#include <new>
#if defined(__GLIBC__)
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#endif

namespace selvo::test::heap {

// Whether locks are counted: the C library's lock functions can be replaced only with glibc.
#if defined(__GLIBC__)
inline constexpr bool kCountsLocks = true;
#else
inline constexpr bool kCountsLocks = false;
#endif

inline thread_local bool armed = false;
inline thread_local long count = 0;
inline thread_local long locks = 0;

struct Counts {
    long allocations = 0; // allocations and frees
    long locks = 0;       // mutexes and read-write locks taken or tried
};

// What `work` allocates, frees and locks on this thread.
template <class Work> Counts counted(Work&& work) {
    count = 0;
    locks = 0;
    armed = true;
    work();
    armed = false;
    return {count, locks};
}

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
    return counted(work).allocations;
}

#if defined(__GLIBC__)
// The C library's function `name`, looked up once (no guarded static: the lookup must not lock).
template <class Fn> Fn libcFunction(std::atomic<Fn>& slot, const char* name) {
    Fn f = slot.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_release);
    }
    return f;
}
template <class Lock> int lockCounted(std::atomic<int (*)(Lock*)>& slot, const char* name, Lock* l) {
    if (armed) ++locks;
    return libcFunction(slot, name)(l);
}
inline std::atomic<int (*)(pthread_mutex_t*)> mutexLock{nullptr}, mutexTryLock{nullptr};
inline std::atomic<int (*)(pthread_rwlock_t*)> readLock{nullptr}, writeLock{nullptr};
#endif

} // namespace selvo::test::heap

#if defined(__GLIBC__)
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
    return selvo::test::heap::lockCounted(selvo::test::heap::mutexLock, "pthread_mutex_lock", m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
    return selvo::test::heap::lockCounted(selvo::test::heap::mutexTryLock, "pthread_mutex_trylock", m);
}
extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
    return selvo::test::heap::lockCounted(selvo::test::heap::readLock, "pthread_rwlock_rdlock", l);
}
extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
    return selvo::test::heap::lockCounted(selvo::test::heap::writeLock, "pthread_rwlock_wrlock", l);
}
#endif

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
