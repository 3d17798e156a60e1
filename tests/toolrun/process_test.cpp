#include "toolrun/process.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "foundation/translate.h"
#include "mediain/media_input.h"
#include "test_support.h"
#include "toolrun/picture_reading.h"
#include "toolrun/stream_lines.h"
#include "toolrun/terminal_stops.h"

namespace vlmr {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

const std::filesystem::path kFake = std::filesystem::path(VLMR_TEST_FAKES) / "misbehave";

std::vector<ProgressEvent> drain(ProgressReceiver& rx) {
  std::vector<ProgressEvent> events;
  while (auto e = rx.recv()) events.push_back(std::move(*e));
  return events;
}

std::vector<float> fractions(const std::vector<ProgressEvent>& events) {
  std::vector<float> out;
  for (const auto& e : events)
    if (auto* p = std::get_if<event::Progress>(&e)) out.push_back(p->fraction);
  return out;
}

pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 200 && testing::read_file(file).empty(); ++i) ::usleep(10000);
  return static_cast<pid_t>(std::stol(testing::read_file(file)));
}

Result<ToolOutput> run_sh(const std::string& script, std::size_t stdout_limit = 1 << 20,
                          std::chrono::nanoseconds limit = 10s, const CancelFlag& cancel = {}) {
  return run_tool_with_limits("/bin/sh", {"-c", script}, cancel, limit, stdout_limit);
}

TEST(BoundedRunner, TimeLimitKillsTheWholeProcessGroup) {
  TempDir dir;
  ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (dir / "pid").string());
  // Long enough for a busy machine to start the script and write the pid
  // before the limit ends it (its sleep lasts 30 s).
  auto result = run_tool_with_limits(kFake, {"run"}, CancelFlag{}, 3s, 1024);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "도구 응답 시간 제한 초과 (3초): misbehave");
  EXPECT_TRUE(testing::process_gone_soon(read_pid(dir / "pid")));
}

TEST(BoundedRunner, GrandchildLeftBehindByAToolThatExitedIsKilled) {
  TempDir dir;
  ScopedEnv mode("VLMR_FAKE_MODE", "orphan");
  ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (dir / "pid").string());
  // The grandchild holds the output pipes; without the group kill the
  // readers would wait for it.
  auto result = run_tool_with_limits(kFake, {"run"}, CancelFlag{}, 10s, 1024);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(testing::process_gone_soon(read_pid(dir / "pid")));
}

TEST(BoundedRunner, FailedExitsAreDescribed) {
  struct Case {
    const char* mode;
    const char* text;
  };
  for (const Case& c : {Case{"boom", "도구 실행 실패 (exit status: 3): boom\n"},
                        Case{"suicide", "도구 실행 실패 (signal: 9 (SIGKILL)): "}}) {
    ScopedEnv mode("VLMR_FAKE_MODE", c.mode);
    auto result = run_tool_with_limits(kFake, {"run"}, CancelFlag{}, 10s, 1024);
    ASSERT_FALSE(result.ok()) << c.mode;
    EXPECT_EQ(result.error(), c.text);
  }
}

TEST(BoundedRunner, StandardErrorIsDecodedLossilyAndUntrimmed) {
  auto result = run_sh("printf ' bad \\377 byte \\n' >&2; exit 1");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "도구 실행 실패 (exit status: 1):  bad \xEF\xBF\xBD byte \n");
}

TEST(BoundedRunner, OutputLimitsAreExact) {
  auto at_limit = run_sh("head -c 1000 /dev/zero", 1000);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit->std_out.size(), 1000u);

  auto over = run_sh("head -c 1001 /dev/zero", 1000);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "도구 출력 크기 제한 초과: sh");

  auto stderr_over = run_sh("head -c 262145 /dev/zero >&2; exit 0");
  ASSERT_FALSE(stderr_over.ok());
  EXPECT_EQ(stderr_over.error(), "도구 출력 크기 제한 초과: sh");

  auto stderr_at = run_sh("head -c 262144 /dev/zero >&2; exit 0");
  ASSERT_TRUE(stderr_at.ok()) << stderr_at.error();
  EXPECT_EQ(stderr_at->std_err.size(), 262144u);
}

TEST(BoundedRunner, FloodOnBothStreamsEndsWithoutDeadlock) {
  ScopedEnv mode("VLMR_FAKE_MODE", "flood");
  auto result = run_tool_with_limits(kFake, {"run"}, CancelFlag{}, 60s, 1 << 20);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "도구 출력 크기 제한 초과: misbehave");
}

