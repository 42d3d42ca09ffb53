#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "service_signals.hpp"

namespace tovra::cli {

namespace {

// Windows has no reload signal: Ctrl+C, Ctrl+Break, closing the console and log-off all stop.
std::mutex stop_mutex;
std::condition_variable stop_cv;
bool stop_requested = false;

BOOL WINAPI on_console_event(DWORD) {
    {
        std::lock_guard lock(stop_mutex);
        stop_requested = true;
    }
    stop_cv.notify_all();
    return TRUE;
}

}  // namespace

ServiceSignals::ServiceSignals() { SetConsoleCtrlHandler(on_console_event, TRUE); }

ServiceSignals::~ServiceSignals() { SetConsoleCtrlHandler(on_console_event, FALSE); }

ServiceRequest ServiceSignals::wait() {
    std::unique_lock lock(stop_mutex);
    stop_cv.wait(lock, [] { return stop_requested; });
    return ServiceRequest::Stop;
}

}  // namespace tovra::cli
