#include "base/platform/stops.hpp"

#include <pthread.h>

#include <csignal>
#include <thread>

namespace selvo::platform {
namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

struct StopWatch::State {
    std::thread waiter;
};

void holdStopRequests() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopWatch::StopWatch(std::function<void()> onStop) : state_(std::make_unique<State>()) {
    holdStopRequests();
    state_->waiter = std::thread([onStop = std::move(onStop)] {
        const sigset_t set = stopSignals();
        int sig = 0;
        sigwait(&set, &sig);
        onStop();
    });
}

StopWatch::~StopWatch() {
    // A waiter still waiting takes this one for a request; one that already returned ignores it.
    pthread_kill(state_->waiter.native_handle(), SIGTERM);
    state_->waiter.join();
}

} // namespace selvo::platform