TEST(BoundedRunner, CancelBeforeStartCreatesNoProcess) {
  TempDir dir;
  CancelFlag cancel;
  cancel.set();
  auto marker = dir / "started";
  auto result = run_sh("touch '" + marker.string() + "'", 1024, 10s, cancel);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
  ::usleep(50000);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(BoundedRunner, CancelWhileRunningWinsAndKills) {
  TempDir dir;
  ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (dir / "pid").string());
  CancelFlag cancel;
  std::thread canceller([&] {
    read_pid(dir / "pid");
    cancel.set();
  });
  // The time limit has long passed too when the loop looks: cancel wins.
  auto result = run_tool_with_limits(kFake, {"run"}, cancel, 10s, 1024);
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
  EXPECT_TRUE(testing::process_gone_soon(read_pid(dir / "pid")));
}

TEST(BoundedRunner, StandardInputIsTheNullDevice) {
  auto result = run_sh("readlink /proc/self/fd/0; cat");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->std_out, "/dev/null\n");
}

TEST(BoundedRunner, MissingProgramGivesTheSystemText) {
  auto result = run_tool_with_limits("/nonexistent/tool", {}, CancelFlag{}, 1s, 1024);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

// The children of this process (every thread's), as /proc lists them.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream list(testing::read_file(task.path() / "children"));
    for (pid_t pid; list >> pid;) children.push_back(pid);
  }
  return children;
}

// The supervisor of the run this process has going, once it shows.
pid_t running_supervisor() {
  for (int i = 0; i < 500; ++i) {
    for (pid_t pid : own_children())
      if (testing::read_file("/proc/" + std::to_string(pid) + "/comm") == "vlmr-supervisor\n")
        return pid;
    ::usleep(10000);
  }
  return -1;
}

// An engine that is a subreaper (or PID 1) adopts what a dying supervisor
// leaves; nothing may ever be left to it: not a cancelled or timed-out tool,
// not the background child a tool leaves behind.
TEST(Supervisor, LeavesNothingForASubreaperEngineToReap) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    const char* mode;
    bool cancel;
    std::chrono::nanoseconds limit;
  };
  const Case cases[] = {
      {"cancelled", "sleep", true, 60s},
      {"timed out", "sleep", false, 2s},
      {"left a background child", "orphan", false, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv mode("VLMR_FAKE_MODE", c.mode);
    ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (dir / "pid").string());
    CancelFlag cancel;
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&] {
        read_pid(dir / "pid");
        cancel.set();
      });
    (void)run_tool_with_limits(kFake, {"run"}, cancel, c.limit, 1024);
    if (canceller.joinable()) canceller.join();
    std::vector<pid_t> left;
    for (int i = 0; i < 200; ++i) {
      left = own_children();
      if (left.empty()) break;
      ::usleep(10000);
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
    for (pid_t pid : left) ::waitpid(pid, nullptr, WNOHANG);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A SIGTERM that reaches the supervisor from anyone but the engine (a
// service manager stopping the group, a pkill of the program's name) leaves
// the run alone: the engine decides how its runs end.
// A terminal stop ends no run as timed out, not even in the moment after
// the engine goes on and before the stop's time is counted (held here for
// the whole stop): the tool, stopped as it starts, finishes once the stop
// ends.
TEST(Supervisor, TerminalStopNotCountedYetEndsNoRun) {
  terminal_stop_seams::begin_passed_stop();
  std::optional<Result<ToolOutput>> run;
  std::thread runner([&] { run.emplace(run_sh("echo done", 1 << 20, 5s)); });
  std::this_thread::sleep_for(7s);  // past the limit
  terminal_stop_seams::end_passed_stop();
  runner.join();
  ASSERT_TRUE(run->ok()) << run->error();
  EXPECT_EQ((*run)->std_out, "done\n");
}

TEST(Supervisor, ForeignStopSignalDoesNotEndTheRun) {
  Result<ToolOutput> result = fail("");
  std::thread run([&] { result = run_sh("sleep 1; echo finished"); });
  const pid_t supervisor = running_supervisor();
  ASSERT_GT(supervisor, 0);
  // Sent by another process: only the engine's own signal asks for a stop.
  ASSERT_EQ(std::system(("kill -TERM " + std::to_string(supervisor)).c_str()), 0);
  run.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->std_out, "finished\n");
}

// However few descriptors are left, a run either works, with the tool seeing
// only /dev/null as input and its own streams, or names the shortage; it
// never reports a lost child nor hands the engine's input to the tool.
TEST(Supervisor, DescriptorShortageIsReportedAndNeverLeaksInput) {
  TempDir dir;
  const std::filesystem::path input = dir / "engine-input";
  testing::write_file(input, "engine's own input\n");
  const int saved_stdin = ::dup(0);
  const int engine_input = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(engine_input, 0);
  ::dup2(engine_input, 0);
  ::close(engine_input);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int successes = 0;
  for (int spare = 0; spare <= 9; ++spare) {
    SCOPED_TRACE(spare);
    rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    for (int i = 0; i < spare && !filler.empty(); ++i) {
      ::close(filler.back());
      filler.pop_back();
    }
    auto result = run_sh("readlink /proc/$$/fd/0; ls /proc/$$/fd");
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    if (result.ok()) {
      ++successes;
      EXPECT_EQ(result->std_out, "/dev/null\n0\n1\n2\n");
    } else {
      EXPECT_THAT(result.error(), HasSubstr("Too many open files"));
    }
  }
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  EXPECT_GT(successes, 0);
}

// Whatever the engine does with its own descriptor limit (the server raises
// it), a tool starts with the soft limit the program started with, under a
// supervisor or not.
TEST(Supervisor, ToolsStartWithTheDescriptorLimitTheProgramStartedWith) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no soft limit to restore";
  rlimit changed = before;
  changed.rlim_cur = before.rlim_cur == before.rlim_max ? 256 : before.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &changed), 0);
  auto supervised = run_sh("ulimit -Sn");
  auto child = StreamingChild::start("/bin/sh", {"-c", "ulimit -Sn"});
  std::string streamed;
  if (child.ok()) {
    const int out = child->take_stdout();
    char buffer[64];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) streamed.append(buffer, n);
    ::close(out);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  const std::string expected = std::to_string(before.rlim_cur) + "\n";
  ASSERT_TRUE(supervised.ok()) << supervised.error();
  EXPECT_EQ(supervised->std_out, expected);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(streamed, expected);
}

