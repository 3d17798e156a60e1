#include "api/connection_cap.h"

#include <gtest/gtest.h>

namespace vlmr {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionCap, WhoMayGiveWayAtTheCap) {
  const auto now = std::chrono::steady_clock::now();
  struct Row {
    ConnectionWait wait;
    std::chrono::milliseconds silent;
    bool sheddable;
  };
  for (const Row& row :
       {Row{ConnectionWait::Headers, 0ms, true}, Row{ConnectionWait::Share, 0ms, true},
        Row{ConnectionWait::BodyBytes, 500ms, false},
        Row{ConnectionWait::BodyBytes, kBodySilence + 1ms, true}}) {
    SCOPED_TRACE(static_cast<int>(row.wait));
    EXPECT_EQ(sheddable_since(row.wait, now - row.silent, now).has_value(), row.sheddable);
  }
}

TEST(ConnectionCap, RoomWithoutABodyTakesOnlyWhatMayBeGetOrHead) {
  for (const char* first : {"G", "GET ", "HEA", "HEAD "})
    EXPECT_TRUE(may_open_bodyless_request(first)) << first;
  for (const char* first : {"P", "POST ", "DELET", "GET/", "HEADX", "get "})
    EXPECT_FALSE(may_open_bodyless_request(first)) << first;
}

TEST(ConnectionCap, TheLongestWaitingThatMayStillBeShedGivesWay) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> tried;
  const auto candidate = [&](int id, std::chrono::seconds ago, bool may) {
    return ShedCandidate{.since = now - ago, .shed = [&tried, id, may] {
                           tried.push_back(id);
                           return may;
                         }};
  };
  EXPECT_TRUE(shed_longest_waiting({candidate(1, 1s, true), candidate(2, 9s, false),
                                    candidate(3, 5s, true), candidate(4, 2s, true)}));
  EXPECT_EQ(tried, (std::vector<int>{2, 3}));
  EXPECT_FALSE(shed_longest_waiting({candidate(5, 1s, false)}));
}

}  // namespace
}  // namespace vlmr
