#include "app/command_executor.hpp"

#include <algorithm>
#include <exception>

namespace tovra {

CommandExecutor::CommandExecutor(Runner runner) : runner_(std::move(runner)) {
    for (Lane& lane : lanes_) lane.worker = std::thread([this, &lane] { work(lane); });
}

CommandExecutor::~CommandExecutor() { (void)stop(std::chrono::milliseconds::max()); }

CommandExecutor::Lane& CommandExecutor::lane(CommandLane kind) {
    return lanes_.at(static_cast<std::size_t>(kind));
}

void CommandExecutor::submit(std::string name, std::string args_json, Done done) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        const CommandLane kind = command_lane(name);
        if (kind == CommandLane::Stop) ++stops_submitted_;
        lane(kind).queue.push_back(
            {std::move(name), std::move(args_json), std::move(done), stops_submitted_});
    }
    wake_.notify_all();
}

void CommandExecutor::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (Lane& lane : lanes_) lane.queue.clear();
    }
    wake_.notify_all();
}

bool CommandExecutor::stop(std::chrono::milliseconds limit) {
    close();
    auto joinable = [](const Lane& lane) { return lane.worker.joinable(); };
    if (std::none_of(lanes_.begin(), lanes_.end(), joinable)) return true;
    {
        std::unique_lock lock(mutex_);
        auto all_done = [this] {
            return std::all_of(lanes_.begin(), lanes_.end(),
                               [](const Lane& lane) { return lane.finished; });
        };
        // wait_for adds the limit to the current time, which would overflow for
        // milliseconds::max().
        const bool done = limit == std::chrono::milliseconds::max()
                              ? (idle_.wait(lock, all_done), true)
                              : idle_.wait_for(lock, limit, all_done);
        if (!done) return false;
    }
    for (Lane& lane : lanes_)
        if (lane.worker.joinable()) lane.worker.join();
    return true;
}

void CommandExecutor::work(Lane& lane) {
    const bool ordered = &lane == &this->lane(CommandLane::Ordered);
    const bool stops = &lane == &this->lane(CommandLane::Stop);
    while (true) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] {
                return closed_ || (!lane.queue.empty() &&
                                   (!ordered || stops_done_ >= lane.queue.front().stops_before));
            });
            if (closed_ || lane.queue.empty()) break;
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
        if (stops) {
            {
                std::lock_guard lock(mutex_);
                ++stops_done_;
            }
            wake_.notify_all();
        }
        if (request.done) request.done(std::move(answer));
    }
    {
        std::lock_guard lock(mutex_);
        lane.finished = true;
    }
    idle_.notify_all();
}

}  // namespace tovra
