#include "command_executor.hpp"

#include <exception>

namespace tovra::shell {

CommandExecutor::CommandExecutor(Runner runner)
    : runner_(std::move(runner)), worker_([this] { work(); }) {}

CommandExecutor::~CommandExecutor() { (void)stop(std::chrono::milliseconds::max()); }

void CommandExecutor::submit(std::string name, std::string args_json, Done done) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back({std::move(name), std::move(args_json), std::move(done)});
    }
    wake_.notify_one();
}

void CommandExecutor::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    wake_.notify_one();
}

bool CommandExecutor::stop(std::chrono::milliseconds limit) {
    close();
    if (!worker_.joinable()) return true;
    {
        std::unique_lock lock(mutex_);
        const bool done = limit == std::chrono::milliseconds::max()
                              ? (idle_.wait(lock, [this] { return finished_; }), true)
                              : idle_.wait_for(lock, limit, [this] { return finished_; });
        if (!done) return false;
    }
    worker_.join();
    return true;
}

void CommandExecutor::work() {
    while (true) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) break;
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        Answer answer;
        try {
            answer = runner_(request.name, request.args_json);
        } catch (const std::exception& e) {
            answer = error_answer(std::string("内部错误: ") + e.what());
        } catch (...) {
            answer = error_answer("内部错误");
        }
        if (request.done) request.done(std::move(answer));
    }
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    idle_.notify_all();
}

}  // namespace tovra::shell
