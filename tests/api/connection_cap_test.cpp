#include "api/connection_cap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vlmr {
namespace {

using namespace std::chrono_literals;

// The fairness rule: what a connection waits for, where it sits, how long
// since its bytes last moved, and whether the arrival's request has begun.
TEST(ConnectionCap, WhoMayGiveWayAtTheCap) {
  const auto now = std::chrono::steady_clock::now();
  const auto moment = std::chrono::duration_cast<std::chrono::milliseconds>(kRecentProgress);
  using enum ConnectionWait;
  using enum Seat;
  struct Row {
    ConnectionWait wait;
    Seat seat;
    std::chrono::milliseconds since_progress;
    bool arrival_begun;
    bool gives_way;
  };
  for (const Row& row : {
           // A request just begun, a body flowing, a reply being taken: kept.
           Row{Headers, None, 0ms, true, false},
           Row{BodyBytes, None, moment - 100ms, true, false},
           Row{Reply, None, 500ms, true, false},
           Row{Share, None, 0ms, true, false},
           Row{Parse, None, moment - 1ms, true, false},
           // Nothing moved for the moment: gives way.
           Row{Headers, None, moment, true, true},
           Row{Headers, None, moment, false, true},
           Row{BodyBytes, None, moment + 1ms, true, true},
           Row{Share, None, moment + 1s, true, true},
           Row{Reply, None, moment * 10, true, true},
           // Waiting for a parser is waiting too, however long the one
           // before it takes.
           Row{Parse, None, moment * 10, true, true},
           Row{Parse, Lent, 0ms, false, true},
           // The server works on it: never, however long.
           Row{Server, None, moment * 100, true, false},
           Row{Server, Lent, moment * 100, true, false},
           Row{Server, NoBody, moment * 100, true, false},
           // A seat waiting on its client gives way at once...
           Row{Headers, Lent, 0ms, true, true},
           Row{Headers, NoBody, 0ms, true, true},
           Row{BodyBytes, Lent, 0ms, false, true},
           Row{Reply, Lent, 0ms, false, true},
           Row{Reply, NoBody, 0ms, false, true},
           Row{Headers, Lent, 0ms, false, true},
           // ...but one kept for requests without a body whose request has
           // not begun keeps it for the moment against an arrival whose
           // request has not begun either.
           Row{Headers, NoBody, moment - 1ms, false, false},
           Row{Headers, NoBody, moment, false, true},
       }) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(row.wait) << " seat " << static_cast<int>(row.seat) << " "
                 << row.since_progress.count() << " ms, arrival begun " << row.arrival_begun);
    EXPECT_EQ(may_give_way(row.wait, row.seat, now - row.since_progress, now, row.arrival_begun),
              row.gives_way);
  }
}

TEST(ConnectionCap, ASeatIsForARequestAnsweredAtOnce) {
  using enum Seat;
  struct Row {
    Seat seat;
    std::string_view method;
    bool has_body;
    std::optional<std::uint64_t> length;
    bool chunked;
    bool fits;
  };
  for (const Row& row : {
           Row{Lent, "GET", false, std::nullopt, false, true},
           Row{Lent, "HEAD", false, 0, false, true},
           Row{Lent, "GET", true, 10, false, false},
           Row{Lent, "POST", true, 100, false, true},
           Row{Lent, "POST", true, kSmallBodyLength, false, true},
           Row{Lent, "POST", true, kSmallBodyLength + 1, false, false},
           Row{Lent, "POST", true, std::nullopt, true, false},
           Row{Lent, "DELETE", false, std::nullopt, false, false},
           // The seats kept for requests without a body hold nothing else.
           Row{NoBody, "GET", false, std::nullopt, false, true},
           Row{NoBody, "HEAD", false, 0, false, true},
           Row{NoBody, "GET", true, 10, false, false},
           Row{NoBody, "POST", true, 100, false, false},
           Row{NoBody, "POST", false, 0, false, false},
           // Within the cap anything goes.
           Row{None, "POST", true, std::nullopt, true, true},
       }) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(row.seat) << " " << row.method);
    EXPECT_EQ(fits_a_seat(row.seat, row.method, row.has_body, row.length, row.chunked), row.fits);
  }
}

// The first bytes only ever tell that a request is not one without a body.
TEST(ConnectionCap, FirstBytesTellOnlyAMethodThatHasABody) {
  for (std::string_view first : {"", "G", "GE", "GET", "GET ", "GET /", "H", "HEA", "HEAD "})
    EXPECT_TRUE(may_be_bodiless(first)) << first;
  for (std::string_view first : {"P", "POST ", "GETX", "HEADX", "DELET", "get /", " GET", "\r\n"})
    EXPECT_FALSE(may_be_bodiless(first)) << first;
}

TEST(ConnectionCap, TheLeastProgressedThatMayStillBeShedGivesWay) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> tried;
  const auto candidate = [&](int id, std::chrono::seconds ago, bool may, Seat seat = Seat::None) {
    return ShedCandidate{.progress = now - ago, .seat = seat, .shed = [&tried, id, may] {
                           tried.push_back(id);
                           return may;
                         }};
  };
  EXPECT_TRUE(shed_least_progressed(
      {candidate(1, 1s, true), candidate(2, 9s, false), candidate(3, 5s, true),
       candidate(4, 2s, true), candidate(6, 20s, true, Seat::Lent)},
      Seat::None));
  EXPECT_EQ(tried, (std::vector<int>{2, 3}));
  tried.clear();
  // Connections sitting elsewhere are never shed for each other.
  EXPECT_TRUE(shed_least_progressed({candidate(1, 30s, true), candidate(6, 1s, true, Seat::Lent),
                                     candidate(7, 40s, true, Seat::NoBody)},
                                    Seat::Lent));
  EXPECT_EQ(tried, (std::vector<int>{6}));
  tried.clear();
  EXPECT_TRUE(shed_least_progressed(
      {candidate(6, 50s, true, Seat::Lent), candidate(7, 1s, true, Seat::NoBody)}, Seat::NoBody));
  EXPECT_EQ(tried, (std::vector<int>{7}));
  EXPECT_FALSE(shed_least_progressed({candidate(5, 1s, false)}, Seat::None));
}

}  // namespace
}  // namespace vlmr