// On a kernel without close_range the tool still gets nothing but its own
// streams: a process whose close_range fails runs a tool while it holds a
// descriptor far up, without close-on-exec.
TEST(Supervisor, DescriptorsAreClosedWithoutCloseRange) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(2);
    if (::syscall(SYS_close_range, 900, 900, 0) == 0 || errno != ENOSYS) ::_exit(3);
    if (::dup2(1, 900) != 900) ::_exit(4);
    auto result = run_sh("ls /proc/$$/fd");
    ::_exit(result.ok() && result->std_out == "0\n1\n2\n" ? 0 : 1);
  }
  int status = 0;
  for (int i = 0; i < 6000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every symbol of the program is bound when it loads: a supervisor, which
// shares the engine's memory, must never run the lazy resolver.
TEST(Supervisor, ProgramIsBoundAtLoad) {
  bool now = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          const auto* dyn =
              reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          for (; dyn->d_tag != DT_NULL; ++dyn)
            if ((dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_BIND_NOW)) ||
                (dyn->d_tag == DT_FLAGS_1 && (dyn->d_un.d_val & DF_1_NOW)))
              *static_cast<bool*>(data) = true;
        }
        return 1;  // the program itself comes first
      },
      &now);
  EXPECT_TRUE(now);
}

TEST(StreamLines, ProgressLinesAreParsedAndClamped) {
  struct Case {
    std::optional<double> duration;
    const char* line;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {10.0, "out_time_us=5000000", {0.5f}},
      {10.0, "out_time_us=20000000", {0.999f}},
      {10.0, "out_time_us=-5", {0.0f}},
      {10.0, "out_time_us=N/A", {}},
      {std::nullopt, "out_time_us=5000000", {}},
      {0.0, "out_time_us=5000000", {}},
      {std::nullopt, "VLMR_DOWNLOAD  42.5%", {0.425f}},
      {std::nullopt, "VLMR_DOWNLOAD 100%", {0.999f}},
      {std::nullopt, "VLMR_DOWNLOAD 7%%", {0.07f}},
      {std::nullopt, "VLMR_DOWNLOAD ", {}},
      {std::nullopt, "VLMR_DOWNLOAD n/a", {}},
      {std::nullopt, "frame=12", {}},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = progress_channel();
    stream_lines::StdoutState state{c.duration, tx, {}};
    stream_lines::handle_stdout_line(state, c.line);
    state.progress = ProgressSender();
    tx = ProgressSender();
    EXPECT_EQ(fractions(drain(rx)), c.expected) << c.line;
    // Progress lines are captured like any other.
    EXPECT_EQ(state.capture, std::string(c.line) + "\n");
  }
}

TEST(StreamLines, CancelledRunSendsNoMoreProgress) {
  auto [tx, rx] = progress_channel();
  stream_lines::StdoutState state{10.0, tx, {}, {}};
  state.cancel.set();
  stream_lines::handle_stdout_line(state, "out_time_us=5000000");
  stream_lines::handle_stdout_line(state, "VLMR_DOWNLOAD 42.5%");
  state.progress = ProgressSender();
  tx = ProgressSender();
  EXPECT_TRUE(fractions(drain(rx)).empty());
  EXPECT_EQ(state.capture, "out_time_us=5000000\nVLMR_DOWNLOAD 42.5%\n");
}

TEST(StreamLines, CarriageReturnsAndBlankLinesNeverMakeEmptyLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "a\r\n\r\nb";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::atomic<bool> abort{false};
  stream_lines::StdoutState state;
  auto read = stream_lines::read_child_lines(fds[0], 100, abort, [&](std::string_view line) {
    stream_lines::handle_stdout_line(state, line);
  });
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(state.capture, "a\nb\n");
  EXPECT_FALSE(abort.load());
}

