#include "app/network_reconnect.hpp"

namespace tovra {

NetworkReconnect::NetworkReconnect(std::function<void(bool)> reconnect)
    : reconnect_(std::move(reconnect)), thread_([this] { run(); }) {}

NetworkReconnect::~NetworkReconnect() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void NetworkReconnect::notify(platform::NetworkEvent event) {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
        resumed_ = resumed_ || event == platform::NetworkEvent::Resumed;
    }
    wake_.notify_all();
}

void NetworkReconnect::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return pending_ || stopping_; });
        if (stopping_) return;
        const bool resumed = resumed_;
        pending_ = false;
        resumed_ = false;
        lock.unlock();
        reconnect_(resumed);
        lock.lock();
    }
}

}  // namespace tovra
