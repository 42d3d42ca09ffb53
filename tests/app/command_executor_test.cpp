/*
 * Checks which commands may overtake one that is stuck in a slow call, and what a close does to
 * those still queued. The runner below takes the place of the real command bodies: it blocks on
 * one chosen name until released and records what has run, while submit() turns the answering
 * callback into a future. In the tests the runner is declared before its executor, so it outlives
 * the executor that calls it by reference.
 */
#include "app/command_executor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace tovra {
namespace {

using namespace std::chrono_literals;

// A runner whose named command waits until released, as a platform call waits on the network.
class SlowRunner {
  public:
    explicit SlowRunner(std::string slow) : slow_(std::move(slow)) {}
    Answer operator()(const std::string& name, const std::string&) {
        // The wait below lets go of this lock while it sleeps, so other workers can still run
        // their commands through the same runner.
        std::unique_lock lock(mutex_);
        if (name == slow_) {
            entered_ = true;
            entered_cv_.notify_all();
            released_.wait(lock, [this] { return released_flag_; });
        }
        // Recorded after the wait, so the list gives the order in which commands finished, not the
        // order in which they began.
        ran_.push_back(name);
        return Answer{true, "\"" + name + "\""};
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // The flag stays set, so a release that comes before the slow command begins is not
            // lost: its wait then ends at once.
            released_flag_ = true;
        }
        released_.notify_all();
    }
    // Until the slow command has begun on a worker.
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return entered_cv_.wait_for(lock, 10s, [this] { return entered_; });
    }
    std::vector<std::string> ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

  private:
    std::string slow_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::condition_variable entered_cv_;
    bool released_flag_ = false;
    bool entered_ = false;
    std::vector<std::string> ran_;
};

// A promise cannot be copied, so the callback holds it by shared pointer, which also keeps it
// alive after this function returns. If the callback is destroyed without being called, get() on
// the future throws instead of waiting for ever.
std::future<Answer> submit(CommandExecutor& executor, const std::string& name) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    executor.submit(name, "{}", [promise](Answer a) { promise->set_value(std::move(a)); });
    return future;
}

TEST(CommandExecutor, AWaitingCommandHoldsUpOnlyItsOwnLane) {
    struct Case {
        const char* waiting;
        const char* answered_meanwhile;
    };
    const Case cases[] = {
        {"fetch_announcements", "get_config"},  // start-up: the list does not wait for news
        {"check_app_update", "save_client_config"},
        {"allocate_remote_port", "stop_engine"},  // a stop is obeyed during a platform call
        {"start_engine", "fetch_announcements"},
        {"apply_app_update", "save_client_config"},  // an installer download may take an hour
        {"apply_app_update", "cancel_app_update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waiting);
        SlowRunner runner(c.waiting);
        // A new runner and executor for each row, so no lane is still busy from the row before.
        CommandExecutor executor(
            [&runner](const std::string& n, const std::string& a) { return runner(n, a); });
        auto slow = submit(executor, c.waiting);
        auto quick = submit(executor, c.answered_meanwhile);
        ASSERT_EQ(quick.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(quick.get().json, std::string("\"") + c.answered_meanwhile + "\"");
        // Still unanswered after the quick one's answer: this shows that the quick command passed
        // it rather than followed it.
        EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
        runner.release();
        EXPECT_EQ(slow.get().json, std::string("\"") + c.waiting + "\"");
    }
}

TEST(CommandExecutor, OrderedCommandsKeepTheirOrderAndQueuedOnesAreForgottenOnClose) {
    SlowRunner runner("allocate_remote_port");
    CommandExecutor executor(
        [&runner](const std::string& n, const std::string& a) { return runner(n, a); });
    auto allocate = submit(executor, "allocate_remote_port");
    auto save = submit(executor, "save_client_config");
    auto start = submit(executor, "start_engine");
    // Writes of the configuration and starts never overtake the allocation before them.
    EXPECT_EQ(save.wait_for(200ms), std::future_status::timeout);
    runner.release();
    // The start was sent last in its lane, so once it is answered the other two must be in the
    // list as well.
    start.get();
    EXPECT_EQ(runner.ran(), (std::vector<std::string>{"allocate_remote_port", "save_client_config",
                                                      "start_engine"}));

    SlowRunner stuck("start_engine");
    CommandExecutor closing(
        [&stuck](const std::string& n, const std::string& a) { return stuck(n, a); });
    auto running = submit(closing, "start_engine");
    bool queued_answered = false;
    // A plain flag instead of submit(), since this callback is expected never to be called and
    // nobody waits for its answer.
    closing.submit("save_client_config", "{}", [&](Answer) { queued_answered = true; });
    // The start must have reached a worker before the close; if it were still queued, it could be
    // dropped with the save and running.get() would have no answer.
    ASSERT_TRUE(stuck.wait_entered());
    // Closed while the start still blocks. Released first, the worker could take up the save
    // before the close came.
    closing.close();
    stuck.release();
    running.get();
    // Stopped before the flag is read, so that an answer arriving late would still be noticed.
    EXPECT_TRUE(closing.stop(10s));
    EXPECT_FALSE(queued_answered) << "nothing queued behind a quit runs after it";
    EXPECT_EQ(stuck.ran(), std::vector<std::string>{"start_engine"});
}

// A stop overtakes the ordered commands before it, never those after it: "stop, start" sent
// together restarts, instead of a start refused because frpc still runs and then a stop.
TEST(CommandExecutor, AnOrderedCommandWaitsForTheStopsBeforeIt) {
    SlowRunner runner("stop_engine");
    CommandExecutor executor(
        [&runner](const std::string& n, const std::string& a) { return runner(n, a); });
    auto before = submit(executor, "get_config");
    // Waited for before the stop is sent, which fixes its place at the front of the list compared
    // below.
    before.get();
    auto stop = submit(executor, "stop_engine");
    auto start = submit(executor, "start_engine");
    // A start that waits as it should times out here however slow the machine is; one that runs
    // too early is ready within the 200 ms.
    EXPECT_EQ(start.wait_for(200ms), std::future_status::timeout);
    runner.release();
    start.get();
    EXPECT_EQ(runner.ran(),
              (std::vector<std::string>{"get_config", "stop_engine", "start_engine"}));
    EXPECT_EQ(stop.get().json, "\"stop_engine\"");
}

}  // namespace
}  // namespace tovra
