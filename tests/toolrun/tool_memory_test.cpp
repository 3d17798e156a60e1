#include "toolrun/tool_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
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
// when that is less; the least run ended and the most the reserve can be
// follow the first (`reserve` is the reserve while memory falls at 20 GiB
// a second; still, it is 256 MiB).
TEST(ToolMemory, TheRoomIsTheMachineOrItsTightestGroup) {
  const struct {
    const char* name;
    MemoryFacts facts;
    std::uint64_t usable, free, reserve, least;
  } cases[] = {
      {"idle machine", {24 * GiB, 18 * GiB}, 24 * GiB, 18 * GiB, GiB, 768 * MiB},
      {"small machine", {2 * GiB, GiB}, 2 * GiB, GiB, 256 * MiB, 64 * MiB},
      {"container", {24 * GiB, 18 * GiB, 3 * GiB, 2 * GiB}, 3 * GiB, 2 * GiB, 384 * MiB, 96 * MiB},
      {"group with room on a busy machine",
       {24 * GiB, GiB, 8 * GiB, 6 * GiB},
       8 * GiB,
       GiB,
       GiB,
       256 * MiB},
      {"group only", {0, 0, 6 * GiB, GiB}, 6 * GiB, GiB, 768 * MiB, 192 * MiB},
      {"nothing readable", {}, 0, 0, 256 * MiB, 32 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_usable(c.facts), c.usable);
    EXPECT_EQ(memory_free(c.facts), c.free);
    EXPECT_EQ(memory_reserve(c.facts, 20 * GiB), c.reserve);
    EXPECT_EQ(memory_reserve(c.facts), 256 * MiB);
    EXPECT_EQ(least_run_ended(c.facts), c.least);
  }
  // In between, what runs take in 50 ms at the rate memory falls.
  EXPECT_EQ(memory_reserve({24 * GiB, 18 * GiB}, 8 * GiB), 8 * GiB / 20);
  const MemoryFacts here = read_memory_facts();
  EXPECT_GT(here.total, 0u);
  EXPECT_LE(here.available, here.total);
}