TEST(StreamLines, LineLimitIsInclusive) {
  for (auto [length, ok] : {std::pair{8u, true}, std::pair{9u, false}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string line(length, 'x');
    ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fds[1]);
    std::atomic<bool> abort{false};
    auto read = stream_lines::read_child_lines(fds[0], 8, abort, [](std::string_view) {});
    EXPECT_EQ(read.ok(), ok) << length;
    EXPECT_EQ(abort.load(), !ok);
    if (!ok) {
      EXPECT_EQ(read.error(), "도구 출력 한 줄 크기 제한 초과");
    }
  }
}

TEST(StreamLines, ErrorTailKeepsTheLast200Lines) {
  auto [tx, rx] = progress_channel();
  stream_lines::StderrState state;
  state.progress = tx;
  for (int i = 1; i <= 201; ++i) stream_lines::handle_stderr_line(state, std::to_string(i));
  EXPECT_EQ(state.tail.size(), 200u);
  EXPECT_EQ(state.tail.front(), "2");
  EXPECT_EQ(state.joined().substr(0, 4), "2\n3\n");
  // Each line also went out as a log line.
  state.progress = ProgressSender();
  tx = ProgressSender();
  EXPECT_EQ(drain(rx).size(), 201u);
}

// A line repeated right after itself goes out once, then its count, before
// the next other line or at the end of the stream.
TEST(StreamLines, RepeatedLinesAreSentOnceWithTheirCount) {
  const struct {
    std::vector<std::string> lines;
    std::string joined;
  } cases[] = {
      {{"a", "a", "a", "b"}, "a\n… repeated 2 times\nb"},
      {{"a", "b", "a"}, "a\nb\na"},
      {{"a", "a"}, "a\n… repeated 1 times"},
      {{"a", "a", "b", "b", "b"}, "a\n… repeated 1 times\nb\n… repeated 2 times"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = progress_channel();
    stream_lines::StderrState state;
    state.progress = tx;
    for (const std::string& line : c.lines) stream_lines::handle_stderr_line(state, line);
    stream_lines::finish_stderr_lines(state);
    EXPECT_EQ(state.joined(), c.joined);
    state.progress = ProgressSender();
    tx = ProgressSender();
    std::string logged;
    for (const auto& event : drain(rx))
      if (const auto* log = std::get_if<event::Log>(&event))
        logged += (logged.empty() ? "" : "\n") + log->line;
    EXPECT_EQ(logged, c.joined);
  }
}

// Only a progress value that differs from the last one moves a run on; a
// finished download reports nothing until its next progress line.
TEST(StreamLines, ProgressWatchSeesOnlyMovement) {
  const struct {
    std::string line;
    bool moved, reporting;
  } steps[] = {
      {"frame=1", false, false},          {"out_time_us=40000", true, true},
      {"out_time_us=40000", false, true}, {"out_time_us=80000", true, true},
      {"VLMR_DOWNLOAD 50%", true, true},  {"VLMR_DOWNLOAD 100%", true, false},
  };
  stream_lines::StdoutState state;
  state.duration = 10.0;
  state.watch = std::make_shared<stream_lines::ProgressWatch>();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    state.watch->moved_at.store(0);
    stream_lines::handle_stdout_line(state, step.line);
    EXPECT_EQ(state.watch->moved_at.load() != 0, step.moved);
    EXPECT_EQ(state.watch->reporting.load(), step.reporting);
  }
}

// A run whose progress stops moving while its tool neither computes nor
// reads ends as failed, naming the tool and its input; one whose progress
// keeps moving, however slowly, or whose tool computes for longer than the
// limit before it moves on, runs to its end. A run that loops its input
// shows its work only as progress: a tool spinning on a picture it cannot
// decode computes without end. A still decoded once and repeated is no
// looped input: its tool computing is work, its tool idle a stall. The limit
// leaves room for a tool's late start on a loaded machine; the tool computes
// for two and a half times it.
TEST(StreamingRunner, ProgressThatStopsMovingEndsTheRun) {
  runner_seams::set_progress_stall_limit(4s);
  const std::string stalled = "misbehave 진행이 4초 동안 멈춰 작업을 중단했습니다: /media/shot.mov";
  const struct {
    std::string mode;
    std::optional<double> duration;
    std::string error;  // empty: the run succeeds
    std::vector<std::string> input_options;
    bool still = false;
  } cases[] = {
      {"stall", 10.0, stalled},
      {"stall", std::nullopt, stalled},
      {"sleep", 10.0, stalled},
      {"crawl", 10.0, ""},
      {"compute", 10.0, ""},
      {"compute", 10.0, stalled, {"-loop", "1"}},
      {"compute", 10.0, stalled, {"-stream_loop", "-1"}},
      {"compute", 10.0, "", {"-stream_loop", "0"}},
      {"compute", 10.0, "", {}, true},
      {"sleep", 10.0, stalled, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.input_options.empty() ? "" : " " + c.input_options[0]) +
                 (c.still ? " still" : ""));
    auto [tx, rx] = progress_channel();
    std::vector<std::string> args = c.input_options;
    if (c.still) {
      const std::string repeat = add_still_input(args, "/media/shot.mov", "png", 10.0);
      args.insert(args.end(), {"-vf", repeat, "out.mp4"});
    } else {
      args.insert(args.end(), {"-i", "/media/shot.mov", "-loop", "0", "out.gif"});
    }
    auto result =
        run_tool_streaming(kFake, args, {{"VLMR_FAKE_MODE", c.mode}, {"VLMR_FAKE_SECONDS", "10"}},
                           c.duration, CancelFlag{}, tx);
    tx = ProgressSender();
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    if (c.mode != "stall") continue;
    // The warning the tool repeats went out once, then its count.
    std::vector<std::string> logs;
    for (const auto& event : drain(rx))
      if (const auto* log = std::get_if<event::Log>(&event)) logs.push_back(log->line);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0], "Could not find the frame to decode");
    EXPECT_THAT(logs[1], ::testing::MatchesRegex("… repeated [0-9]+ times"));
  }
  runner_seams::set_progress_stall_limit(std::nullopt);
}

