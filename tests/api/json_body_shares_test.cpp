#include "api/json_body_shares.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vlmr {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Ask: a first share, or one grown to be parsed; Text: a share for a body
// still arriving, of `whole` bytes in all; Small: from the small reserve,
// for a body declared `bytes` long; Came: `bytes` of a small body have come.
// `small_held`, when given: what the small reserve holds after the step.
enum class Op { Ask, Text, Small, Came, Release, Shrink, GiveUp, Stop };
struct Step {
  Op op = Op::Ask;
  char body = 0;
  std::uint64_t bytes = 0;
  std::set<char> granted;  // the bodies whose share has come after this step
  std::uint64_t whole = 0;
  std::optional<std::uint64_t> small_held;
  std::set<char> asked;  // the small bodies asked to give way so far
};
struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Each body's share and the waiter of its pending ask.
struct Body {
  JsonBodyReservation share;
  std::shared_ptr<JsonBodyShares::Waiter> waiter;
  std::shared_ptr<SmallBody> small;
};

class JsonBodySharesTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonBodySharesTest, ServesInOrderAndBalances) {
  boost::asio::io_context loop;
  JsonBodyShares shares;
  std::map<char, Body> bodies;
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    Body& body = bodies[step.body];
    std::set<char> granted;
    switch (step.op) {
      case Op::Ask:
      case Op::Text:
        body.waiter = std::make_shared<JsonBodyShares::Waiter>(loop.get_executor());
        if (shares.ask(body.share, step.bytes, body.waiter, step.whole)) {
          granted.insert(step.body);
          body.waiter.reset();
        }
        break;
      case Op::Small:
        body.waiter = std::make_shared<JsonBodyShares::Waiter>(loop.get_executor());
        body.small =
            std::make_shared<SmallBody>(loop.get_executor(), step.bytes, SmallBody::Clock::now());
        if (shares.ask_small(body.share, body.small, body.waiter)) {
          granted.insert(step.body);
          body.waiter.reset();
        }
        break;
      case Op::Came:
        shares.small_arrived(*body.small, step.bytes);
        break;
      case Op::Release:
        body.share.release();
        break;
      case Op::Shrink:
        body.share.shrink_to(step.bytes);
        break;
      case Op::GiveUp:
        shares.give_up(body.share, body.waiter);
        body.waiter.reset();
        break;
      case Op::Stop:
        shares.stop();
        break;
    }
    for (auto& [name, other] : bodies) {
      if (other.waiter && shares.taken(other.share, *other.waiter)) {
        granted.insert(name);
        other.waiter.reset();
      }
    }
    loop.poll();
    EXPECT_EQ(granted, step.granted);
    std::set<char> asked;
    for (auto& [name, other] : bodies)
      if (other.small && other.small->asked) asked.insert(name);
    EXPECT_EQ(asked, step.asked);
    const auto counts = shares.counts();
    EXPECT_LE(counts.held + counts.small_held, kJsonBodiesHeldAtMost);
    if (step.small_held) {
      EXPECT_EQ(counts.small_held, *step.small_held);
    }
  }
  for (auto& [name, body] : bodies) {
    if (body.waiter) shares.give_up(body.share, body.waiter);
    body.share.release();
  }
  const auto counts = shares.counts();
  EXPECT_EQ(counts.held, 0u);
  EXPECT_EQ(counts.small_held, 0u);
  EXPECT_EQ(counts.parked, 0u);
  EXPECT_EQ(counts.waiting, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, JsonBodySharesTest,
    ::testing::Values(Case{"FirstComeFirstServed",
                           {{Op::Ask, 'a', 20 * MiB, {'a'}},
                            {Op::Ask, 'b', 10 * MiB, {}},
                            // Would fit, but waits behind the body that came first.
                            {Op::Ask, 'c', 1 * MiB, {}},
                            {Op::Release, 'a', 0, {'b', 'c'}}}},
                      Case{"AGrowingBodyGoesBeforeArrivals",
                           {{Op::Ask, 'a', 12 * MiB, {'a'}},
                            {Op::Ask, 'b', 8 * MiB, {'b'}},
                            {Op::Ask, 'c', 8 * MiB, {}},
                            {Op::Ask, 'a', 20 * MiB, {}},
                            {Op::Release, 'b', 0, {'a'}},
                            {Op::Release, 'a', 0, {'c'}}}},
                      Case{"TwoGrowingBodiesDoNotWaitForEachOther",
                           {{Op::Ask, 'a', 12 * MiB, {'a'}},
                            {Op::Ask, 'b', 12 * MiB, {'b'}},
                            {Op::Ask, 'a', 20 * MiB, {}},
                            {Op::Ask, 'b', 20 * MiB, {'a'}},
                            {Op::Release, 'a', 0, {'b'}}}},
                      Case{"AShareOverTheBoundIsCutToIt",
                           {{Op::Ask, 'a', 1 * MiB, {'a'}},
                            {Op::Ask, 'b', 40 * MiB, {}},
                            {Op::Release, 'a', 0, {'b'}},
                            {Op::Ask, 'c', 1 * MiB, {}}}},
                      Case{"ShrinkingMakesRoom",
                           {{Op::Ask, 'a', 24 * MiB, {'a'}},
                            {Op::Ask, 'b', 4 * MiB, {}},
                            {Op::Shrink, 'a', 20 * MiB, {'b'}}}},
                      Case{"AWaiterGivenUpHoldsNothing",
                           {{Op::Ask, 'a', 20 * MiB, {'a'}},
                            {Op::Ask, 'b', 10 * MiB, {}},
                            {Op::Ask, 'c', 2 * MiB, {}},
                            {Op::GiveUp, 'b', 0, {'c'}}}},
                      Case{"AGrowingWaiterGivenUpKeepsItsShare",
                           {{Op::Ask, 'a', 12 * MiB, {'a'}},
                            {Op::Ask, 'b', 12 * MiB, {'b'}},
                            {Op::Ask, 'a', 20 * MiB, {}},
                            {Op::GiveUp, 'a', 0, {}},
                            {Op::Ask, 'c', 1 * MiB, {}},
                            {Op::Release, 'b', 0, {'c'}}}},
                      Case{"SlowBodiesHoldOnlyWhatHasArrived",
                           {{Op::Text, 'a', 1 * MiB, {'a'}, 8 * MiB},
                            {Op::Text, 'b', 1 * MiB, {'b'}, 8 * MiB},
                            {Op::Text, 'c', 1 * MiB, {'c'}, 8 * MiB},
                            {Op::Ask, 'd', 100, {'d'}},
                            {Op::Text, 'a', 2 * MiB, {'a'}, 8 * MiB}}},
                      Case{"ABodyStillArrivingWaitsForRoomInOrder",
                           {{Op::Ask, 'a', 23 * MiB, {'a'}},
                            {Op::Text, 'b', 1 * MiB, {'b'}, 4 * MiB},
                            {Op::Text, 'b', 2 * MiB, {}, 4 * MiB},
                            {Op::Ask, 'c', 1 * MiB, {}},
                            {Op::Release, 'a', 0, {'b', 'c'}}}},
                      Case{"BodiesAllWaitingToGrowLetTheFirstReadToItsEnd",
                           {{Op::Text, 'a', 12 * MiB, {'a'}, 10 * MiB},
                            {Op::Text, 'b', 12 * MiB, {'b'}, 10 * MiB},
                            {Op::Text, 'a', 13 * MiB, {}, 20 * MiB},
                            {Op::Ask, 'c', 1 * MiB, {}},
                            {Op::Text, 'b', 13 * MiB, {'a'}, 20 * MiB},
                            {Op::Release, 'a', 0, {'b', 'c'}}}},
                      Case{"ABodyReadWholeGoesOnWhenOnlyArrivingBodiesHold",
                           {{Op::Text, 'a', 12 * MiB, {'a'}, 20 * MiB},
                            {Op::Ask, 'b', 10 * MiB, {'b'}},
                            {Op::Ask, 'b', 20 * MiB, {}},
                            {Op::Text, 'a', 13 * MiB, {'b'}, 20 * MiB},
                            {Op::Release, 'b', 0, {'a'}}}},
                      Case{"AReadingWaiterGivenUpKeepsItsShare",
                           {{Op::Ask, 'a', 20 * MiB, {'a'}},
                            {Op::Text, 'b', 1 * MiB, {'b'}, 8 * MiB},
                            {Op::Text, 'b', 8 * MiB, {}, 8 * MiB},
                            {Op::GiveUp, 'b', 0, {}},
                            {Op::Release, 'a', 0, {}}}},
                      Case{"ASmallBodyGoesPastTheQueueOfLargeOnes",
                           {{Op::Text, 'a', 12 * MiB, {'a'}, 20 * MiB},
                            {Op::Text, 'b', 12 * MiB, {'b'}, 20 * MiB},
                            {Op::Text, 'c', 1 * MiB, {}, 10 * MiB},
                            {Op::Ask, 'd', 100, {}},
                            // Charged its length, never a multiple: its
                            // parse is the small parser's.
                            {Op::Small, 'e', 1000, {'e'}, 0, 1000},
                            {Op::Release, 'e', 0, {}, 0, 0},
                            {Op::Release, 'a', 0, {'c', 'd'}}}},
                      Case{"SmallBodiesWaitForTheReserveInOrder",
                           {{Op::Small, 'a', 3 * MiB, {'a'}},
                            {Op::Small, 'b', 2 * MiB, {}},
                            // Would fit, but waits behind the body that came
                            // first; never in the large bodies' queue.
                            {Op::Small, 'c', 100, {}},
                            {Op::Ask, 'd', 1 * MiB, {'d'}},
                            {Op::Shrink, 'a', 1 * MiB, {'b', 'c'}, 0, 3 * MiB + 100},
                            {Op::Small, 'e', 1 * MiB, {}},
                            {Op::Release, 'b', 0, {'e'}, 0, 2 * MiB + 100},
                            {Op::Stop, 0, 0, {}},
                            {Op::Small, 'f', 10, {}}}},
                      // Holders that would hold their shares far longer
                      // than a waiter give way to it, the longest first,
                      // as many as make room; a waiter slower than they
                      // are asks none.
                      Case{"ASlowSmallHolderGivesWayToAFasterWaiter",
                           {{Op::Small, 'a', 2 * MiB, {'a'}},
                            {Op::Small, 'b', 2 * MiB, {'b'}},
                            {Op::Came, 'b', 1000, {}},
                            {Op::Small, 'c', 1 * MiB, {}},
                            {Op::Came, 'c', 1 * MiB, {}, 0, 4 * MiB, {'a'}},
                            {Op::Release, 'a', 0, {'c'}, 0, 3 * MiB, {'a'}},
                            {Op::Small, 'd', 1 * MiB + 1, {}, 0, 3 * MiB, {'a'}},
                            {Op::Small, 'e', 2 * MiB, {}, 0, 3 * MiB, {'a'}},
                            {Op::Came, 'e', 2 * MiB, {}, 0, 3 * MiB, {'a', 'b'}},
                            {Op::Release, 'b', 0, {'e'}, 0, 3 * MiB, {'a', 'b'}}}},
                      // A small body that has come whole takes the room
                      // kept for such beyond the reserve that arriving
                      // bodies fill.
                      Case{"ASmallBodyComeWholeGoesPastTheTricklingOnes",
                           {{Op::Small, 'a', 2 * MiB, {'a'}},
                            {Op::Small, 'b', 2 * MiB, {'b'}},
                            {Op::Small, 'c', 1000, {}},
                            {Op::Came, 'c', 1000, {'c'}, 0, 4 * MiB + 1000},
                            {Op::Small, 'd', 100 * 1024, {}},
                            {Op::Release, 'c', 0, {}, 0, 4 * MiB},
                            {Op::Small, 'e', 1000, {}},
                            {Op::Came, 'd', 100 * 1024, {'d'}, 0, 4 * MiB + 100 * 1024},
                            {Op::Release, 'a', 0, {'e'}, 0, 2 * MiB + 100 * 1024 + 1000}}},
                      // A holder whose bytes come at a steady pace is
                      // never asked, even when it alone would make room.
                      Case{"ASteadySmallHolderKeepsItsShare",
                           {{Op::Small, 'a', 3 * MiB, {'a'}},
                            {Op::Came, 'a', 64 * 1024, {}},
                            {Op::Small, 'b', 40000, {'b'}},
                            {Op::Came, 'b', 1000, {}},
                            {Op::Small, 'c', 2 * MiB, {}},
                            {Op::Came, 'c', 2 * MiB, {}, 0, 3 * MiB + 40000, {}},
                            {Op::Release, 'a', 0, {'c'}, 0, 2 * MiB + 40000}}},
                      Case{"ASmallWaiterGivenUpHoldsNothing",
                           {{Op::Small, 'a', 4 * MiB, {'a'}},
                            {Op::Small, 'b', 10, {}},
                            {Op::Small, 'c', 20, {}},
                            {Op::GiveUp, 'b', 0, {}},
                            {Op::Release, 'a', 0, {'c'}, 0, 20}}},
                      Case{"StoppedGrantsNothing",
                           {{Op::Ask, 'a', 20 * MiB, {'a'}},
                            {Op::Ask, 'b', 10 * MiB, {}},
                            {Op::Stop, 0, 0, {}},
                            {Op::Release, 'a', 0, {}}}}),
    [](const auto& info) { return info.param.name; });

