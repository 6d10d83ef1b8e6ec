/*
 * Turns console events into a single call of the watch's callback. The handler is a plain function
 * without a context argument, so the current StopWatch is reached through globals under a mutex.
 */
#include "base/platform/stops.hpp"

#include <windows.h>

#include <mutex>

namespace selvo::platform {
namespace {

std::mutex watchMutex;
std::function<void()>* watching = nullptr; // the one StopWatch's callback, under watchMutex
bool fired = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    std::lock_guard lock(watchMutex);
    if (watching && !fired) {
        fired = true;
        (*watching)(); // the system calls this handler on a thread of its own
    }
    // TRUE ends the handling here; for Ctrl+C the default handler would otherwise end the process.
    return TRUE;
}

} // namespace

struct StopWatch::State {
    std::function<void()> onStop;
};

void holdStopRequests() {}

StopWatch::StopWatch(std::function<void()> onStop) : state_(std::make_unique<State>()) {
    state_->onStop = std::move(onStop);
    std::lock_guard lock(watchMutex);
    watching = &state_->onStop;
    fired = false;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopWatch::~StopWatch() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    // Waits for a callback still running, so `onStop` must not destroy its own watch.
    std::lock_guard lock(watchMutex);
    watching = nullptr;
}

} // namespace selvo::platform
