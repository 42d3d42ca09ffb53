#pragma once
// The readers of one run's output pipes still reading. frpc's pipes close when it ends, so the
// exit watcher sleeps until they are done instead of asking for the exit several times a second,
// and it judges the exit once the line that says why is in.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovra {

class OutputReaders {
  public:
    void add() {
        std::lock_guard lock(mutex_);
        ++open_;
    }
    void done() {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        closed_.notify_all();
    }
    bool reading() {
        std::lock_guard lock(mutex_);
        return open_ > 0;
    }
    // True once every reader is done, false when `limit` passed first.
    template <class Duration>
    bool wait_done(Duration limit) {
        std::unique_lock lock(mutex_);
        return closed_.wait_for(lock, limit, [this] { return open_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable closed_;
    int open_ = 0;
};

}  // namespace tovra
