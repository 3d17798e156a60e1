#include "toolrun/tool_activity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "toolrun/process.h"

namespace vlmr {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Work is a twentieth of the limit in processor time or a mebibyte per
// second of the limit read; stopped time is excused at either end of a
// look's interval, and what the terminal's stops counted is never excused
// again.
TEST(StallActivity, LooksTellWorkAndExcuseStops) {
  const struct {
    std::int64_t at_ms, cpu_ms;
    std::uint64_t read_kib;
    bool stopped;
    std::int64_t terminal_ms;
    bool worked;
    std::int64_t excused_ms;
  } looks[] = {
      {0, 0, 0, false, 0, false, 0},
      {250, 50, 0, false, 0, false, 0},           // a waiting tool's bit of work
      {500, 110, 0, false, 0, true, 0},           // 110 ms since the last work noted
      {750, 150, 1024, false, 0, false, 0},       // 40 ms, 1 MiB
      {1000, 150, 3072, false, 0, true, 0},       // 3 MiB read
      {1250, 150, 3072, true, 0, false, 250},     // seen stopped
      {4250, 150, 3072, false, 0, false, 3000},   // continued meanwhile
      {4500, 150, 3072, true, 200, false, 50},    // 200 ms the terminal counted
      {4750, 100, 3072, false, 200, false, 250},  // a process ended: counts fell
      {5000, 200, 3072, false, 200, true, 0},     // 100 ms since they fell
  };
  StallActivity activity(2000 * kMs);
  EXPECT_EQ(activity.look_period_nanos(), 250 * kMs);
  for (const auto& look : looks) {
    SCOPED_TRACE(look.at_ms);
    const GroupActivity seen{true, look.cpu_ms * kMs, look.read_kib * 1024, look.stopped};
    const auto verdict = activity.look(seen, look.at_ms * kMs, look.terminal_ms * kMs);
    EXPECT_EQ(verdict.worked, look.worked);
    EXPECT_EQ(verdict.excused_nanos, look.excused_ms * kMs);
  }
  // A group not found says nothing.
  const auto unseen = activity.look(GroupActivity{}, 9000 * kMs, 200 * kMs);
  EXPECT_FALSE(unseen.worked);
  EXPECT_EQ(unseen.excused_nanos, 0);
}

// A turn of the runner's loop that came long after the last one (the engine
// itself stopped) excuses the time between them, less what the terminal's
// stops or a look already excused.
TEST(StallActivity, TheEnginesOwnGapsAreExcusedOnce) {
  StallActivity activity(2000 * kMs);
  const struct {
    std::int64_t at_ms, terminal_ms, excused_ms;
  } turns[] = {
      {0, 0, 0}, {30, 0, 0}, {3030, 0, 3000}, {6030, 3000, 0}, {9030, 4000, 2000}, {9060, 4000, 0},
  };
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.at_ms);
    EXPECT_EQ(activity.loop_turn(turn.at_ms * kMs, turn.terminal_ms * kMs), turn.excused_ms * kMs);
  }
  // The group seen stopped across the same gap: only what is left over.
  activity.look(GroupActivity{true, 0, 0, false}, 9060 * kMs, 4000 * kMs);
  EXPECT_EQ(activity.loop_turn(12060 * kMs, 4000 * kMs), 3000 * kMs);
  EXPECT_EQ(activity.look(GroupActivity{true, 0, 0, true}, 12100 * kMs, 4000 * kMs).excused_nanos,
            40 * kMs);
}

// The processor time of the whole group is seen, a child's included while
// the leader waits, and so is a stop of the group.
TEST(GroupActivity, SeesTheGroupsWorkAndItsStop) {
  auto leader = spawn_detached("/bin/sh", {"-c", "(while :; do :; done) & exec sleep 120"});
  ASSERT_TRUE(leader.ok()) << leader.error();
  const pid_t group = *leader;
  GroupActivity seen;
  for (int i = 0; i < 600 && seen.cpu_nanos < 200 * kMs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = read_group_activity(::getpid(), group);
  }
  EXPECT_TRUE(seen.seen);
  EXPECT_GE(seen.cpu_nanos, 200 * kMs);
  EXPECT_FALSE(seen.stopped);
  ASSERT_EQ(::kill(-group, SIGSTOP), 0);
  for (int i = 0; i < 600 && !seen.stopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = read_group_activity(::getpid(), group);
  }
  EXPECT_TRUE(seen.stopped);
  // Another group beneath the same parent is not this one.
  EXPECT_FALSE(read_group_activity(::getpid(), group + 100000).seen);
  ::kill(-group, SIGKILL);
  int status = 0;
  ::waitpid(group, &status, 0);
}

}  // namespace
}  // namespace vlmr
