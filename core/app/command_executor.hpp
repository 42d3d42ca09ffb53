#pragma once
// The one command scheduler of every host (the desktop, the console, tovra-cli): runs the core's
// commands on worker threads, so a command that waits on the network (up to 15 s, or minutes for
// an installer download) never blocks the window, its caption buttons, the tray or the reading of
// the next request. Each lane of command_lane() has its own worker and runs its commands one at a
// time in arrival order: the ordered commands, the stop requests, the platform reads, the update
// download. A stop overtakes the ordered commands before it, never the ones after it: an ordered
// command waits for every stop that arrived before it, so "stop, then start" is never run as a
// start refused because frpc still runs, followed by the stop.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/command_table.hpp"

namespace tovra {

class CommandExecutor {
  public:
    // The runner is what executes one request (normally Application::run_text); it is only ever
    // called on the worker threads.
    using Runner = std::function<Answer(const std::string& name, const std::string& args_json)>;
    // Receives the answer on a worker thread; it must hand it on to wherever it is needed.
    using Done = std::function<void(Answer)>;

    explicit CommandExecutor(Runner runner);
    ~CommandExecutor();
    CommandExecutor(const CommandExecutor&) = delete;
    CommandExecutor& operator=(const CommandExecutor&) = delete;

    // Queues a request; ignored once the executor is closed.
    void submit(std::string name, std::string args_json, Done done);

    // Refuses further requests and forgets the queued ones, so nothing queued behind a quit (a
    // start_engine, say) can run after the engine has been stopped. A running command finishes.
    void close();

    // Closes and waits up to `limit` for the running commands to end. False when one is still
    // running; the caller must then leave the process without destroying what it uses.
    bool stop(std::chrono::milliseconds limit);

  private:
    struct Request {
        std::string name;
        std::string args_json;
        Done done;
        // For an ordered command: how many stops had arrived before it.
        std::uint64_t stops_before = 0;
    };
    struct Lane {
        std::deque<Request> queue;
        bool finished = false;
        std::thread worker;
    };
    Lane& lane(CommandLane kind);
    void work(Lane& lane);

    Runner runner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool closed_ = false;
    std::uint64_t stops_submitted_ = 0;
    std::uint64_t stops_done_ = 0;
    std::array<Lane, 4> lanes_;
};

}  // namespace tovra
