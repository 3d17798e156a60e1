#include "foundation/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vlmr {
namespace {

TEST(ProgressChannel, StageIsFollowedByItsLogCopy) {
  auto [tx, rx] = progress_channel();
  send_stage(tx, std::string_view(""));
  send_stage(tx, std::string("인코딩"));
  tx = ProgressSender();
  std::vector<ProgressEvent> events;
  while (auto e = rx.recv()) events.push_back(*e);
  const std::vector<ProgressEvent> expected = {event::Stage{""}, event::Log{""},
                                               event::Stage{"인코딩"}, event::Log{"인코딩"}};
  EXPECT_EQ(events, expected);
}

TEST(ProgressChannel, EndsOnlyWhenEverySenderIsGone) {
  auto [tx, rx] = progress_channel();
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([copy = tx, i] {
      for (int k = 0; k < 100; ++k) send_progress(copy, static_cast<float>(i));
    });
  tx = ProgressSender();
  std::size_t received = 0;
  while (rx.recv()) ++received;  // returns only after all copies are dropped
  for (auto& w : workers) w.join();
  // Progress beyond the pending bound may have been folded into later ones.
  EXPECT_GE(received, kPendingProgress);
  EXPECT_LE(received, 800u);

  // A channel that never carried an event ends as well.
  auto [idle_tx, idle_rx] = progress_channel();
  { ProgressSender copy = idle_tx; }
  idle_tx = ProgressSender();
  EXPECT_FALSE(idle_rx.recv().has_value());
}

TEST(ProgressChannel, SendingAfterTheReceiverIsGoneIsHarmless) {
  auto [tx, rx] = progress_channel();
  { auto gone = std::move(rx); }
  EXPECT_NO_THROW(send_stage(tx, std::string_view("late")));
  EXPECT_NO_THROW(send_log(tx, "still fine"));
  ProgressSender detached;
  EXPECT_NO_THROW(send_progress(detached, 0.5f));

  // A sender outliving its receiver leaves other channels working.
  auto [other_tx, other_rx] = progress_channel();
  send_log(other_tx, "heard");
  auto heard = other_rx.recv();
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(std::get<event::Log>(*heard).line, "heard");
}

std::vector<ProgressEvent> drain(ProgressReceiver& rx) {
  std::vector<ProgressEvent> events;
  while (auto e = rx.recv()) events.push_back(std::move(*e));
  return events;
}

// A receiver that falls behind costs bounded memory: the oldest log lines
// go, with one line that counts them, and only the latest progress waits.
TEST(ProgressChannel, PendingEventsStayBoundedForASlowReceiver) {
  {
    auto [tx, rx] = progress_channel();
    send_stage(tx, std::string_view("작업"));
    for (int i = 0; i < 10000; ++i) send_log(tx, std::to_string(i));
    for (int i = 0; i < 10000; ++i) send_progress(tx, static_cast<float>(i));
    tx = ProgressSender();
    const auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u + 1u + kPendingLogLines + kPendingProgress);
    // The stage's log copy was the oldest line, so 10001 - 4096 went.
    EXPECT_EQ(events[0], ProgressEvent(event::Log{dropped_logs_text(10001 - kPendingLogLines)}));
    EXPECT_EQ(events[1], ProgressEvent(event::Stage{"작업"}));
    EXPECT_EQ(events[2], ProgressEvent(event::Log{std::to_string(10000 - kPendingLogLines)}));
    EXPECT_EQ(events[1 + kPendingLogLines], ProgressEvent(event::Log{"9999"}));
    EXPECT_EQ(events[2 + kPendingLogLines],
              ProgressEvent(event::Progress{static_cast<float>(10000 - kPendingProgress)}));
    EXPECT_EQ(events.back(), ProgressEvent(event::Progress{9999.0f}));
  }
  {
    auto [tx, rx] = progress_channel();
    const std::string line(100 * 1024, 'x');
    for (int i = 0; i < 20; ++i) send_log(tx, line);
    tx = ProgressSender();
    const auto events = drain(rx);
    ASSERT_EQ(events.size(), 11u);  // ten lines fit in 1 MiB
    EXPECT_EQ(events[0], ProgressEvent(event::Log{dropped_logs_text(10)}));
  }
}

// A filter sees every line in the order sent, those dropped for a slow
// receiver too; the receiver gets what it made of the rest.
TEST(ProgressChannel, EveryLogLinePassesTheFilterDroppedOrNot) {
  std::vector<std::string> seen;
  auto [tx, rx] = progress_channel();
  rx.filter_logs([&seen](std::string line) {
    seen.push_back(line);
    return "<" + line + ">";
  });
  for (int i = 0; i < 5000; ++i) send_log(tx, std::to_string(i));
  tx = ProgressSender();
  const auto events = drain(rx);
  ASSERT_EQ(seen.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(seen[i], std::to_string(i));
  ASSERT_EQ(events.size(), 1u + kPendingLogLines);
  EXPECT_EQ(events[0], ProgressEvent(event::Log{dropped_logs_text(5000 - kPendingLogLines)}));
  EXPECT_EQ(events[1],
            ProgressEvent(event::Log{"<" + std::to_string(5000 - kPendingLogLines) + ">"}));
  EXPECT_EQ(events.back(), ProgressEvent(event::Log{"<4999>"}));
}

TEST(CancelFlagTest, CopiesShareOneFlag) {
  CancelFlag flag;
  CancelFlag copy = flag;
  EXPECT_FALSE(copy.is_set());
  flag.set();
  EXPECT_TRUE(copy.is_set());
  EXPECT_FALSE(CancelFlag{}.is_set());
}

}  // namespace
}  // namespace vlmr
