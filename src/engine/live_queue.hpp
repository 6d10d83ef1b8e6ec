#pragma once
// Lock-free hand-over between the control side and the audio thread: a bounded single-producer
// single-consumer queue and a "latest value wins" triple buffer. Both are fixed in size at
// construction; push, pop, publish and read never allocate, lock or wait.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace selvo {

// Bounded queue for one producer thread and one consumer thread. Capacity is N - 1.
template <class T, std::size_t N> class SpscQueue {
    static_assert(std::is_trivially_copyable_v<T>, "items are copied as plain values");
    static_assert(N >= 2 && (N & (N - 1)) == 0, "N must be a power of two");

  public:
    // Producer. False when the queue is full (the item is not queued).
    bool push(const T& v) {
        const std::size_t h = head_.load(std::memory_order_relaxed);
        const std::size_t next = (h + 1) & (N - 1);
        if (next == tail_.load(std::memory_order_acquire)) return false;
        items_[h] = v;
        head_.store(next, std::memory_order_release);
        return true;
    }
    // Consumer. False when empty.
    bool pop(T& out) {
        const std::size_t t = tail_.load(std::memory_order_relaxed);
        if (t == head_.load(std::memory_order_acquire)) return false;
        out = items_[t];
        tail_.store((t + 1) & (N - 1), std::memory_order_release);
        return true;
    }
    bool empty() const {
        return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire);
    }

  private:
    std::array<T, N> items_{};
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

// One writer publishes whole values, one reader takes the most recent one. Values published
// between two reads are skipped; a reader never sees a half-written value.
template <class T> class TripleBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "values are copied as plain records");

  public:
    // Writer: the slot to fill, then publish().
    T& back() { return slots_[back_]; }
    void publish() {
        const std::uint8_t prev =
            mid_.exchange(static_cast<std::uint8_t>(back_ | kFresh), std::memory_order_acq_rel);
        back_ = prev & kIndex;
    }
    void publish(const T& v) {
        back() = v;
        publish();
    }

    // Reader: takes the newest published value if there is one; true when it is new. front()
    // then holds it (and keeps holding the last value taken otherwise).
    bool update() {
        if ((mid_.load(std::memory_order_relaxed) & kFresh) == 0) return false;
        const std::uint8_t prev = mid_.exchange(front_, std::memory_order_acq_rel);
        front_ = prev & kIndex;
        return true;
    }
    const T& front() const { return slots_[front_]; }

  private:
    static constexpr std::uint8_t kIndex = 3, kFresh = 4;
    std::array<T, 3> slots_{};
    std::uint8_t back_ = 0;  // writer's own
    std::uint8_t front_ = 1; // reader's own
    alignas(64) std::atomic<std::uint8_t> mid_{2};
};

} // namespace selvo
