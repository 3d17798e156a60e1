#include "toolrun/tool_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

const fs::path kFake = fs::path(VLMR_TEST_FAKES) / "misbehave";

// What can be given at all and now: the machine's, or the tightest group's
// when that is less; the least run ended and the reserve follow the first:
// a thirty-second of it while memory falls slowly, up to an eighth while it
// falls at 20 GiB a second.
TEST(ToolMemory, TheRoomIsTheMachineOrItsTightestGroup) {
  const struct {
    const char* name;
    MemoryFacts facts;
    std::uint64_t usable, free, reserve, reserve_falling, least;
  } cases[] = {
      {"idle machine", {24 * GiB, 18 * GiB}, 24 * GiB, 18 * GiB, 256 * MiB, GiB, 768 * MiB},
      {"small machine", {2 * GiB, GiB}, 2 * GiB, GiB, 64 * MiB, 256 * MiB, 64 * MiB},
      {"container",
       {24 * GiB, 18 * GiB, 3 * GiB, 2 * GiB},
       3 * GiB,
       2 * GiB,
       96 * MiB,
       384 * MiB,
       96 * MiB},
      {"small container",
       {24 * GiB, 18 * GiB, 640 * MiB, 300 * MiB},
       640 * MiB,
       300 * MiB,
       20 * MiB,
       80 * MiB,
       32 * MiB},
      {"group with room on a busy machine",
       {24 * GiB, GiB, 8 * GiB, 6 * GiB},
       8 * GiB,
       GiB,
       256 * MiB,
       GiB,
       256 * MiB},
      {"group only", {0, 0, 6 * GiB, GiB}, 6 * GiB, GiB, 192 * MiB, 768 * MiB, 192 * MiB},
      {"nothing readable", {}, 0, 0, 16 * MiB, 16 * MiB, 32 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_usable(c.facts), c.usable);
    EXPECT_EQ(memory_free(c.facts), c.free);
    EXPECT_EQ(memory_reserve(c.facts), c.reserve);
    EXPECT_EQ(memory_reserve(c.facts, 20 * GiB), c.reserve_falling);
    EXPECT_EQ(least_run_ended(c.facts), c.least);
  }
  // In between, what runs take in 100 ms at the rate memory falls.
  EXPECT_EQ(memory_reserve({24 * GiB, 18 * GiB}, 8 * GiB), 8 * GiB / 10);
  const MemoryFacts here = read_memory_facts();
  EXPECT_GT(here.total, 0u);
  EXPECT_LE(here.available, here.total);
  EXPECT_NE(here.room, 0u);
}