// Time in which the tool's process group is stopped, by anyone, or the
// engine itself is (as a scheduler's suspend or a frozen container stops a
// whole job), is no stall: the group alone, the engine alone while its tool
// waits out the stop and a second more, and both. The stop is half as long
// again as the limit, which leaves a tool that resumes late on a loaded
// machine room.
TEST(StreamingRunner, TimeStoppedIsNoStall) {
  runner_seams::set_progress_stall_limit(4s);
  const struct {
    std::string name, mode;
    bool engine, group;
  } cases[] = {
      {"tool's group", "crawl", false, true},
      {"engine", "pause", true, false},
      {"engine and tool", "crawl", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<Result<StreamOutput>> result;
    std::thread run([&] {
      result.emplace(run_tool_streaming(kFake, {"-i", "/media/shot.mov", "out.mp4"},
                                        {{"VLMR_FAKE_MODE", c.mode},
                                         {"VLMR_FAKE_SECONDS", "7"},
                                         {"VLMR_FAKE_PID_FILE", (dir / "pid").string()}},
                                        10.0, CancelFlag{}, {}));
    });
    const pid_t tool = testing::wait_for_pid_file(dir / "pid");
    // Another process stops and continues them: this one may be stopped.
    const std::string stopped = (c.engine ? std::to_string(::getpid()) : "") + " " +
                                (c.group ? "-" + std::to_string(tool) : "");
    const std::string script = "kill -STOP " + stopped + "; sleep 6; kill -CONT " + stopped;
    auto helper = spawn_detached("/bin/sh", {"-c", script});
    ASSERT_TRUE(helper.ok()) << helper.error();
    run.join();
    int status = 0;
    EXPECT_EQ(::waitpid(*helper, &status, 0), *helper);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(result->ok()) << result->error();
  }
  runner_seams::set_progress_stall_limit(std::nullopt);
}

// A limit's text names the tool, what it was doing and the user's file, and
// reads in every language with the action translated.
TEST(Runners, LimitTextsNameTheToolTheActionAndTheFile) {
  const ToolTask probe{"미디어 정보 확인", "/media/shot.mov"};
  const ToolTask encode{"인코딩", "/media/shot.mov"};
  std::vector<std::string> texts;
  {
    ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
    texts.push_back(run_tool_with_limits(kFake, {"run"}, CancelFlag{}, 1s, 1024, probe).error());
  }
  texts.push_back(run_tool_with_limits("/bin/sh", {"-c", "head -c 2000 /dev/zero"}, CancelFlag{},
                                       10s, 1000, ToolTask{"프레임 수 세기", "/media/a.h264"})
                      .error());
  runner_seams::set_progress_stall_limit(2s);
  for (const std::string mode : {"sleep", "longline"})
    texts.push_back(run_tool_streaming(kFake, {"-i", "/staged/x.mov", "out.mp4"},
                                       {{"VLMR_FAKE_MODE", mode}}, 10.0, CancelFlag{}, {}, encode)
                        .error());
  runner_seams::set_progress_stall_limit(std::nullopt);
  EXPECT_THAT(texts,
              ::testing::ElementsAre(
                  "도구 응답 시간 제한 초과 (1초): misbehave · 미디어 정보 확인 · /media/shot.mov",
                  "도구 출력 크기 제한 초과: sh · 프레임 수 세기 · /media/a.h264",
                  "misbehave 진행이 2초 동안 멈춰 작업을 중단했습니다 · 인코딩: /media/shot.mov",
                  "도구 출력 읽기 실패 또는 크기 제한 초과: misbehave · 인코딩 · /media/shot.mov"));
  EXPECT_EQ(translate_message(Language::English, texts[0]),
            "The tool did not answer in time (1 s): misbehave · Reading media information · "
            "/media/shot.mov");
  EXPECT_EQ(
      translate_message(Language::Japanese, texts[2]),
      "misbehave の進行が 2 秒間止まったため作業を中止しました · エンコード: /media/shot.mov");
}

TEST(StreamingRunner, FloodKeepsOnlyBoundedTails) {
  ScopedEnv mode("VLMR_FAKE_MODE", "flood");
  auto [tx, rx] = progress_channel();
  std::size_t logs = 0;
  std::thread receiver([&, rx = std::move(rx)]() mutable { logs = drain(rx).size(); });
  auto result = run_tool_streaming(kFake, {"run"}, {}, std::nullopt, CancelFlag{}, tx);
  tx = ProgressSender();
  receiver.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_LE(result->std_out.size(), stream_lines::kStdoutCaptureLimit);
  EXPECT_GT(result->std_out.size(), 8000000u);
  EXPECT_LE(result->stderr_tail.size(), stream_lines::kStderrTailBytes + 200);
  EXPECT_EQ(std::count(result->stderr_tail.begin(), result->stderr_tail.end(), '\n'), 199);
  // Every line, or (for a receiver that fell behind) at least the pending
  // bound's worth.
  EXPECT_GT(logs, kPendingLogBytes / 1000);
}

TEST(StreamingRunner, OverlongLineStopsTheRunningTool) {
  TempDir dir;
  ScopedEnv mode("VLMR_FAKE_MODE", "longline");
  ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (dir / "pid").string());
  auto result = run_tool_streaming(kFake, {"run"}, {}, std::nullopt, CancelFlag{}, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "도구 출력 읽기 실패 또는 크기 제한 초과: misbehave");
  EXPECT_TRUE(testing::process_gone_soon(read_pid(dir / "pid")));
}

