/*
 * Drives PollPace through short scripted histories and checks when it says the next poll is due.
 * Each case starts from restart() and replays its steps one by one: a step either takes a poll at
 * the moment it is due and reports the result, or makes a call that can move the due time without
 * a poll. After every step the distance from the last poll to due() must equal the wait listed in
 * the step. The clock is a plain variable, so nothing sleeps.
 */
#include "frpc/poll_pace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tovra {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Each step is what happened since the previous poll; the clock moves only when a poll is taken,
// to the moment it was due, so the waits read straight off the list.
struct Step {
    // Quiet, Changed and Settling are polls with different results; the other three are calls made
    // between polls.
    enum What { Quiet, Changed, Settling, Hurry, WindowOpens, WindowCloses } what;
    ms wait_after;  // the wait before the next poll once the step is done
};

TEST(PollPace, BacksOffWhileNothingChangesUnseenAndComesBackAtOnce) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a stable idle state backs off to the longest wait",
         {{Step::Quiet, 2000ms},
          {Step::Quiet, 4000ms},
          {Step::Quiet, 8000ms},
          {Step::Quiet, 8000ms}}},
        {"a change brings back the brisk pace",
         {{Step::Quiet, 2000ms}, {Step::Quiet, 4000ms}, {Step::Changed, 1000ms}}},
        {"frpc not connected yet stays brisk",
         {{Step::Settling, 1000ms}, {Step::Settling, 1000ms}}},
        {"a command or news asks at once, then starts again from brisk",
         {{Step::Quiet, 2000ms},
          {Step::Quiet, 4000ms},
          {Step::Hurry, PollPace::kLeast},
          {Step::Quiet, 2000ms}}},
        {"an open window keeps every second and asks at once when it opens",
         {{Step::Quiet, 2000ms},
          {Step::WindowOpens, PollPace::kLeast},
          {Step::Quiet, 1000ms},
          {Step::Quiet, 1000ms},
          {Step::WindowCloses, 1000ms},
          {Step::Quiet, 2000ms}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PollPace pace;
        // An arbitrary start away from zero; only differences from it are checked.
        auto now = PollPace::Clock::time_point{} + 1h;
        pace.restart(now);
        EXPECT_EQ(pace.due() - now, PollPace::kBrisk);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            switch (s.what) {
                case Step::Hurry:
                    pace.hurry();
                    break;
                case Step::WindowOpens:
                    pace.set_watched(true);
                    break;
                case Step::WindowCloses:
                    pace.set_watched(false);
                    break;
                default:
                    // The order matters: polling() announces the poll, polled() reports it. Quiet
                    // passes false, true; Changed true, true; Settling false, false.
                    now = pace.due();
                    pace.polling();
                    pace.polled(now, s.what == Step::Changed, s.what != Step::Settling);
            }
            // Calls leave now at the last poll, so closing the window right after a 1000 ms wait
            // was set still reads 1000 ms.
            EXPECT_EQ(pace.due() - now, s.wait_after);
        }
    }
}

}  // namespace
}  // namespace tovra
