#pragma once
// When the engine next asks frpc's admin API how its tunnels are.
//
// Someone looking at the window wants each change within a second; a tray app left alone all day
// wants as few wake-ups as it can get. So the poll runs every second while a window is open or
// the state is settling, and once frpc is connected and its answers stop changing the wait
// doubles up to kLongest. frpc's own lines announce the changes that matter most (a lost server,
// a tunnel that starts) straight away, and those, any command and an opened window bring the
// next poll forward to at once.
#include <chrono>

namespace tovra {

class PollPace {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kBrisk{1000};
    static constexpr std::chrono::milliseconds kLongest{8000};
    // Polls asked for at once still keep this far apart, so a stream of failure lines cannot
    // turn the poller into a busy loop.
    static constexpr std::chrono::milliseconds kLeast{200};

    // A new run: the first poll comes after the brisk wait.
    void restart(Clock::time_point now);
    // When the next poll is due.
    Clock::time_point due() const;
    std::chrono::milliseconds wait() const { return wait_; }
    // A poll begins: what hurried it is being answered.
    void polling() { hurried_ = false; }
    // A poll ended at `now`. `changed`: its answer changed what is shown. `settled`: frpc is
    // connected, so nothing is under way.
    void polled(Clock::time_point now, bool changed, bool settled);
    // Something changed or someone asked: the next poll is due at once.
    void hurry();
    // Whether a window shows the state; opening one hurries the poll.
    void set_watched(bool watched);
    bool watched() const { return watched_; }

  private:
    Clock::time_point last_{};
    std::chrono::milliseconds wait_ = kBrisk;
    bool hurried_ = false;
    bool watched_ = false;
};

}  // namespace tovra