// A small body's hold is reckoned from the pace of its whole life: a burst
// at its start counts for its bytes, neither forgotten after a few seconds
// nor worth more, so an older body does not look much slower than a newer
// one of the same shape.
TEST(JsonBodyShares, ASmallBodysHoldIsReckonedFromItsWholeLife) {
  using namespace std::chrono_literals;
  boost::asio::io_context loop;
  const auto t0 = SmallBody::Clock::now();
  SmallBody body(loop.get_executor(), 65536, t0);
  EXPECT_EQ(body.expected_hold(t0 + 1s), std::numeric_limits<double>::infinity());
  // Within its first second it is judged over a second.
  body.came(3000);
  EXPECT_NEAR(body.expected_hold(t0 + 500ms), (65536 - 3000) / 3000.0, 0.1);
  // 60 000 bytes at once, then 600 a second: five seconds on, it is judged
  // over five seconds,
  body.came(63000);
  EXPECT_NEAR(body.expected_hold(t0 + 5s), (65536 - 63000) * 5 / 63000.0, 0.01);
  // and is not asked to give way to one of its shape that has just begun.
  SmallBody newer(loop.get_executor(), 65536, t0 + 5s);
  newer.came(60000);
  EXPECT_LT(body.expected_hold(t0 + 5s), 2 * newer.expected_hold(t0 + 5s) + 1);
  // Silent, it looks slower the longer it is.
  EXPECT_GT(body.expected_hold(t0 + 60s), 10 * body.expected_hold(t0 + 5s));
  body.came(65536);
  EXPECT_EQ(body.expected_hold(t0 + 61s), 0);
}

