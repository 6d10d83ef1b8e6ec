#pragma once
// The user's requests to stop a running program: Ctrl+C and SIGTERM on Linux; Ctrl+C, Ctrl+Break
// and the console's closing on Windows.
#include <functional>
#include <memory>

namespace selvo::platform {

// Keeps the stop requests from interrupting the calling thread and every thread it starts from
// now on (on Linux, where they are signals): only a StopWatch takes them. Call it before the
// program starts its other threads.
void holdStopRequests();

// Calls `onStop` on a thread of its own at the first stop request, until it is destroyed.
class StopWatch {
  public:
    explicit StopWatch(std::function<void()> onStop);
    ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace selvo::platform
