#include "foundation/tool_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"

namespace vlmr {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// A third of what the program may use, never more than two thirds of what
// is free, never less than the floor; a control group's limit and usage
// count as the machine's when they are tighter.
TEST(ToolMemory, TheBoundFollowsTheMachineAndItsGroup) {
  const struct {
    const char* name;
    MemoryFacts facts;
    std::uint64_t bound;
  } cases[] = {
      {"idle machine", {24 * GiB, 18 * GiB}, 8 * GiB},
      {"busy machine", {24 * GiB, 6 * GiB}, 4 * GiB},
      {"nearly full", {24 * GiB, GiB}, kToolMemoryFloor},
      {"group limit", {24 * GiB, 18 * GiB, 6 * GiB, 0}, 2 * GiB},
      {"group in use", {24 * GiB, 18 * GiB, 12 * GiB, 9 * GiB}, 2 * GiB},
      {"group over its limit", {24 * GiB, 18 * GiB, 12 * GiB, 13 * GiB}, kToolMemoryFloor},
      {"nothing readable", {}, kToolMemoryFloor},
  };
  for (const auto& c : cases) EXPECT_EQ(size_tool_memory_bound(c.facts), c.bound) << c.name;
  const MemoryFacts here = read_memory_facts();
  EXPECT_GT(here.total, 0u);
  EXPECT_LE(here.available, here.total);
  EXPECT_GE(tool_memory_bound(), kToolMemoryFloor);
}

// The tightest limit of the program's group and its parents counts, in
// either hierarchy, with the usage of the group that sets it; "max" and a
// v1 group's huge "no limit" count as none.
TEST(ToolMemory, GroupLimitsAreReadUpTheHierarchy) {
  testing::TempDir root;
  auto put = [&](const std::string& path, const std::string& text) {
    std::filesystem::create_directories((root / path).parent_path());
    testing::write_file(root / path, text);
  };
  put("proc/meminfo", "MemTotal:       24678060 kB\nMemFree: 1 kB\nMemAvailable:   18528736 kB\n");
  put("proc/self/cgroup", "0::/jobs/render\n");
  put("sys/fs/cgroup/memory.max", "max\n");
  put("sys/fs/cgroup/jobs/memory.max", "4294967296\n");
  put("sys/fs/cgroup/jobs/memory.current", "1073741824\n");
  put("sys/fs/cgroup/jobs/render/memory.max", "max\n");
  MemoryFacts v2 = read_memory_facts(root.path().native());
  EXPECT_EQ(v2.total, 24678060ull * 1024);
  EXPECT_EQ(v2.available, 18528736ull * 1024);
  EXPECT_EQ(v2.group_limit, std::optional<std::uint64_t>(4 * GiB));
  EXPECT_EQ(v2.group_usage, GiB);

  put("proc/self/cgroup", "5:cpu,memory:/svc\n4:pids:/svc\n");
  put("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  put("sys/fs/cgroup/memory/svc/memory.limit_in_bytes", "2147483648\n");
  put("sys/fs/cgroup/memory/svc/memory.usage_in_bytes", "536870912\n");
  MemoryFacts v1 = read_memory_facts(root.path().native());
  EXPECT_EQ(v1.group_limit, std::optional<std::uint64_t>(2 * GiB));
  EXPECT_EQ(v1.group_usage, GiB / 2);

  put("proc/self/cgroup", "4:pids:/svc\n0::/\n");
  EXPECT_EQ(read_memory_facts(root.path().native()).group_limit, std::nullopt);
}

// Seven eighths of the bound counts as reached; for a tool that failed,
// half of it.
TEST(ToolMemory, ABoundIsReachedNearItsSize) {
  const std::uint64_t bound = 8 * GiB;
  const struct {
    std::uint64_t peak;
    bool failed, reached;
  } cases[] = {
      {7 * GiB, false, true},     {7 * GiB - 1, false, false}, {4 * GiB, true, true},
      {4 * GiB - 1, true, false}, {8 * GiB, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(memory_bound_reached(c.peak, bound, c.failed), c.reached)
        << c.peak << (c.failed ? " failed" : "");
}

// A child's data size is read while it is the given parent's child only.
TEST(ToolMemory, DataSizeIsReadOnlyForTheParentsChild) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_GT(read_child_data_bytes(child, ::getpid()), 0u);
  EXPECT_EQ(read_child_data_bytes(child, ::getpid() + 1), 0u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(read_child_data_bytes(child, ::getpid()), 0u);
}

}  // namespace
}  // namespace vlmr