// Whether memory is short for a body: another waits for the same memory.
TEST(JsonBodyShares, OthersWaitForTheMemoryABodyHolds) {
  boost::asio::io_context loop;
  JsonBodyShares shares;
  const auto waiter = [&] { return std::make_shared<JsonBodyShares::Waiter>(loop.get_executor()); };
  JsonBodyReservation large, small, queued, small_queued;
  ASSERT_TRUE(shares.ask(large, 23 * MiB, waiter()));
  const auto small_body = [&](std::uint64_t length) {
    return std::make_shared<SmallBody>(loop.get_executor(), length, SmallBody::Clock::now());
  };
  ASSERT_TRUE(shares.ask_small(small, small_body(1 * MiB), waiter()));
  EXPECT_FALSE(shares.others_waiting(large));
  EXPECT_FALSE(shares.others_waiting(small));
  // A large body waits: large holders are short, small ones are not.
  const auto large_waiter = waiter();
  ASSERT_FALSE(shares.ask(queued, 2 * MiB, large_waiter));
  EXPECT_TRUE(shares.others_waiting(large));
  EXPECT_FALSE(shares.others_waiting(small));
  // The reserve more than half taken is short for small holders only.
  JsonBodyReservation more;
  ASSERT_TRUE(shares.ask_small(more, small_body(1 * MiB + 1), waiter()));
  EXPECT_TRUE(shares.others_waiting(small));
  shares.give_up(queued, large_waiter);
  EXPECT_FALSE(shares.others_waiting(large));
  more.release();
  const auto small_waiter = waiter();
  ASSERT_FALSE(shares.ask_small(small_queued, small_body(4 * MiB), small_waiter));
  EXPECT_TRUE(shares.others_waiting(small));
  EXPECT_FALSE(shares.others_waiting(large));
  shares.give_up(small_queued, small_waiter);
  EXPECT_EQ(shares.counts().waiting, 0u);
}