// The tightest limit of the program's group and its parents counts, in
// either hierarchy, and what a limited group can still give is its limit
// less its usage with every clean file page counted as free: active or
// inactive (a source read twice sits on the active list), never dirty nor
// under writeback. The group with the least to give names the room; the
// kernel's counts of running short are read beside. "max", a v1 group's
// huge "no limit" and a group whose files are gone count as no limit.
TEST(ToolMemory, GroupsAreReadUpTheHierarchyWithTheirCleanCacheAsFree) {
  TempDir root;
  auto put = [&](const std::string& path, const std::string& text) {
    fs::create_directories((root / path).parent_path());
    testing::write_file(root / path, text);
  };
  put("proc/meminfo",
      "MemTotal:       24678060 kB\nMemFree: 1024 kB\nMemAvailable:   18528736 kB\n");
  put("proc/pressure/memory",
      "some avg10=0.00 avg60=0.04 avg300=0.02 total=221766\n"
      "full avg10=0.00 avg60=0.00 avg300=0.00 total=63119\n");
  put("proc/self/cgroup", "0::/jobs/render\n");
  put("sys/fs/cgroup/memory.max", "max\n");
  put("sys/fs/cgroup/jobs/memory.max", "4294967296\n");
  put("sys/fs/cgroup/jobs/memory.current", "3221225472\n");
  put("sys/fs/cgroup/jobs/memory.stat",
      "anon 1073741824\nfile 2147483648\ninactive_file 1073741824\nactive_file 1073741824\n"
      "file_dirty 201326592\nfile_writeback 67108864\n");
  put("sys/fs/cgroup/jobs/memory.events", "low 0\nhigh 0\nmax 7\noom 1\noom_kill 0\n");
  put("sys/fs/cgroup/jobs/memory.pressure",
      "some avg10=0.00 avg60=0.00 avg300=0.00 total=500\nfull avg10=0.00 total=100\n");
  // Looser, but fuller: the least room counts, not the tightest limit's.
  put("sys/fs/cgroup/jobs/render/memory.max", "6442450944\n");
  put("sys/fs/cgroup/jobs/render/memory.current", "6000000000\n");
  put("sys/fs/cgroup/jobs/render/memory.stat", "inactive_file 0\n");
  put("sys/fs/cgroup/jobs/render/memory.events", "max 2\n");
  const MemoryFacts v2 = read_memory_facts(root.path().native());
  EXPECT_EQ(v2.total, 24678060ull * 1024);
  EXPECT_EQ(v2.available, 18528736ull * 1024);
  EXPECT_EQ(v2.machine_unused, 1024ull * 1024);
  EXPECT_EQ(v2.machine_strain, std::optional<std::uint64_t>(221766));
  EXPECT_EQ(v2.group_limit, std::optional<std::uint64_t>(4 * GiB));
  EXPECT_EQ(v2.group_free, 6442450944ull - 6000000000ull);
  EXPECT_EQ(v2.group_unused, 6442450944ull - 6000000000ull);
  EXPECT_EQ(memory_short_limit(v2), std::optional<std::uint64_t>(6442450944ull));
  EXPECT_EQ(v2.group_strain, std::optional<std::uint64_t>(500 + 7 + 1 + 2));
  // The inner group vanished: the outer one's room, its clean cache as free.
  fs::remove_all(root / "sys/fs/cgroup/jobs/render");
  const MemoryFacts outer = read_memory_facts(root.path().native());
  EXPECT_EQ(outer.group_free, GiB + 2 * GiB - 256 * MiB);
  EXPECT_EQ(outer.group_unused, GiB);
  EXPECT_EQ(memory_short_limit(outer), std::optional<std::uint64_t>(4 * GiB));
  EXPECT_NE(outer.room, v2.room);
  EXPECT_NE(outer.room, kMachineRoom);

  put("proc/self/cgroup", "5:cpu,memory:/svc\n4:pids:/svc\n");
  put("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  put("sys/fs/cgroup/memory/svc/memory.limit_in_bytes", "2147483648\n");
  put("sys/fs/cgroup/memory/svc/memory.usage_in_bytes", "1610612736\n");
  put("sys/fs/cgroup/memory/svc/memory.failcnt", "12\n");
  // v1: the hierarchical counts, not the group's own.
  put("sys/fs/cgroup/memory/svc/memory.stat",
      "inactive_file 0\nactive_file 0\ndirty 0\ntotal_inactive_file 536870912\n"
      "total_active_file 805306368\ntotal_dirty 268435456\ntotal_writeback 0\n");
  const MemoryFacts v1 = read_memory_facts(root.path().native());
  EXPECT_EQ(v1.group_limit, std::optional<std::uint64_t>(2 * GiB));
  EXPECT_EQ(v1.group_free, GiB + GiB / 2);
  EXPECT_EQ(v1.group_strain, std::optional<std::uint64_t>(12));

  // Without pressure figures, the machine's direct reclaims count.
  fs::remove(root / "proc/pressure/memory");
  put("proc/vmstat", "nr_free_pages 5\nallocstall_dma32 3\nallocstall_normal 4\npgscan 9\n");
  fs::remove_all(root / "sys/fs/cgroup/memory/svc");
  const MemoryFacts machine = read_memory_facts(root.path().native());
  EXPECT_EQ(machine.group_limit, std::nullopt);
  EXPECT_EQ(machine.room, kMachineRoom);
  EXPECT_EQ(memory_short_limit(machine), std::nullopt);
  EXPECT_EQ(machine.machine_strain, std::optional<std::uint64_t>(7));
  put("proc/self/cgroup", "4:pids:/svc\n0::/\n");
  EXPECT_EQ(read_memory_facts(root.path().native()).group_limit, std::nullopt);
}

// A shortage the free figure shows is acted on only once the kernel shows
// it too: its counts of running short grew since the last look, or what is
// free with nothing given back is under the reserve as well; where the
// kernel gives no counts, the figure alone decides.
TEST(ToolMemory, AShortageIsConfirmedByTheKernel) {
  MemoryFacts group{24 * GiB, 18 * GiB, 3 * GiB, 200 * MiB, 3 * GiB, 0, 150 * MiB};
  group.machine_strain = 1000;
  group.group_strain = 10;
  MemoryFacts grew = group;
  *grew.group_strain += 1;
  MemoryFacts machine_grew = group;
  *machine_grew.machine_strain += 1;
  MemoryFacts uncounted = group;
  uncounted.group_strain.reset();
  const struct {
    const char* name;
    MemoryFacts now;
    std::uint64_t falling;
    bool confirmed;
  } cases[] = {
      {"the kernel copes", group, 0, false},
      {"the group's counts grew", grew, 0, true},
      {"only the machine's grew", machine_grew, 0, false},
      {"what is unused is under the reserve", group, 4 * GiB, true},
      {"a fast fall alone", group, GiB, false},
      {"no counts to go by", uncounted, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shortage_confirmed(c.now, group, c.falling), c.confirmed) << c.name;
  MemoryFacts machine{24 * GiB, 300 * MiB};
  machine.machine_unused = 280 * MiB;
  machine.machine_strain = 5;
  MemoryFacts stalled = machine;
  stalled.machine_strain = 6;
  EXPECT_FALSE(shortage_confirmed(machine, machine, 0));
  EXPECT_TRUE(shortage_confirmed(stalled, machine, 0));
}

// Nothing is ended while what is free (with what runs being ended anywhere
// still hold) reaches the reserve, nor when nothing could be read; else the
// run that grows the fastest, a steady one only when none grows (the
// largest then), and never one too small to matter.
TEST(ToolMemory, TheRunThatGrowsIsEndedBeforeTheLargest) {
  const MemoryFacts plenty{8 * GiB, 4 * GiB}, short_now{8 * GiB, 100 * MiB},
      low{8 * GiB, 300 * MiB};
  const struct {
    const char* name;
    MemoryFacts facts;
    std::vector<RunHolding> runs;
    std::optional<std::size_t> ended;
    std::uint64_t falling = 0;
  } cases[] = {
      {"low but still", low, {{GiB}, {3 * GiB}}, std::nullopt},
      {"low and falling fast", low, {{GiB}, {3 * GiB}}, 1, 16 * GiB},
      {"plenty", plenty, {{6 * GiB}, {GiB}}, std::nullopt},
      {"steady runs: the largest", short_now, {{GiB}, {3 * GiB}, {2 * GiB}}, 1},
      {"steady large and growing small", short_now, {{3 * GiB}, {400 * MiB, GiB}}, 1},
      {"the faster of two growing", short_now, {{GiB, 300 * MiB}, {GiB, GiB}, {3 * GiB}}, 1},
      {"still small but growing fast", short_now, {{3 * GiB}, {40 * MiB, 2 * GiB}}, 1},
      {"growth within a run's noise", short_now, {{3 * GiB}, {GiB, 100 * MiB}}, 0},
      {"one being ended will give enough back",
       short_now,
       {{GiB, 0, true}, {2 * GiB}},
       std::nullopt},
      {"one being ended gives too little back", short_now, {{100 * MiB, 0, true}, {2 * GiB}}, 1},
      {"too small to matter", short_now, {{200 * MiB}, {100 * MiB}}, std::nullopt},
      {"all ended already", short_now, {{MiB, 0, true}}, std::nullopt},
      {"no runs", short_now, {}, std::nullopt},
      {"nothing readable", {}, {{2 * GiB}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_to_end(c.facts, c.runs, c.falling), c.ended) << c.name;
}

// A run is judged by what it holds past what its work explains: the run
// furthest past its bound goes first, whatever it holds or how fast it
// grows beside a run within its bound (an honest encode filling its
// look-ahead); runs without a bound keep the rule of growth and go before
// runs within theirs; and a decision covers what the runs take before an
// ending gives memory back.
TEST(ToolMemory, TheRunPastItsBoundIsEndedFirst) {
  const MemoryFacts short_now{8 * GiB, 100 * MiB};
  const struct {
    const char* name;
    std::vector<RunHolding> runs;
    std::optional<std::size_t> ended;
  } cases[] = {
      {"large within, small past",
       {{GiB, 0, false, 3 * GiB / 2}, {700 * MiB, 300 * MiB, false, 260 * MiB}},
       1},
      {"within grows faster than the one past",
       {{GiB, 2 * GiB, false, 1600 * MiB}, {600 * MiB, 400 * MiB, false, 200 * MiB}},
       1},
      {"the furthest past of two",
       {{2 * GiB, 0, false, GiB}, {3 * GiB / 2, GiB, false, 200 * MiB}},
       1},
      {"past by less than a run that matters, beside one unbounded",
       {{1200 * MiB, 0, false, GiB}, {300 * MiB}},
       1},
      {"unbounded growing before within", {{2 * GiB, 0, false, 3 * GiB}, {40 * MiB, GiB}}, 1},
      {"all within: the largest", {{GiB, 0, false, 2 * GiB}, {2 * GiB, 0, false, 3 * GiB}}, 1},
      {"what the one past takes meanwhile",
       {{400 * MiB, 0, true}, {300 * MiB, 4 * GiB, false, 40 * MiB}},
       1},
      {"one within takes no more than its bound",
       {{400 * MiB, 0, true}, {GiB, 4 * GiB, false, GiB + 50 * MiB}},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_to_end(short_now, c.runs), c.ended) << c.name;
}

// The watch looks seldom while the free memory above the reserve would
// last long, often near it, and sooner while it falls fast.
TEST(ToolMemory, TheWatchLooksMoreOftenAsMemoryRunsShort) {
  const struct {
    MemoryFacts facts;
    std::uint64_t falling;
    std::chrono::milliseconds wait;
  } cases[] = {
      {{24 * GiB, 18 * GiB}, 0, 250ms},
      {{24 * GiB, GiB + 400 * MiB}, 0, 73ms},
      {{24 * GiB, GiB + 400 * MiB}, 2 * GiB, 73ms},
      // The reserve grows to 1 GiB as well.
      {{24 * GiB, GiB + 400 * MiB}, 32 * GiB, 6ms},
      {{24 * GiB, 18 * GiB}, 512 * GiB, 16ms},
      {{24 * GiB, 260 * MiB}, 0, 5ms},
      {{24 * GiB, 100 * MiB}, 0, 5ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_memory_look(c.facts, c.falling), c.wait)
        << memory_free(c.facts) << " falling " << c.falling;
}

// Stand-in tools whose children hold memory, side by side, and a child
// without a supervisor that holds its own: while memory is plentiful none is
// ended, and a tool that fails keeps its own text; once memory is short the
// run holding the most is ended, stopped as it is, with the memory text
// naming it, then the next largest, while runs too small to matter finish.
TEST(ToolMemory, RunsAreEndedByWhatTheyHoldAndOnlyWhenMemoryIsShort) {
  TempDir dir;
  std::atomic<bool> memory_short{false};
  tool_memory_seams::set_memory_facts([&] {
    return memory_short ? MemoryFacts{8 * GiB, 64 * MiB} : MemoryFacts{8 * GiB, 7 * GiB};
  });
  struct Run {
    std::string name;
    int mib, seconds, status;
    bool bounded;  // through the bounded runner, else the streaming one
    std::optional<Result<std::string>> result;
  };
  Run runs[] = {
      {"big", 400, 60, 0, false},
      {"small", 48, 5, 0, false},
      {"probe", 48, 5, 0, true},
      {"failing", 300, 1, 4, false},
  };
  std::vector<std::thread> threads;
  for (Run& run : runs) {
    threads.emplace_back([&dir, &run] {
      const EnvPairs env{{"VLMR_FAKE_MODE", "holdmem"},
                         {"VLMR_FAKE_MIB", std::to_string(run.mib)},
                         {"VLMR_FAKE_SECONDS", std::to_string(run.seconds)},
                         {"VLMR_FAKE_STATUS", std::to_string(run.status)},
                         {"VLMR_FAKE_PID_FILE", (dir / run.name).native()}};
      const ToolTask task{"인코딩", "/media/" + run.name + ".mov"};
      if (run.bounded) {
        std::vector<std::string> args;
        for (const auto& [name, value] : env) args.push_back(name + "=" + value);
        args.insert(args.end(), {kFake.native(), "run"});
        auto out = run_tool_with_limits("/usr/bin/env", args, CancelFlag{}, 120s, 1024, task);
        run.result.emplace(out.ok() ? Result<std::string>("ok")
                                    : Result<std::string>(fail(out.error())));
      } else {
        auto out = run_tool_streaming(kFake, {"run"}, env, std::nullopt, CancelFlag{}, {}, task);
        run.result.emplace(out.ok() ? Result<std::string>("ok")
                                    : Result<std::string>(fail(out.error())));
      }
    });
  }
  auto child = StreamingChild::start(
      "python3",
      {"-c",
       "import sys, time\nheld = b'x' * (300 << 20)\nopen(sys.argv[1], 'w').write('1\\n')"
       "\ntime.sleep(120)",
       (dir / "child").native()});
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_GT(testing::wait_for_pid_file(dir / "child"), 0);
  const pid_t big = testing::wait_for_pid_file(dir / "big");
  ASSERT_GT(big, 0);
  ASSERT_GT(testing::wait_for_pid_file(dir / "small"), 0);
  threads[3].join();
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(runs[3].result && !runs[3].result->ok());
  EXPECT_EQ(runs[3].result->error(),
            kFake.native() + " 실패 (exit status: 4) · 인코딩 · /media/failing.mov: held");
  // Stopped, as a job the user suspended, and still holding its memory.
  ASSERT_EQ(::kill(-big, SIGSTOP), 0);
  memory_short = true;
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
  std::optional<int> child_status;
  for (int i = 0; i < 6000 && !child_status; ++i) {
    child_status = child->try_wait().value();
    std::this_thread::sleep_for(10ms);
  }
  tool_memory_seams::set_memory_facts({});
  for (const Run& run : runs) ASSERT_TRUE(run.result) << run.name;
  EXPECT_EQ(runs[2].result->value(), "ok");
  EXPECT_TRUE(runs[1].result->ok()) << runs[1].result->error();
  ASSERT_FALSE(runs[0].result->ok());
  std::smatch held;
  const std::string& text = runs[0].result->error();
  ASSERT_TRUE(std::regex_match(
      text, held,
      std::regex(
          "도구 메모리 제한 초과 \\(([0-9]+) MiB, 시스템 메모리 부족\\): misbehave · 인코딩 · "
          "/media/big.mov")))
      << text;
  EXPECT_GE(std::stoi(held[1]), 256);
  EXPECT_LE(std::stoi(held[1]), 600);
  ASSERT_TRUE(child_status);
  EXPECT_TRUE(WIFSIGNALED(*child_status) && WTERMSIG(*child_status) == SIGKILL);
  ASSERT_TRUE(child->memory_ended());
  EXPECT_GE(child->memory_ended()->held, 256 * MiB);
}

// Runs the stand-in in `mode` through the streaming runner, holding or
// growing to `mib`, its pid in `pid_file`; the result is "ok" or the error.
Result<std::string> run_stand_in(const char* mode, int mib, int seconds, const fs::path& pid_file,
                                 const std::string& name, std::uint64_t bound = 0,
                                 const EnvPairs& extra = {}) {
  EnvPairs env{{"VLMR_FAKE_MODE", mode},
               {"VLMR_FAKE_MIB", std::to_string(mib)},
               {"VLMR_FAKE_MIB_PER_S", "400"},
               {"VLMR_FAKE_SECONDS", std::to_string(seconds)},
               {"VLMR_FAKE_PID_FILE", pid_file.native()}};
  env.insert(env.end(), extra.begin(), extra.end());
  auto out = run_tool_streaming(
      kFake, {"run"}, env, std::nullopt, CancelFlag{}, {},
      ToolTask{.action = "인코딩", .file = "/media/" + name + ".mov", .memory_bound = bound});
  if (!out) return fail(out.error());
  return std::string("ok");
}

bool process_runs(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A 4 GiB machine whose free memory falls from 512 MiB at 400 MiB a second
// from `since` on (as a run growing at that pace takes it) down to 64 MiB;
// 512 MiB before.
MemoryFacts falling_machine(std::optional<fs::file_time_type> since) {
  const double seconds =
      since ? std::chrono::duration<double>(fs::file_time_type::clock::now() - *since).count() : 0;
  const auto taken = static_cast<std::uint64_t>(std::max(0.0, seconds) * 400 * MiB);
  return MemoryFacts{4 * GiB,
                     std::max<std::uint64_t>(64 * MiB, 512 * MiB - std::min(taken, 512 * MiB))};
}

// A steady run larger than a growing one beside it: once memory runs short
// (it falls for as long as the growing run lives), the growing one is
// ended with the memory text naming it, and the steady one finishes.
TEST(ToolMemory, ASteadyRunOutlastsTheGrowingOneBesideIt) {
  TempDir dir;
  const fs::path steady_pid = dir / "steady", growing_pid = dir / "growing";
  std::atomic<pid_t> growing{-1};
  std::atomic<bool> memory_falls{false};
  std::optional<fs::file_time_type> since;
  std::mutex since_mutex;
  tool_memory_seams::set_memory_facts([&] {
    const std::lock_guard lock(since_mutex);
    return falling_machine(memory_falls && process_runs(growing) ? since : std::nullopt);
  });
  std::optional<Result<std::string>> steady_result, growing_result;
  std::thread steady(
      [&] { steady_result.emplace(run_stand_in("holdmem", 500, 8, steady_pid, "steady")); });
  ASSERT_GT(testing::wait_for_pid_file(steady_pid), 0);
  // The steady run's last second shows no growth.
  std::this_thread::sleep_for(1200ms);
  std::thread grower(
      [&] { growing_result.emplace(run_stand_in("growmem", 1024, 60, growing_pid, "growing")); });
  growing = testing::wait_for_pid_file(growing_pid);
  ASSERT_GT(growing.load(), 0);
  {
    const std::lock_guard lock(since_mutex);
    since = fs::file_time_type::clock::now();
  }
  memory_falls = true;
  grower.join();
  steady.join();
  tool_memory_seams::set_memory_facts({});
  ASSERT_TRUE(growing_result && steady_result);
  EXPECT_TRUE(steady_result->ok()) << steady_result->error();
  ASSERT_FALSE(growing_result->ok());
  EXPECT_THAT(growing_result->error(),
              ::testing::MatchesRegex("도구 메모리 제한 초과 \\([0-9]+ MiB, 시스템 메모리 부족\\): "
                                      "misbehave · 인코딩 · /media/growing.mov"));
}

// A run that grows within the bound its runner gave (an encode filling its
// look-ahead) beside a steady one past its own: while the steady one lives
// memory falls, and it is the one ended, though the other grows.
TEST(ToolMemory, ARunWithinItsBoundOutlastsOnePastIts) {
  TempDir dir;
  const fs::path past_pid = dir / "past", within_pid = dir / "within";
  std::atomic<pid_t> past{-1};
  std::optional<fs::file_time_type> since;
  std::mutex since_mutex;
  tool_memory_seams::set_memory_facts([&] {
    const std::lock_guard lock(since_mutex);
    return falling_machine(process_runs(past) ? since : std::nullopt);
  });
  std::optional<Result<std::string>> past_result, within_result;
  std::thread within([&] {
    within_result.emplace(run_stand_in("growmem", 1024, 4, within_pid, "within", 2 * GiB));
  });
  std::thread steady(
      [&] { past_result.emplace(run_stand_in("holdmem", 400, 60, past_pid, "past", 64 * MiB)); });
  past = testing::wait_for_pid_file(past_pid);
  ASSERT_GT(past.load(), 0);
  {
    const std::lock_guard lock(since_mutex);
    since = fs::file_time_type::clock::now();
  }
  steady.join();
  within.join();
  tool_memory_seams::set_memory_facts({});
  ASSERT_TRUE(past_result && within_result);
  EXPECT_TRUE(within_result->ok()) << within_result->error();
  ASSERT_FALSE(past_result->ok());
  EXPECT_THAT(past_result->error(),
              ::testing::MatchesRegex("도구 메모리 제한 초과 \\([0-9]+ MiB, 시스템 메모리 부족\\): "
                                      "misbehave · 인코딩 · /media/past.mov"));
}

// A v1 freezer group of its own, made where the system allows it (as root,
// with the v1 freezer): a thread in it runs no more, a SIGKILL included,
// until it is thawed; thawed and removed at scope end.
class FrozenThreads {
 public:
  static std::optional<FrozenThreads> make(std::string& why_not) {
    const fs::path dir =
        fs::path("/sys/fs/cgroup/freezer") / ("vlmr-freeze-test-" + std::to_string(::getpid()));
    std::error_code error;
    if (!fs::create_directory(dir, error)) {
      why_not = "cannot make a freezer group: " + dir.native() + ": " + error.message();
      return std::nullopt;
    }
    FrozenThreads made;
    made.dir_ = dir;
    return made;
  }
  FrozenThreads(FrozenThreads&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ~FrozenThreads() {
    if (dir_.empty()) return;
    thaw();
    for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i) ::usleep(50000);
  }
  // Every thread of `pid` but its first.
  void freeze_all_but_first(pid_t pid) {
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task"))
      if (task.path().filename() != std::to_string(pid))
        testing::write_file(dir_ / "tasks", task.path().filename().native());
    testing::write_file(dir_ / "freezer.state", "FROZEN");
  }
  void thaw() { testing::write_file(dir_ / "freezer.state", "THAWED"); }

 private:
  FrozenThreads() = default;
  fs::path dir_;
};

// The state letter of process `pid` (its first thread), '?' once it is gone.
char process_state(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// A multi-threaded tool whose first thread has ended holds its memory until
// its last thread has gone, beside an honest run within its bound, while
// memory falls for as long as the tool lives: the tool's first thread ends
// on its own and another gives the memory back slowly, or the watch kills
// it and another thread, frozen, keeps the memory a while (as a killed
// ffmpeg's last thread unmaps it on a busy machine). Either way the watch
// counts the tool as holding what it held (seeing it, then waiting for its
// last thread), ends it alone, and the honest run finishes.
TEST(ToolMemory, AToolHoldsItsMemoryUntilItsLastThreadHasGone) {
  for (const bool killed_frozen : {false, true}) {
    SCOPED_TRACE(killed_frozen ? "killed while a thread is frozen" : "first thread ended first");
    std::string why_not;
    std::optional<FrozenThreads> frozen =
        killed_frozen ? FrozenThreads::make(why_not) : std::nullopt;
    if (killed_frozen) {
      if (!frozen) {
        std::cerr << "skipped: " << why_not << "\n";
        continue;
      }
    }
    TempDir dir;
    const fs::path threaded_pid = dir / "threaded", honest_pid = dir / "honest";
    std::atomic<pid_t> threaded{-1};
    std::optional<fs::file_time_type> since;
    std::mutex since_mutex;
    tool_memory_seams::set_memory_facts([&] {
      const std::lock_guard lock(since_mutex);
      return falling_machine(process_runs(threaded) ? since : std::nullopt);
    });
    std::optional<Result<std::string>> honest_result, threaded_result;
    std::thread honest(
        [&] { honest_result.emplace(run_stand_in("holdmem", 200, 8, honest_pid, "honest", GiB)); });
    ASSERT_GT(testing::wait_for_pid_file(honest_pid), 0);
    std::thread tool([&] {
      threaded_result.emplace(
          run_stand_in("threadmem", 400, 60, threaded_pid, "threaded", 64 * MiB,
                       {{"VLMR_FAKE_LEADER_EXITS", killed_frozen ? "0" : "1"}}));
    });
    threaded = testing::wait_for_pid_file(threaded_pid);
    ASSERT_GT(threaded.load(), 0);
    if (frozen) frozen->freeze_all_but_first(threaded);
    {
      const std::lock_guard lock(since_mutex);
      since = fs::file_time_type::clock::now();
    }
    if (frozen) {
      // Killed: its first thread a zombie, the frozen one holding on. Half a
      // second of looks with memory short and nothing back, then it goes.
      for (int i = 0; i < 12000 && process_state(threaded) != 'Z'; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(process_state(threaded), 'Z');
      std::this_thread::sleep_for(500ms);
      frozen->thaw();
    }
    tool.join();
    honest.join();
    tool_memory_seams::set_memory_facts({});
    ASSERT_TRUE(threaded_result && honest_result);
    EXPECT_TRUE(honest_result->ok()) << honest_result->error();
    ASSERT_FALSE(threaded_result->ok());
    EXPECT_THAT(
        threaded_result->error(),
        ::testing::MatchesRegex("도구 메모리 제한 초과 \\([0-9]+ MiB, 시스템 메모리 부족\\): "
                                "misbehave · 인코딩 · /media/threaded.mov"));
  }
}

// A table the copy cannot use (its folder open to others) leaves the watch
// deciding over the copy's runs alone, which the log of the first run given
// one says, once, naming the folder.
TEST(ToolMemory, ATableRefusedIsSaidOnceInTheLog) {
  TempDir dir;
  const fs::path open_folder = dir / "open";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms::others_exec, fs::perm_options::add);
  tool_memory_seams::set_shared_table((open_folder / "memory-runs").native());
  auto [sender, receiver] = progress_channel();
  for (int i = 0; i < 2; ++i) {
    auto run = run_tool_streaming("/bin/true", {}, {}, std::nullopt, CancelFlag{}, sender, {});
    EXPECT_TRUE(run.ok()) << run.error();
  }
  sender = ProgressSender();
  std::vector<std::string> said;
  while (auto event = receiver.recv())
    if (const auto* log = std::get_if<event::Log>(&*event))
      if (log->line.starts_with("메모리 감시:")) said.push_back(log->line);
  tool_memory_seams::set_shared_table(std::nullopt);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], ::testing::HasSubstr(open_folder.native()));
}

// One copy of the program (run by the test below, skipped when run alone):
// its one stand-in run steady or growing as VLMR_TEST_COPY says, memory
// falling in a room it shares with the other copy, through a table of their
// own, for as long as the growing run lives.
TEST(ToolMemoryCopies, OneCopy) {
  const char* role = std::getenv("VLMR_TEST_COPY");
  if (role == nullptr) GTEST_SKIP() << "run by ToolMemoryCopies.OneDecisionForEveryCopy";
  const fs::path dir = std::getenv("VLMR_TEST_COPY_DIR");
  tool_memory_seams::set_shared_table((dir / "runtime" / "memory-runs").native());
  const fs::path steady_pid = dir / "steady", growing_pid = dir / "growing";
  tool_memory_seams::set_memory_facts([&] {
    // Falling from the growing run's start, while it lives.
    const pid_t growing = static_cast<pid_t>(std::atol(testing::read_file(growing_pid).c_str()));
    std::error_code error;
    const auto since = fs::last_write_time(growing_pid, error);
    MemoryFacts facts = falling_machine(
        !error && process_runs(growing) ? std::optional<fs::file_time_type>(since) : std::nullopt);
    facts.room = 0x5eed;
    return facts;
  });
  const bool steady = std::string_view(role) == "steady";
  if (!steady) {
    ASSERT_GT(testing::wait_for_pid_file(steady_pid), 0);
    // The steady run's last second shows no growth.
    std::this_thread::sleep_for(1200ms);
  }
  auto result = steady ? run_stand_in("holdmem", 500, 10, steady_pid, "steady")
                       : run_stand_in("growmem", 1024, 60, growing_pid, "growing");
  tool_memory_seams::set_memory_facts({});
  if (steady) {
    EXPECT_TRUE(result.ok()) << result.error();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), ::testing::HasSubstr("도구 메모리 제한 초과"));
  }
}

// Two copies of the program, one with a steady run, the other with a
// growing one, short of memory in the same room: alone, the first would
// end its steady run, the only one it has; sharing one decision, only the
// growing run is ended.
TEST(ToolMemoryCopies, OneDecisionForEveryCopy) {
  TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").native();
  std::optional<Result<ToolOutput>> copies[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      copies[i].emplace(run_tool_with_limits(
          "/bin/sh",
          {"-c", "exec env \"$0\" \"$1\" \"$2\" --gtest_filter=ToolMemoryCopies.OneCopy 1>&2",
           std::string("VLMR_TEST_COPY=") + (i == 0 ? "steady" : "growing"),
           "VLMR_TEST_COPY_DIR=" + dir.path().native(), self},
          CancelFlag{}, 300s, 1 << 20));
    });
  for (auto& thread : threads) thread.join();
  for (auto& copy : copies) {
    EXPECT_TRUE(copy->ok()) << copy->error();
    if (!copy->ok()) continue;
    EXPECT_THAT((*copy)->std_err, ::testing::HasSubstr("[  PASSED  ] 1 test."));
  }
}

// The tools are the kernel's first choice should it have to end a process
// for memory, by either spawn; the engine keeps its own score.
TEST(ToolMemory, ToolsAreTheKernelsFirstChoice) {
  const std::string before = testing::read_file("/proc/self/oom_score_adj");
  const std::string wait_marked =
      "while [ \"$(cat /proc/self/oom_score_adj)\" != 1000 ]; do sleep 0.05; done; echo marked";
  auto run = run_tool_with_limits("/bin/sh", {"-c", wait_marked}, CancelFlag{}, 60s, 1024);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->std_out, "marked\n");
  auto child = StreamingChild::start("/bin/sh", {"-c", wait_marked});
  ASSERT_TRUE(child.ok()) << child.error();
  std::optional<int> status;
  for (int i = 0; i < 6000 && !status; ++i) {
    status = child->try_wait().value();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(testing::read_file("/proc/self/oom_score_adj"), before);
}

// A child forked while another thread holds the watch's lock, after the
// watch's thread started, has a watch of its own: its runs start, and one
// holding memory while memory is short is ended by its watch.
TEST(ToolMemory, AForkedChildStartsWithAWatchOfItsOwn) {
  TempDir dir;
  auto first = run_tool_with_limits("/bin/true", {}, CancelFlag{}, 60s, 1024);
  ASSERT_TRUE(first.ok()) << first.error();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) tool_memory_seams::set_memory_facts({});
  });
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(120);
    tool_memory_seams::set_memory_facts([] { return MemoryFacts{4 * GiB, 64 * MiB}; });
    auto held = run_stand_in("holdmem", 300, 100, dir / "held", "held");
    ::_exit(!held.ok() && held.error().find("도구 메모리 제한 초과") == 0 ? 0 : 1);
  }
  stop = true;
  busy.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The tools start with the engine's own data limit: no bound of the
