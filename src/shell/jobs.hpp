#pragma once
// The runner of long jobs (decode, analysis, auto-level, export): one at a time, with the texts
// and progress its overlay shows and a cancel request the job reads between its steps.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace selvo {

inline constexpr const char* kJobBusy = "Une tâche est déjà en cours";

class JobRunner {
  public:
    // Claims the runner; false while another job runs.
    bool begin(std::string label, std::string detail = {});
    void end();
    // New texts for the running job ("Auto-niveau · passe 2/4", "Cible -14 LUFS").
    void texts(std::string label, std::string detail);
    void progress(double p); // 0..1
    void cancel();
    bool cancelled() const { return cancel_.load(std::memory_order_acquire); }
    bool running() const { return running_.load(std::memory_order_acquire); }
    double progressValue() const; // -1 without a job
    // Changes whenever a job starts, ends or changes its texts.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // The running job's texts and progress (0..1), or nothing without a job.
    struct View {
        std::string label, detail;
        double progress = 0;
    };
    std::optional<View> view() const;

  private:
    mutable std::mutex m_;
    std::string label_, detail_;
    std::atomic<bool> running_{false}, cancel_{false};
    std::atomic<double> progress_{-1};
    std::atomic<std::uint64_t> generation_{0};
};

// Ends the job it holds when it goes out of scope.
class JobClaim {
  public:
    explicit JobClaim(JobRunner* r) : r_(r) {}
    JobClaim(JobClaim&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    JobClaim& operator=(JobClaim&&) = delete;
    ~JobClaim() {
        if (r_) r_->end();
    }

  private:
    JobRunner* r_;
};

} // namespace selvo
