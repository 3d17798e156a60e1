#include "api/connection_cap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vlmr {
namespace {

using namespace std::chrono_literals;

// The fairness rule: what a connection waits for, where it sits, how long
// since its bytes last moved, how long since its request began to come, and
// how much of the arrival's request has come.
TEST(ConnectionCap, WhoMayGiveWayAtTheCap) {
  const auto now = std::chrono::steady_clock::now();
  const auto moment = std::chrono::duration_cast<std::chrono::milliseconds>(kRecentProgress);
  const auto headers = kHeadersMoment;
  constexpr std::optional<std::chrono::milliseconds> quiet;
  using enum ConnectionWait;
  using enum Seat;
  using enum Arrival;
  struct Row {
    ConnectionWait wait;
    Seat seat;
    std::chrono::milliseconds since_progress;
    std::optional<std::chrono::milliseconds> since_begun;
    Arrival arrival;
    bool gives_way;
  };
  for (const Row& row : {
           // A request just begun, a body flowing, a reply being taken: kept.
           Row{Headers, None, 0ms, 0ms, Begun, false},
           Row{Headers, None, 0ms, moment, Whole, false},
           Row{BodyBytes, None, moment - 100ms, quiet, Begun, false},
           Row{Reply, None, 500ms, quiet, Whole, false},
           Row{Share, None, 0ms, quiet, Begun, false},
           Row{Parse, None, moment - 1ms, quiet, Begun, false},
           // Nothing moved for the moment: gives way.
           Row{Headers, None, moment, moment, Begun, true},
           Row{Headers, None, moment, quiet, Quiet, true},
           Row{BodyBytes, None, moment + 1ms, quiet, Begun, true},
           Row{Share, None, moment + 1s, quiet, Begun, true},
           Row{Reply, None, moment * 10, quiet, Quiet, true},
           // Waiting for a parser is waiting too, however long the one
           // before it takes.
           Row{Parse, None, moment * 10, quiet, Begun, true},
           Row{Parse, Lent, 0ms, quiet, Quiet, true},
           // The server works on it: never, however long.
           Row{Server, None, moment * 100, quiet, Begun, false},
           Row{Server, Lent, moment * 100, quiet, Whole, false},
           Row{Server, NoBody, moment * 100, moment * 100, Whole, false},
           // A seat waiting on its client gives way at once...
           Row{Headers, Lent, 0ms, 0ms, Begun, true},
           Row{Headers, Lent, 0ms, quiet, Quiet, true},
           Row{BodyBytes, Lent, 0ms, 0ms, Quiet, true},
           Row{Reply, Lent, 0ms, 0ms, Quiet, true},
           Row{Reply, NoBody, 0ms, 0ms, Quiet, true},
           // ...but one kept for requests without a body whose request has
           // not begun keeps it for the moment against an arrival whose
           // request has not begun either,
           Row{Headers, NoBody, 0ms, quiet, Begun, true},
           Row{Headers, NoBody, 0ms, quiet, Whole, true},
           Row{Headers, NoBody, moment - 1ms, quiet, Quiet, false},
           Row{Headers, NoBody, moment, quiet, Quiet, true},
           // and one whose request has begun keeps it for the moment against
           // any arrival whose headers have not all come,
           Row{Headers, NoBody, 0ms, 0ms, Begun, false},
           Row{Headers, NoBody, moment - 1ms, moment - 1ms, Begun, false},
           Row{Headers, NoBody, moment - 1ms, moment - 1ms, Quiet, false},
           Row{Headers, NoBody, moment, moment, Begun, true},
           Row{Headers, NoBody, moment, 0ms, Quiet, true},
           // and to one whose headers have all come until its own headers
           // have taken longer than a whole request's.
           Row{Headers, NoBody, 0ms, 0ms, Whole, false},
           Row{Headers, NoBody, headers - 1ms, headers - 1ms, Whole, false},
           Row{Headers, NoBody, headers, headers, Whole, true},
           Row{Headers, NoBody, moment, 0ms, Whole, true},
       }) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(row.wait) << " seat " << static_cast<int>(row.seat) << " "
                 << row.since_progress.count() << " ms, begun "
                 << (row.since_begun ? row.since_begun->count() : -1) << " ms, arrival "
                 << static_cast<int>(row.arrival));
    const auto begun = row.since_begun ? std::optional(now - *row.since_begun) : std::nullopt;
    EXPECT_EQ(may_give_way(row.wait, row.seat, now - row.since_progress, begun, now, row.arrival),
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

// The first bytes only ever tell that a request is not one without a body,
// or that the headers of one without a body have all come.
TEST(ConnectionCap, FirstBytesTellOnlyAMethodThatHasABody) {
  for (std::string_view first : {"", "G", "GE", "GET", "GET ", "GET /", "H", "HEA", "HEAD "})
    EXPECT_TRUE(may_be_bodiless(first)) << first;
  for (std::string_view first : {"P", "POST ", "GETX", "HEADX", "DELET", "get /", " GET", "\r\n"})
    EXPECT_FALSE(may_be_bodiless(first)) << first;
  using enum Arrival;
  for (const auto& [first, arrival] : std::initializer_list<std::pair<std::string_view, Arrival>>{
           {"", Quiet},
           {"G", Begun},
           {"GET /api/health HTTP/1.1\r\n", Begun},
           {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", Begun},
           {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Whole},
           {"HEAD / HTTP/1.1\r\n\r\n", Whole},
           {"POST /api/x HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", Begun},
           {"DELETE /api/x HTTP/1.1\r\n\r\n", Begun},
       })
    EXPECT_EQ(arrival_of(first), arrival) << first;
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
