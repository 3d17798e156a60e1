#include "api/connection_cap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vlmr {
namespace {

using namespace std::chrono_literals;

// The fairness rule: what a connection waits for, whether it holds a seat
// beyond the cap, and how long since its bytes last moved.
TEST(ConnectionCap, WhoMayGiveWayAtTheCap) {
  const auto now = std::chrono::steady_clock::now();
  const auto moment = std::chrono::duration_cast<std::chrono::milliseconds>(kRecentProgress);
  using enum ConnectionWait;
  struct Row {
    ConnectionWait wait;
    bool seat;
    std::chrono::milliseconds since_progress;
    bool gives_way;
  };
  for (const Row& row : {
           // A request just begun, a body flowing, a reply being taken: kept.
           Row{Headers, false, 0ms, false},
           Row{BodyBytes, false, moment - 100ms, false},
           Row{Reply, false, 500ms, false},
           Row{Share, false, 0ms, false},
           Row{Parse, false, moment - 1ms, false},
           // Nothing moved for the moment: gives way.
           Row{Headers, false, moment, true},
           Row{BodyBytes, false, moment + 1ms, true},
           Row{Share, false, moment + 1s, true},
           Row{Reply, false, moment * 10, true},
           // Waiting for a parser is waiting too, however long the one
           // before it takes.
           Row{Parse, false, moment * 10, true},
           Row{Parse, true, 0ms, true},
           // The server works on it: never, however long.
           Row{Server, false, moment * 100, false},
           Row{Server, true, moment * 100, false},
           // A seat waiting on its client gives way at once.
           Row{Headers, true, 0ms, true},
           Row{BodyBytes, true, 0ms, true},
           Row{Reply, true, 0ms, true},
       }) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(row.wait) << " seat " << row.seat << " "
                                    << row.since_progress.count() << " ms");
    EXPECT_EQ(may_give_way(row.wait, row.seat, now - row.since_progress, now), row.gives_way);
  }
}

TEST(ConnectionCap, ASeatIsForARequestAnsweredAtOnce) {
  struct Row {
    std::string_view method;
    bool has_body;
    std::optional<std::uint64_t> length;
    bool chunked;
    bool fits;
  };
  for (const Row& row : {
           Row{"GET", false, std::nullopt, false, true},
           Row{"HEAD", false, 0, false, true},
           Row{"GET", true, 10, false, false},
           Row{"POST", true, 100, false, true},
           Row{"POST", true, kSmallBodyLength, false, true},
           Row{"POST", true, kSmallBodyLength + 1, false, false},
           Row{"POST", true, std::nullopt, true, false},
           Row{"DELETE", false, std::nullopt, false, false},
       }) {
    SCOPED_TRACE(row.method);
    EXPECT_EQ(fits_a_seat(row.method, row.has_body, row.length, row.chunked), row.fits);
  }
}

TEST(ConnectionCap, TheLeastProgressedThatMayStillBeShedGivesWay) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> tried;
  const auto candidate = [&](int id, std::chrono::seconds ago, bool may, bool seat = false) {
    return ShedCandidate{.progress = now - ago, .seat = seat, .shed = [&tried, id, may] {
                           tried.push_back(id);
                           return may;
                         }};
  };
  EXPECT_TRUE(shed_least_progressed(
      {candidate(1, 1s, true), candidate(2, 9s, false), candidate(3, 5s, true),
       candidate(4, 2s, true), candidate(6, 20s, true, true)},
      false));
  EXPECT_EQ(tried, (std::vector<int>{2, 3}));
  tried.clear();
  // Seats and the rest are never shed for each other.
  EXPECT_TRUE(shed_least_progressed({candidate(1, 30s, true), candidate(6, 1s, true, true)}, true));
  EXPECT_EQ(tried, (std::vector<int>{6}));
  EXPECT_FALSE(shed_least_progressed({candidate(5, 1s, false)}, false));
}

}  // namespace
}  // namespace vlmr