// program's reaches them.
TEST(ToolMemory, ToolsKeepTheEnginesDataLimit) {
  TempDir dir;
  ScopedEnv mode("VLMR_FAKE_MODE", "datalimit");
  ScopedEnv out("VLMR_FAKE_OUT", (dir / "limit").string());
  auto run = run_tool_with_limits(kFake, {"run"}, CancelFlag{}, 60s, 1024);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(testing::read_file(dir / "limit"), "unlimited unlimited\n");
}

// A memory control group of its own below this process's, with a limit,
// made where the system allows it (as root, with the memory controller);
// removed at scope end once its processes have gone.
class MemoryGroup {
 public:
  static std::optional<MemoryGroup> make(std::uint64_t limit, std::string& why_not) {
    const std::string groups = testing::read_file("/proc/self/cgroup");
    std::optional<MemoryGroup> made;
    std::size_t at = 0;
    while (at < groups.size() && !made) {
      const std::string line = groups.substr(at, groups.find('\n', at) - at);
      at += line.size() + 1;
      const std::size_t first = line.find(':'), second = line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      MemoryGroup group;
      if (controllers.find("memory") != std::string::npos) {
        group.v1_ = true;
        group.dir_ = "/sys/fs/cgroup/memory" + path;
      } else if (controllers.empty()) {
        group.dir_ = "/sys/fs/cgroup" + path;
      } else {
        continue;
      }
      group.dir_ /= "vlmr-memory-test-" + std::to_string(::getpid());
      std::error_code error;
      if (!fs::create_directory(group.dir_, error)) {
        why_not = "cannot make a control group: " + group.dir_.native() + ": " + error.message();
        return std::nullopt;
      }
      const std::string limit_file = group.v1_ ? "memory.limit_in_bytes" : "memory.max";
      testing::write_file(group.dir_ / limit_file, std::to_string(limit));
      if (testing::read_file(group.dir_ / limit_file) != std::to_string(limit) + "\n") {
        why_not = "no memory limit can be set in " + group.dir_.native();
        ::rmdir(group.dir_.c_str());
        return std::nullopt;
      }
      made.emplace(std::move(group));
    }
    if (!made && why_not.empty()) why_not = "no memory control group here";
    return made;
  }
  MemoryGroup(MemoryGroup&& other) noexcept : dir_(std::exchange(other.dir_, {})), v1_(other.v1_) {}
  ~MemoryGroup() {
    if (dir_.empty()) return;
    for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i) ::usleep(50000);
  }
  const fs::path& dir() const { return dir_; }
  // The kernel's out-of-memory kills in the group.
  std::uint64_t oom_kills() const {
    const std::string text =
        testing::read_file(dir_ / (v1_ ? "memory.oom_control" : "memory.events"));
    const std::size_t at = text.find("oom_kill ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 9));
  }

 private:
  MemoryGroup() = default;
  fs::path dir_;
  bool v1_ = false;
};