// The tightest limit of the program's group and its parents counts, in
// either hierarchy, and what a limited group can still give is its limit
// less its working set: inactive file pages (the page cache of sources it
// read) count as free. "max", a v1 group's huge "no limit" and a group whose
// files are gone count as no limit.
TEST(ToolMemory, GroupsAreReadUpTheHierarchyWithTheirCacheAsFree) {
  TempDir root;
  auto put = [&](const std::string& path, const std::string& text) {
    fs::create_directories((root / path).parent_path());
    testing::write_file(root / path, text);
  };
  put("proc/meminfo", "MemTotal:       24678060 kB\nMemFree: 1 kB\nMemAvailable:   18528736 kB\n");
  put("proc/self/cgroup", "0::/jobs/render\n");
  put("sys/fs/cgroup/memory.max", "max\n");
  put("sys/fs/cgroup/jobs/memory.max", "4294967296\n");
  put("sys/fs/cgroup/jobs/memory.current", "3221225472\n");
  put("sys/fs/cgroup/jobs/memory.stat",
      "anon 1073741824\nfile 2147483648\ninactive_file "
      "2147483648\nactive_file 0\n");
  // Looser, but fuller: the least room counts, not the tightest limit's.
  put("sys/fs/cgroup/jobs/render/memory.max", "6442450944\n");
  put("sys/fs/cgroup/jobs/render/memory.current", "6000000000\n");
  put("sys/fs/cgroup/jobs/render/memory.stat", "inactive_file 0\n");
  MemoryFacts v2 = read_memory_facts(root.path().native());
  EXPECT_EQ(v2.total, 24678060ull * 1024);
  EXPECT_EQ(v2.available, 18528736ull * 1024);
  EXPECT_EQ(v2.group_limit, std::optional<std::uint64_t>(4 * GiB));
  EXPECT_EQ(v2.group_free, 6442450944ull - 6000000000ull);
  // The inner group vanished: the outer one's room, cache counted as free.
  fs::remove_all(root / "sys/fs/cgroup/jobs/render");
  EXPECT_EQ(read_memory_facts(root.path().native()).group_free, 3 * GiB);

  put("proc/self/cgroup", "5:cpu,memory:/svc\n4:pids:/svc\n");
  put("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  put("sys/fs/cgroup/memory/svc/memory.limit_in_bytes", "2147483648\n");
  put("sys/fs/cgroup/memory/svc/memory.usage_in_bytes", "1610612736\n");
  // v1: the hierarchical count, not the group's own.
  put("sys/fs/cgroup/memory/svc/memory.stat", "inactive_file 0\ntotal_inactive_file 1073741824\n");
  MemoryFacts v1 = read_memory_facts(root.path().native());
  EXPECT_EQ(v1.group_limit, std::optional<std::uint64_t>(2 * GiB));
  EXPECT_EQ(v1.group_free, GiB + GiB / 2);

  fs::remove_all(root / "sys/fs/cgroup/memory/svc");
  EXPECT_EQ(read_memory_facts(root.path().native()).group_limit, std::nullopt);
  put("proc/self/cgroup", "4:pids:/svc\n0::/\n");
  EXPECT_EQ(read_memory_facts(root.path().native()).group_limit, std::nullopt);
}

// Nothing is ended while what is free (with what runs being ended still
// hold) reaches the reserve, nor when nothing could be read; else the
// largest run not yet ended, and never one too small to matter.
TEST(ToolMemory, TheWatchEndsTheLargestRunOnlyWhenShort) {
  const MemoryFacts plenty{8 * GiB, 4 * GiB}, short_now{8 * GiB, 100 * MiB},
      low{8 * GiB, 512 * MiB};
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
      {"short", short_now, {{GiB}, {3 * GiB}, {2 * GiB}}, 1},
      {"one being ended will give enough back", short_now, {{GiB, true}, {2 * GiB}}, std::nullopt},
      {"one being ended gives too little back", short_now, {{100 * MiB, true}, {2 * GiB}}, 1},
      {"too small to matter", short_now, {{200 * MiB}, {100 * MiB}}, std::nullopt},
      {"all ended already", short_now, {{MiB, true}}, std::nullopt},
      {"no runs", short_now, {}, std::nullopt},
      {"nothing readable", {}, {{2 * GiB}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_to_end(c.facts, c.runs, c.falling), c.ended) << c.name;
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
      {{24 * GiB, GiB + 400 * MiB}, 4 * GiB, 73ms},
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
  EXPECT_EQ(runs[3].result->error(), kFake.native() + " 실패 (exit status: 4): held");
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
      std::regex("도구 메모리 제한 초과 \\(([0-9]+) MiB\\): misbehave · 인코딩 · /media/big.mov")))
      << text;
  EXPECT_GE(std::stoi(held[1]), 256);
  EXPECT_LE(std::stoi(held[1]), 600);
  ASSERT_TRUE(child_status);
  EXPECT_TRUE(WIFSIGNALED(*child_status) && WTERMSIG(*child_status) == SIGKILL);
  ASSERT_TRUE(child->memory_ended());
  EXPECT_GE(*child->memory_ended(), 256 * MiB);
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
// run alone): the page cache of a source read in the group does not count
// against an honest decode, and four decodes of a crafted stream side by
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

  // 850 MiB of a source's cache, written out so the kernel may drop it.
  ASSERT_EQ(std::system(("dd if=/dev/zero of='" + (dir / "source").native() +
                         "' bs=1M count=850 conv=fsync status=none")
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
        ::testing::MatchesRegex("도구 메모리 제한 초과 \\([0-9]+ MiB\\): ffmpeg · 인코딩 · " +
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
