#pragma once
// Waiting for another thread's effect without a fixed sleep; on every OS the tests build for.
#include <chrono>
#include <functional>
#include <thread>

namespace tovra::testing {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace tovra::testing
