#pragma once
// Hands the machine's wake-ups and network changes to the engine, one at a time on a thread of
// its own: the system's callbacks return at once, and a burst (an address, then its routes)
// becomes one try.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/network_watch.hpp"

namespace tovra {

class NetworkReconnect {
  public:
    // `reconnect(resumed)` is called for every burst of events; `resumed` when a wake was among
    // them.
    explicit NetworkReconnect(std::function<void(bool resumed)> reconnect);
    // Waits for a reconnect in flight.
    ~NetworkReconnect();
    NetworkReconnect(const NetworkReconnect&) = delete;
    NetworkReconnect& operator=(const NetworkReconnect&) = delete;

    void notify(platform::NetworkEvent event);

  private:
    void run();

    std::function<void(bool)> reconnect_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool resumed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tovra
