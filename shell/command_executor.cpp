/*
 * Runs named commands on two worker threads, one per lane, so a slow command in one lane does not
 * hold up the other. submit picks the lane, and work takes that lane's requests in arrival order
 * and hands each answer to its callback. One mutex guards the queues and flags; stop closes, waits
 * for both workers, then joins them.
 */
#include "command_executor.hpp"

#include <exception>

namespace tovra::shell {

CommandExecutor::CommandExecutor(Runner runner) : runner_(std::move(runner)) {
    queued_.worker = std::thread([this] { work(queued_); });
    beside_.worker = std::thread([this] { work(beside_); });
}

CommandExecutor::~CommandExecutor() { (void)stop(std::chrono::milliseconds::max()); }

void CommandExecutor::submit(std::string name, std::string args_json, Done done) {
    {
        std::lock_guard lock(mutex_);
        // After close a request is dropped and its callback is not called.
        if (closed_) return;
        Lane& lane = runs_beside_queue(name) ? beside_ : queued_;
        lane.queue.push_back({std::move(name), std::move(args_json), std::move(done)});
    }
    wake_.notify_all();
}

void CommandExecutor::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queued_.queue.clear();
        beside_.queue.clear();
    }
    wake_.notify_all();
}

bool CommandExecutor::stop(std::chrono::milliseconds limit) {
    close();
    if (!queued_.worker.joinable() && !beside_.worker.joinable()) return true;
    {
        std::unique_lock lock(mutex_);
        auto both_done = [this] { return queued_.finished && beside_.finished; };
        // max() takes the untimed wait, since adding it to the current time would overflow.
        const bool done = limit == std::chrono::milliseconds::max()
                              ? (idle_.wait(lock, both_done), true)
                              : idle_.wait_for(lock, limit, both_done);
        // The workers stay joinable here, so a later stop can wait again.
        if (!done) return false;
    }
    for (Lane* lane : {&queued_, &beside_})
        if (lane->worker.joinable()) lane->worker.join();
    return true;
}

void CommandExecutor::work(Lane& lane) {
    while (true) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return closed_ || !lane.queue.empty(); });
            // Empty after the wait means closed, as the wait ends for no other reason.
            if (lane.queue.empty()) break;
            request = std::move(lane.queue.front());
            lane.queue.pop_front();
        }
        Answer answer;
        try {
            answer = runner_(request.name, request.args_json);
        } catch (const std::exception& e) {
            answer = error_answer(std::string("内部错误: ") + e.what());
        } catch (...) {
            answer = error_answer("内部错误");
        }
        // Called without the lock held, so the callback may submit again.
        if (request.done) request.done(std::move(answer));
    }
    {
        std::lock_guard lock(mutex_);
        lane.finished = true;
    }
    idle_.notify_all();
}

}  // namespace tovra::shell
