/*
 * Feeds events to an EventBatcher and checks what take() hands over as one batch. Log lines keep
 * their order within a limited window, a newer status replaces the waiting one, and other events
 * are kept. A sender uses claim_wake() to learn whether a batch still needs announcing, wait() to
 * sleep until something arrives, and settle() to let lines gather before take() empties the
 * batcher and starts the next batch.
 */
#include "app/event_batch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "frpc/engine.hpp"

namespace tovra {
namespace {

std::vector<std::string> names_and_payloads(const std::vector<EventBatcher::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name + " " + e.payload_json);
    return out;
}

// Payloads are JSON text, so a log line is a quoted JSON string.
std::string line(int i) { return json_string_text("line " + std::to_string(i)); }

TEST(EventBatcher, LinesInOrderLatestStateLastOtherEventsKept) {
    EventBatcher b;
    b.emit("frpc://log", line(1));
    b.emit("frpc://status", R"({"status":"starting","pid":1,"lastError":null,"frpcPath":null})");
    b.emit("ota-progress", R"({"stage":"download"})");
    b.emit("frpc://log", line(2));
    b.emit("frpc://status", R"({"status":"connected","pid":1,"lastError":null,"frpcPath":null})");
    EXPECT_EQ(
        names_and_payloads(b.take()),
        (std::vector<std::string>{
            "frpc://log \"line 1\"", "frpc://log \"line 2\"",
            R"(frpc://status {"status":"connected","pid":1,"lastError":null,"frpcPath":null})",
            R"(ota-progress {"stage":"download"})"}));
    EXPECT_TRUE(b.take().empty());
}

TEST(EventBatcher, LinesBeyondTheWindowBecomeOneMarker) {
    EventBatcher b;
    for (int i = 1; i <= 2000; ++i) b.emit("frpc://log", line(i));
    auto batch = b.take();
    ASSERT_EQ(batch.size(), EventBatcher::kLogWindow);
    EXPECT_EQ(batch.front().payload_json, json_string_text("… 1501 行已省略"));
    EXPECT_EQ(batch[1].payload_json, line(1502));
    EXPECT_EQ(batch.back().payload_json, line(2000));
    // The count starts again with each batch.
    b.emit("frpc://log", line(1));
    EXPECT_EQ(b.take().size(), 1u);
}

TEST(EventBatcher, ANewRunDropsThePreviousRunsWaitingLines) {
    EventBatcher b;
    // 600 lines overflow the window, so lines have already been dropped and counted when the run
    // event comes. The expected batch has no marker, which shows that the count is cleared with
    // the lines.
    for (int i = 1; i <= 600; ++i) b.emit("frpc://log", line(i));
    const std::string stopped =
        R"({"status":"stopped","pid":null,"lastError":null,"frpcPath":null})";
    const std::string starting =
        R"({"status":"starting","pid":7,"lastError":null,"frpcPath":"/x"})";
    b.emit("frpc://status", stopped);
    b.emit("frpc://run", R"({"pid":7})");
    b.emit("frpc://log", json_string_text("[control] frpc started"));
    b.emit("frpc://status", starting);
    EXPECT_EQ(names_and_payloads(b.take()),
              (std::vector<std::string>{R"(frpc://run {"pid":7})",
                                        R"(frpc://log "[control] frpc started")",
                                        "frpc://status " + starting}));
}

TEST(EventBatcher, WakesOncePerBatchAndWaitEndsOnAnEventOrClose) {
    EventBatcher b;
    EXPECT_FALSE(b.wait(std::chrono::milliseconds(1)));
    b.emit("frpc://log", line(1));
    EXPECT_TRUE(b.claim_wake());
    b.emit("frpc://log", line(2));
    EXPECT_FALSE(b.claim_wake()) << "the second line joins the batch already announced";
    EXPECT_TRUE(b.wait(std::chrono::milliseconds(1)));
    // Taking the batch makes the next claim succeed again, even though no new event has come.
    b.take();
    EXPECT_TRUE(b.claim_wake());
    b.close();
    // A closed batcher must return at once; otherwise this line would hold the test for an hour.
    EXPECT_FALSE(b.wait(std::chrono::hours(1)));
}

// A page whose log view is hidden keeps the lines in its history all the same: a batch may then
// hold as many as that history, and the window shrinks back (the oldest counted) once shown.
TEST(EventBatcher, HiddenLinesKeepAHistorysWorthAndShrinkBackWhenShown) {
    EventBatcher b;
    b.set_lines_shown(false);
    for (int i = 1; i <= 2500; ++i) b.emit("frpc://log", line(i));
    auto batch = b.take();
    ASSERT_EQ(batch.size(), EventBatcher::kHiddenLogWindow);
    EXPECT_EQ(batch.front().payload_json, json_string_text("… 501 行已省略"));
    EXPECT_EQ(batch.back().payload_json, line(2500));

    for (int i = 1; i <= 1000; ++i) b.emit("frpc://log", line(i));
    // All 1000 lines fit while hidden. Showing them cuts the batch to 500 places, so 499 lines
    // stay, from 502, and 501 are counted.
    b.set_lines_shown(true);
    batch = b.take();
    ASSERT_EQ(batch.size(), EventBatcher::kLogWindow);
    EXPECT_EQ(batch.front().payload_json, json_string_text("… 501 行已省略"));
    EXPECT_EQ(batch[1].payload_json, line(502));
}

// Hidden lines wait for a later batch, but a state does not wait with them.
TEST(EventBatcher, SettleHoldsHiddenLinesUntilAnotherEventComes) {
    using namespace std::chrono_literals;
    EventBatcher b;
    b.set_lines_shown(false);
    b.emit("frpc://log", line(1));
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        b.emit("frpc://status", R"({"status":"connected"})");
    });
    const auto before = std::chrono::steady_clock::now();
    // The first argument is the least wait and the second the longer one for hidden lines. The 30s
    // limit below lies far from both the 50ms status and the 60s pace, so a slow machine does not
    // blur the result.
    b.settle(1ms, 60s);
    const auto waited = std::chrono::steady_clock::now() - before;
    // Joining before take() ensures that the thread is finished with the batcher.
    later.join();
    EXPECT_LT(waited, 30s) << "the state ended the wait, not the hidden lines' pace";
    EXPECT_EQ(b.take().size(), 2u);

    // Shown lines, or nothing waiting: settle waits no longer than its least time.
    b.set_lines_shown(true);
    b.emit("frpc://log", line(2));
    const auto shown_before = std::chrono::steady_clock::now();
    b.settle(1ms, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - shown_before, 30s);
}

// A change of state goes out at once; lines gather into batches.
TEST(EventBatcher, SettleSendsTheFirstChangeAtOnceAndPacesAStream) {
    using namespace std::chrono_literals;
    EventBatcher b;
    b.emit("frpc://status", R"({"status":"starting"})");
    auto before = std::chrono::steady_clock::now();
    b.settle(2s, 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "nothing came before it";
    EXPECT_EQ(b.take().size(), 1u);

    // Lines alone wait for the rest of their batch; a state among them ends the wait.
    b.emit("frpc://log", line(1));
    before = std::chrono::steady_clock::now();
    b.settle(300ms, 300ms);
    // The bound is a little under the 300ms asked for, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
    EXPECT_EQ(b.take().size(), 1u);
    b.emit("frpc://log", line(2));
    b.emit("frpc://status", R"({"status":"connected"})");
    before = std::chrono::steady_clock::now();
    b.settle(2s, 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(b.take().size(), 2u);
}

}  // namespace
}  // namespace tovra