TEST(StreamingRunner, FailuresNameTheProgram) {
  auto exit2 = run_tool_streaming("/bin/sh", {"-c", "echo one >&2; echo two >&2; exit 2"}, {},
                                  std::nullopt, CancelFlag{}, {});
  ASSERT_FALSE(exit2.ok());
  EXPECT_EQ(exit2.error(), "/bin/sh 실패 (exit status: 2): one\ntwo");
  // A run that says what it does puts that and its files before the tool's
  // own lines; a run over many files names the first three and the count.
  const std::string fails = "echo 'Error while opening encoder' >&2; exit 1";
  const struct {
    ToolTask task;
    std::string error;
  } tasks[] = {
      {ToolTask{.action = "인코딩", .file = "/in/a.mp4"},
       "/bin/sh 실패 (exit status: 1) · 인코딩 · /in/a.mp4: Error while opening encoder"},
      {ToolTask{.action = "그리드 페이지 1/2", .file = "/a", .other_files = {"/b", "/c"}},
       "/bin/sh 실패 (exit status: 1) · 그리드 페이지 1/2 · /a, /b, /c: Error while opening "
       "encoder"},
      {ToolTask{.action = "그리드 페이지 2/2", .file = "/a", .other_files = {"/b", "/c", "/d"}},
       "/bin/sh 실패 (exit status: 1) · 그리드 페이지 2/2 · /a, /b, /c 외 1개: Error while "
       "opening encoder"},
  };
  for (const auto& c : tasks) {
    auto failed =
        run_tool_streaming("/bin/sh", {"-c", fails}, {}, std::nullopt, CancelFlag{}, {}, c.task);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.error);
  }

  auto missing = run_tool_streaming("/nonexistent/ffmpeg", {}, {}, std::nullopt, {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "/nonexistent/ffmpeg 실행 실패: No such file or directory (os error 2)");

  CancelFlag cancel;
  cancel.set();
  auto cancelled = run_tool_streaming("/bin/true", {}, {}, std::nullopt, cancel, {});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "취소됨");
}

TEST(StreamingRunner, CancelWhileRunningKillsTheGroup) {
  TempDir dir;
  ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (dir / "pid").string());
  CancelFlag cancel;
  std::thread canceller([&] {
    read_pid(dir / "pid");
    cancel.set();
  });
  auto result = run_tool_streaming(kFake, {"run"}, {}, std::nullopt, cancel, {});
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
  EXPECT_TRUE(testing::process_gone_soon(read_pid(dir / "pid")));
}