// Counted as the text arrives, in any pieces, the estimate is that of the
// whole text: its bytes, a node per value, and what each string, long key,
// array and object takes beside. It never passes the bound of its length.
TEST(JsonBodyShares, TheParsedEstimateCountsWhatEachValueTakes) {
  constexpr std::uint64_t node = kParsedNodeBytes, string = kParsedStringBytes,
                          block = kParsedLongTextBytes, array = kParsedArrayBytes,
                          object = kParsedObjectBytes;
  struct Row {
    std::string_view text;
    std::uint64_t parsed;  // beyond the text
  };
  for (const Row& row : {
           Row{R"("")", node + string},
           Row{R"("fifteen bytes..")", node + string},
           Row{R"("sixteen bytes...")", node + string + block},
           // Separators and quotes inside a string are text.
           Row{R"("a:b,[c]{d}\"e")", node + string},
           Row{R"(["",""])", node + node + array + string + node + string},
           Row{R"([1, 2 ,3])", node + node + array + node + node},
           // A key lives in its member's node: only a long key's block counts.
           Row{R"({"a":1})", node + node + object + node},
           Row{R"({ "a" : "b" })", node + node + object + node + string},
           Row{R"({"sixteen bytes...":[]})", node + node + object + block + node + node + array},
           Row{R"({"a":{"b":"c"},"d":"e"})",
               node + 2 * (node + object) + 3 * node + 2 * string + node},
       }) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parsed_json_estimate(row.text), row.text.size() + row.parsed);
    // Byte by byte, a string's end and what follows it arrive apart.
    ParsedJsonEstimate pieces;
    for (char c : row.text) pieces.add(std::string_view(&c, 1));
    EXPECT_EQ(pieces.bytes(), parsed_json_estimate(row.text));
    EXPECT_LE(parsed_json_estimate(row.text), parsed_json_bound(row.text.size()));
  }
  // A string not yet ended counts as a value.
  EXPECT_EQ(parsed_json_estimate(R"(["abc)"), 5 + node + node + array + string);
  EXPECT_EQ(parsed_json_estimate(std::string(1000, '{')), parsed_json_bound(1000));
  EXPECT_LE(parsed_json_estimate(std::string(1000, ',')), parsed_json_bound(1000));
  EXPECT_LE(parsed_json_estimate(std::string(1000, '"')), parsed_json_bound(1000));
}

}  // namespace
}  // namespace vlmr