// Runs inside a memory group of 1 GiB, made by the test below (skipped when
// run alone): the page cache of a source read twice in the group does not
// count against an honest decode, and four decodes of a crafted stream side by
// side (each drives ffmpeg to about 900 MiB) are ended by the watch with the
// memory text naming each one's file, or finish, before the kernel has to
// choose.
TEST(ToolMemoryGroup, InsideTheGroup) {
  const char* procs = std::getenv("VLMR_TEST_MEMORY_GROUP_PROCS");
  if (procs == nullptr) GTEST_SKIP() << "run by ToolMemoryGroup.RunawayDecodesAreEndedByTheWatch";
  testing::write_file(procs, std::to_string(::getpid()));
  TempDir dir;
  const fs::path pictures = dir / "pictures.h264";
  ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=320x240:rate=25 -t 2 "
                         "-c:v libx264 -threads 1 -f h264 '" +
                         pictures.string() + "'")
                            .c_str()),
            0);
  std::string stream = testing::read_file(pictures);
  // Start code, then an SEI unit holding nothing but its stop bit.
  constexpr std::string_view kTinySei("\x00\x00\x01\x06\x80", 5);
  for (std::size_t at = 0; at < 1024 * 1024; at += kTinySei.size()) stream += kTinySei;
  auto decode = [&](const fs::path& input) {
    return run_tool_streaming(
        "ffmpeg",
        {"-nostdin", "-v", "error", "-threads", "1", "-i", input.string(), "-f", "null", "-"}, {},
        std::nullopt, CancelFlag{}, {}, ToolTask{"인코딩", input});
  };

  // 850 MiB of a source's cache, written out so the kernel may drop it,
  // then read twice, so the kernel puts it on its active list.
  const std::string source = "'" + (dir / "source").native() + "'";
  ASSERT_EQ(std::system(("dd if=/dev/zero of=" + source +
                         " bs=1M count=850 conv=fsync status=none && cat " + source + " " + source +
                         " >/dev/null")
                            .c_str()),
            0);
  auto honest = decode(pictures);
  EXPECT_TRUE(honest.ok()) << honest.error();
  fs::remove(dir / "source");

  std::vector<fs::path> crafted;
  for (int i = 0; i < 4; ++i) {
    crafted.push_back(dir / ("crafted-" + std::to_string(i) + ".h264"));
    testing::write_file(crafted.back(), stream);
  }
  std::vector<std::optional<Result<StreamOutput>>> results(crafted.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < crafted.size(); ++i)
    threads.emplace_back([&, i] { results[i].emplace(decode(crafted[i])); });
  for (auto& thread : threads) thread.join();
  int ended = 0;
  for (std::size_t i = 0; i < crafted.size(); ++i) {
    if (results[i]->ok()) continue;
    ++ended;
    std::cerr << results[i]->error() << "\n";
    EXPECT_THAT(
        results[i]->error(),
        ::testing::MatchesRegex("도구 메모리 제한 초과 \\([0-9]+ MiB, 컨테이너 메모리 한도 1024 "
                                "MiB 부족\\): ffmpeg · 인코딩 · " +
                                crafted[i].native()));
  }
  EXPECT_GE(ended, 1);
}

TEST(ToolMemoryGroup, RunawayDecodesAreEndedByTheWatch) {
  std::string why_not;
  auto group = MemoryGroup::make(GiB, why_not);
  if (!group) GTEST_SKIP() << why_not;
  // A process of its own, placed in the group before it starts anything.
  ScopedEnv procs("VLMR_TEST_MEMORY_GROUP_PROCS", (group->dir() / "cgroup.procs").native());
  auto inner =
      run_tool_with_limits("/bin/sh",
                           {"-c", "exec \"$0\" --gtest_filter=ToolMemoryGroup.InsideTheGroup 1>&2",
                            fs::read_symlink("/proc/self/exe").native()},
                           CancelFlag{}, 600s, 1 << 20);
  ASSERT_TRUE(inner.ok()) << inner.error();
  EXPECT_THAT(inner->std_err, ::testing::HasSubstr("[  PASSED  ] 1 test."));
  EXPECT_EQ(group->oom_kills(), 0u);
}

}  // namespace
}  // namespace vlmr
