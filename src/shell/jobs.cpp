/*
 * Holds the state of one long job at a time: begin claims it, texts and progress update it, and
 * end frees it. The mutex keeps the two strings in step with the running flag, while the atomics
 * let progress and cancellation be read without the lock.
 */
#include "shell/jobs.hpp"

#include <algorithm>
#include <cmath>

namespace selvo {

bool JobRunner::begin(std::string label, std::string detail) {
    std::lock_guard g(m_);
    if (running_.load(std::memory_order_relaxed)) return false;
    label_ = std::move(label);
    detail_ = std::move(detail);
    // Drops a cancel request left over from the previous job, which would otherwise stop this one
    // at its first check.
    cancel_.store(false, std::memory_order_release);
    progress_.store(0, std::memory_order_release);
    running_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void JobRunner::end() {
    std::lock_guard g(m_);
    running_.store(false, std::memory_order_release);
    progress_.store(-1, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

void JobRunner::texts(std::string label, std::string detail) {
    std::lock_guard g(m_);
    if (!running_.load(std::memory_order_relaxed)) return;
    label_ = std::move(label);
    detail_ = std::move(detail);
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

void JobRunner::progress(double p) {
    // A NaN would pass through clamp unchanged, so non-finite values count as 0; 1.7 becomes 1.
    if (running())
        progress_.store(std::clamp(std::isfinite(p) ? p : 0.0, 0.0, 1.0), std::memory_order_release);
}

void JobRunner::cancel() {
    // Only raises a flag: the job runs on until it reads cancelled() itself.
    if (running()) cancel_.store(true, std::memory_order_release);
}

double JobRunner::progressValue() const {
    return progress_.load(std::memory_order_acquire);
}

std::optional<JobRunner::View> JobRunner::view() const {
    std::lock_guard g(m_);
    if (!running_.load(std::memory_order_relaxed)) return std::nullopt;
    return View{label_, detail_, std::max(0.0, progress_.load(std::memory_order_acquire))};
}

} // namespace selvo