// A tool that starts a process of its own session holding both pipes, as a
// daemonising helper would, then either exits or sleeps; neither runner may
// wait for that process, exit or cancel alike.
TEST(BothRunners, DetachedHolderOfThePipesNeverHangsTheRun) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    bool streaming;
    bool tool_sleeps;
  };
  for (const Case& c :
       {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.streaming ? "streaming" : "bounded") +
                 (c.tool_sleeps ? " cancelled" : " exited"));
    TempDir dir;
    const std::string script = "setsid sleep 30 & echo $! > '" + (dir / "pid").string() +
                               "'; echo done; echo said >&2; " +
                               (c.tool_sleeps ? "exec sleep 30" : "exit 0");
    CancelFlag cancel;
    std::thread canceller;
    if (c.tool_sleeps)
      canceller = std::thread([&] {
        read_pid(dir / "pid");
        cancel.set();
      });
    const auto start = Clock::now();
    Result<std::string> out = fail("");
    if (c.streaming) {
      auto ran = run_tool_streaming("/bin/sh", {"-c", script}, {}, std::nullopt, cancel, {});
      out = ran ? Result<std::string>(ran->std_out)
                : Result<std::string>(std::move(ran).take_error());
    } else {
      auto ran = run_tool_with_limits("/bin/sh", {"-c", script}, cancel, 60s, 1024);
      out = ran ? Result<std::string>(ran->std_out)
                : Result<std::string>(std::move(ran).take_error());
    }
    const auto took = Clock::now() - start;
    if (canceller.joinable()) canceller.join();
    const pid_t holder = read_pid(dir / "pid");
    ::kill(holder, SIGKILL);
    // Far below the holder's 30 s; the runners give it about a second.
    EXPECT_LT(took, 20s);
    if (c.tool_sleeps) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), "취소됨");
    } else {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(*out, "done\n");
    }
  }
}

TEST(StreamingRunner, ExtraEnvironmentReachesTheTool) {
  ScopedEnv base("VLMR_TEST_ONE", "inherited");
  auto result = run_tool_streaming("/bin/sh", {"-c", "echo $VLMR_TEST_ONE $OCIO"},
                                   {{"OCIO", "/x/config.ocio"}}, std::nullopt, {}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->std_out, "inherited /x/config.ocio\n");
}

TEST(StreamingRunner, RealEncodeReportsProgressBelowTheEnd) {
  TempDir dir;
  auto [tx, rx] = progress_channel();
  std::vector<ProgressEvent> events;
  std::thread receiver([&, rx = std::move(rx)]() mutable { events = drain(rx); });
  auto result = run_tool_streaming(
      "ffmpeg",
      {"-hide_banner", "-nostdin", "-y", "-i", testing::test_media("clip_av.mp4").string(),
       "-progress", "pipe:1", "-nostats", "-c:v", "libx264", "-preset", "ultrafast",
       (dir / "out.mp4").string()},
      {}, 2.0, CancelFlag{}, tx);
  tx = ProgressSender();
  receiver.join();
  ASSERT_TRUE(result.ok()) << result.error();
  auto values = fractions(events);
  ASSERT_FALSE(values.empty());
  for (float f : values) {
    EXPECT_GE(f, 0.0f);
    EXPECT_LE(f, 0.999f);
  }
  EXPECT_THAT(result->std_out, HasSubstr("progress=end"));
}

TEST(StreamingChildTest, StdoutArrivesAsWrittenAndTheExitIsSeenOnce) {
  TempDir dir;
  const auto script = testing::write_script(
      dir / "talk", "printf 'frame'; echo noise >&2; read -r line && exit 9; exit 3");
  auto child = StreamingChild::start(script, {});
  ASSERT_TRUE(child.ok()) << child.error();
  const int fd = child->take_stdout();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(child->take_stdout(), -1);
  // Close-on-exec: no other child started later inherits the read end.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  std::string out;
  char buffer[64];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fd);
  EXPECT_EQ(out, "frame");  // standard error went to /dev/null
  std::optional<int> status;
  for (int i = 0; i < 500 && !status; ++i) {
    auto looked = child->try_wait();
    ASSERT_TRUE(looked.ok());
    status = *looked;
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status);
  // Standard input is /dev/null, so the read fails at once.
  EXPECT_EQ(exit_status_text(*status), "exit status: 3");
  EXPECT_EQ(**child->try_wait(), *status);
}

TEST(StreamingChildTest, DroppingKillsAndReaps) {
  auto child = StreamingChild::start("/bin/sleep", {"30"});
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid();
  // It stays in the application's process group.
  EXPECT_EQ(::getpgid(pid), ::getpgrp());
  { auto gone = std::move(*child); }
  EXPECT_NE(::kill(pid, 0), 0);
  auto missing = StreamingChild::start("/nonexistent/tool", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("os error 2"));
}

// A decoder gets its standard streams and nothing else the application
// holds, even a descriptor a library opened without close-on-exec.
TEST(StreamingChildTest, GetsOnlyItsStandardStreams) {
  const int held = ::fcntl(1, F_DUPFD, 900);
  ASSERT_GE(held, 900);
  auto child = StreamingChild::start("/bin/sh", {"-c", "ls /proc/$$/fd"});
  ::close(held);
  ASSERT_TRUE(child.ok()) << child.error();
  const int out = child->take_stdout();
  std::string listed;
  char buffer[256];
  for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;)
    listed.append(buffer, static_cast<std::size_t>(n));
  ::close(out);
  EXPECT_EQ(listed, "0\n1\n2\n");
}

// Only the image tool's own failure is the picture's; a run the kernel or
// the program stopped keeps the runner's text, so a frame is never called
// damaged for a shortage of memory.
TEST(PictureReading, OnlyTheToolsOwnFailureIsThePictures) {
  const std::string refusal = "시퀀스 프레임이 손상되었습니다: /renders/f.0002.exr";
  struct Case {
    std::string script;
    bool cancelled;
    std::string error;  // empty: the picture was read
  };
  const std::vector<Case> cases = {
      {"printf pixels > \"$1\"", false, ""},
      {"echo 'Error decompressing data' >&2; exit 1", false, refusal},
      {"kill -SEGV $$", false, refusal},
      {"exit 0", false, refusal},
      {"kill -KILL $$", false, "도구 실행 실패 (signal: 9 (SIGKILL)): "},
      {"printf pixels > \"$1\"", true, std::string(kCancelledText)},
  };
  for (const auto& c : cases) {
    const PictureReading reading{
        "/bin/sh", [&](const std::filesystem::path&, const std::filesystem::path& output) {
          return Result<std::vector<std::string>>(
              std::vector<std::string>{"-c", c.script, "sh", output.native()});
        }};
    CancelFlag cancel;
    if (c.cancelled) cancel.set();
    auto read = read_picture(reading, "/renders/f.0002.exr", cancel,
                             ToolTask{"프레임 읽기", "/renders/f.0002.exr"}, refusal);
    SCOPED_TRACE(c.script);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(testing::read_file((*read)->path()), "pixels");
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Pictures whose readings chain are read in one run of the tool; where the
// tool refuses one of them, each is read again alone, so that the refusal
// is that picture's own and every other is read.
TEST(PictureReading, PicturesThatChainShareOneRunAndARefusalIsThePictures) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path runs = dir / "runs";
  // Each picture's words are "-c SCRIPT sh INPUT OUTPUT --pop"; the tool
  // takes every input after the first words sh consumed.
  const std::string script =
      "echo run >> '" + runs.native() +
      "'; while [ $# -gt 0 ]; do case \"$1\" in -c) shift 3;; --pop) shift;; *) "
      "case \"$1\" in *bad*) echo 'cannot read' >&2; exit 1;; esac; "
      "printf 'pixels of %s' \"$1\" > \"$2\"; shift 2;; esac; done";
  PictureReading reading{"/bin/sh", [&](const fs::path& input, const fs::path& output) {
                           return Result<std::vector<std::string>>(std::vector<std::string>{
                               "-c", script, "sh", input.native(), output.native()});
                         }};
  reading.chain_end = std::vector<std::string>{"--pop"};
  const auto read = [&](const std::vector<std::string>& names) {
    std::vector<PictureToRead> pictures;
    for (const std::string& name : names)
      pictures.push_back(PictureToRead{&reading, "/renders/" + name, "refused: " + name});
    fs::remove(runs);
    return read_pictures(pictures, CancelFlag{}, ToolTask{"프레임 읽기", "/renders/a"}, dir.path());
  };
  const auto run_count = [&] {
    const std::string log = testing::read_file(runs);
    return std::count(log.begin(), log.end(), '\n');
  };
  auto whole = read({"a", "b", "c"});
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(run_count(), 1);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    ASSERT_TRUE(whole[i].ok()) << whole[i].error();
    EXPECT_EQ(testing::read_file((*whole[i])->path()),
              "pixels of /renders/" + std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ((*whole[i])->path().parent_path().parent_path(), dir.path());
  }
  auto one_bad = read({"a", "bad", "c"});
  ASSERT_EQ(one_bad.size(), 3u);
  EXPECT_EQ(run_count(), 4);  // the run, then each alone
  ASSERT_TRUE(one_bad[0].ok()) << one_bad[0].error();
  EXPECT_EQ(testing::read_file((*one_bad[0])->path()), "pixels of /renders/a");
  ASSERT_FALSE(one_bad[1].ok());
  EXPECT_EQ(one_bad[1].error(), "refused: bad");
  ASSERT_TRUE(one_bad[2].ok()) << one_bad[2].error();
  // A run stopped is every picture's failure, in the runner's words.
  CancelFlag cancelled;
  cancelled.set();
  std::vector<PictureToRead> pictures = {{&reading, "/renders/a", "refused: a"},
                                         {&reading, "/renders/b", "refused: b"}};
  for (const auto& each : read_pictures(pictures, cancelled, ToolTask{}, dir.path())) {
    ASSERT_FALSE(each.ok());
    EXPECT_EQ(each.error(), kCancelledText);
  }
  // Nothing of the pictures is left once they are let go.
  whole.clear();
  one_bad.clear();
  EXPECT_FALSE(std::any_of(
      fs::directory_iterator(dir.path()), fs::directory_iterator(),
      [](const auto& entry) { return entry.path().filename().native().starts_with(".vlmr-"); }));
}

}  // namespace
}  // namespace vlmr
