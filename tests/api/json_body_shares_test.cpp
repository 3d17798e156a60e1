#include "api/json_body_shares.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vlmr {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Ask: a first share, or one grown to be parsed; Text: a share for a body
// still arriving, of `whole` bytes in all; Small: from the small reserve,
// for a body declared `bytes` long.
enum class Op { Ask, Text, Small, Release, Shrink, GiveUp, Stop };
struct Step {
  Op op = Op::Ask;
  char body = 0;
  std::uint64_t bytes = 0;
  std::set<char> granted;  // the bodies whose share has come after this step
  std::uint64_t whole = 0;
};
struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Each body's share and the waiter of its pending ask.
struct Body {
  JsonBodyReservation share;
  std::shared_ptr<JsonBodyShares::Waiter> waiter;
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
        if (shares.ask_small(body.share, step.bytes)) granted.insert(step.body);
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
    const auto counts = shares.counts();
    EXPECT_LE(counts.held + counts.small_held, kJsonBodiesHeldAtMost);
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
                            {Op::Small, 'e', 1000, {'e'}},
                            // Grown to be parsed within what it was given.
                            {Op::Ask, 'e', 20000, {'e'}},
                            {Op::Release, 'e', 0, {}},
                            {Op::Release, 'a', 0, {'c', 'd'}}}},
                      Case{"TheSmallReserveHoldsWhatItHolds",
                           {{Op::Small, 'a', 65536, {'a'}},
                            // No room left in the reserve: the body goes the
                            // ordinary way.
                            {Op::Small, 'b', 65536, {}},
                            {Op::Ask, 'b', 65536, {'b'}},
                            {Op::Shrink, 'a', 1000, {}},
                            {Op::Small, 'c', 65536, {'c'}},
                            {Op::Stop, 0, 0, {}},
                            {Op::Small, 'd', 10, {}}}},
                      Case{"StoppedGrantsNothing",
                           {{Op::Ask, 'a', 20 * MiB, {'a'}},
                            {Op::Ask, 'b', 10 * MiB, {}},
                            {Op::Stop, 0, 0, {}},
                            {Op::Release, 'a', 0, {}}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlmr
