// How a run of the built program ends when it is stopped, killed, starved
// of its standard streams or crowded by other runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kStubborn = fs::path(VLMR_TEST_FAKES) / "stubborn-ffmpeg";

// Where a standard stream of the program goes.
struct Stream {
  enum Kind { kFile, kClosed, kFd } kind = kFile;
  int fd = -1;  // for kFd
};

struct Launched {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

// The program, or what starts it (`launcher` and then the program).
Launched launch(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& streams,
                Stream out = {}, Stream err = {}, const std::vector<std::string>& launcher = {},
                bool own_group = false) {
  Launched run{-1, streams / "out", streams / "err"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::pair<int, Stream> targets[] = {{1, out}, {2, err}};
  for (const auto& [target, stream] : targets) {
    const fs::path& file = target == 1 ? run.out : run.err;
    if (stream.kind == Stream::kFile)
      posix_spawn_file_actions_addopen(&actions, target, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    else if (stream.kind == Stream::kClosed)
      posix_spawn_file_actions_addclose(&actions, target);
    else
      posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
  }
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> copies = launcher;
  copies.push_back(VLMR_CLI_PROGRAM);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // In a group of its own, the program meets the terminal's stop signals as
  // a shell's foreground job does (a group that is not orphaned).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  EXPECT_EQ(posix_spawnp(&run.pid, argv[0], &actions, &attr, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// The exit code, or -signal when a signal ended the program.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    names.push_back(fs::relative(e.path(), folder));
  std::sort(names.begin(), names.end());
  return names;
}

// The duration ffprobe reads from a file, or -1.
double run_probe(const fs::path& file) {
  const std::string command =
      "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[128] = {};
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::atof(buffer) : -1;
}

void ffmpeg(const std::string& args) {
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error -nostdin -y " + args).c_str()), 0) << args;
}

// Processes other than `except` whose command line holds `marker`.
std::vector<pid_t> processes_with(const std::string& marker, pid_t except) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == except) continue;
    // A process may end while it is read: it is not one of them.
    std::string line;
    try {
      line = testing::read_file(e.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    if (line.find(marker) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Whether a real ffmpeg (not a wrapper) runs with `marker` in its arguments.
bool ffmpeg_runs_with(const std::string& marker, pid_t except) {
  for (pid_t pid : processes_with(marker, except)) {
    std::string line;
    try {
      line = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    if (fs::path(line.substr(0, line.find('\0'))).filename() == "ffmpeg") return true;
  }
  return false;
}

class Lifetime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Long enough that every stop lands during the encode.
    long_clip_ = new testing::TempDir;
    ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25:duration=60 -c:v mpeg4 -q:v 5 '" +
           (long_clip_->path() / "long.mp4").string() + "'");
  }
  static void TearDownTestSuite() {
    delete long_clip_;
    long_clip_ = nullptr;
  }
  static fs::path long_clip() { return long_clip_->path() / "long.mp4"; }

  // Starts a slow encode through the stand-in and returns once ffmpeg runs.
  std::pair<Launched, pid_t> start_long_encode() {
    const Launched run = launch({"convert", "--input", long_clip().string(), "--video-codec",
                                 "h265", "--out-dir", "out", "--json"},
                                dir_.path(), streams_.path());
    const pid_t tool = testing::wait_for_pid_file(dir_ / "ffmpeg.pid", 60);
    ::usleep(300000);  // well into the encode
    return {run, tool};
  }

  testing::TempDir dir_;
  testing::TempDir streams_;
  testing::ScopedEnv ffmpeg_{"VLMR_FFMPEG", kStubborn.string()};
  testing::ScopedEnv pid_file_{"VLMR_FAKE_PID_FILE", (dir_ / "ffmpeg.pid").string()};
  static testing::TempDir* long_clip_;
};

testing::TempDir* Lifetime::long_clip_ = nullptr;

TEST_F(Lifetime, StopSignalsEndTheRunLikeCtrlC) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    fs::remove_all(dir_ / "out");
    fs::remove(dir_ / "ffmpeg.pid");
    auto [run, tool] = start_long_encode();
    ASSERT_GT(tool, 0);
    ::kill(run.pid, sig);
    EXPECT_EQ(wait_exit(run.pid), 1);
    const std::string out = testing::read_file(run.out);
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(Json::parse(out)["error"]["message"], "취소됨");
    EXPECT_TRUE(testing::process_gone_soon(tool));
    EXPECT_THAT(entries(dir_ / "out"), ::testing::IsEmpty());
  }
}

// A SIGTERM to the program's every process at once (a service manager
// stopping the group, a pkill of its name) ends the run as a cancel: the
// supervisors leave the stopping to the engine.
TEST_F(Lifetime, StopSignalToEveryProcessOfTheProgramEndsTheRunAsCancelled) {
  auto [run, tool] = start_long_encode();
  ASSERT_GT(tool, 0);
  std::string targets = std::to_string(run.pid);
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(run.pid) + "/task")) {
    std::istringstream children(testing::read_file(task.path() / "children"));
    for (pid_t child; children >> child;)
      if (testing::read_file("/proc/" + std::to_string(child) + "/comm") == "vlmr-supervisor\n")
        targets += " " + std::to_string(child);
  }
  ASSERT_NE(targets, std::to_string(run.pid));
  ASSERT_EQ(std::system(("kill -TERM " + targets).c_str()), 0);
  EXPECT_EQ(wait_exit(run.pid), 1);
  const Json envelope = Json::parse(testing::read_file(run.out), nullptr, false);
  EXPECT_EQ(envelope["error"]["message"], "취소됨") << envelope;
  EXPECT_TRUE(testing::process_gone_soon(tool));
}

TEST_F(Lifetime, ToolDiesWithAKilledEngine) {
  auto [run, tool] = start_long_encode();
  ASSERT_GT(tool, 0);
  ::kill(run.pid, SIGKILL);
  EXPECT_EQ(wait_exit(run.pid), -SIGKILL);
  EXPECT_TRUE(testing::process_gone_soon(tool));
}

// A tool reached through a script that does not exec it (an ffmpeg wrapper,
// yt-dlp starting ffmpeg) still dies with the engine: the run's output path
// marks every process of that run.
TEST_F(Lifetime, ToolsBehindWrappersDieWithAKilledEngine) {
  const std::string link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  struct Case {
    const char* tool_variable;
    std::string tool;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"VLMR_FFMPEG",
       std::string(VLMR_TEST_FAKES) + "/wrapper-ffmpeg",
       {"convert", "--input", long_clip().string(), "--video-codec", "h265", "--json"}},
      {"VLMR_YT-DLP",
       std::string(VLMR_TEST_FAKES) + "/fake-yt-dlp",
       {"download", "--url", link, "--json"}},
  };
  testing::ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "slow");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool_variable);
    testing::ScopedEnv tool(c.tool_variable, c.tool);
    const std::string marker = fmt::format("wrapped-run-{}-{}", ::getpid(), n++);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out-dir", (dir_ / marker).string()});
    const Launched run = launch(args, dir_.path(), streams_.path());
    bool started = false;
    for (int i = 0; i < 6000 && !started; ++i) {
      started = ffmpeg_runs_with(marker, run.pid);
      if (!started) ::usleep(10000);
    }
    ASSERT_TRUE(started) << testing::read_file(run.err);
    ::usleep(300000);
    ::kill(run.pid, SIGKILL);
    EXPECT_EQ(wait_exit(run.pid), -SIGKILL);
    // The supervisors' cleanup alone may take 2 s; a busy machine adds more.
    std::vector<pid_t> left;
    for (int i = 0; i < 300; ++i) {
      left = processes_with(marker, -1);
      if (left.empty()) break;
      ::usleep(100000);
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

// The encode ffmpeg runs for a run whose staging lies in `folder` (its
// arguments name the staged result and ask for progress), once it is ffmpeg
// itself and not the stand-in's shell; -1 when none starts within a minute.
pid_t wait_for_encode(const fs::path& folder) {
  const std::string marker = (folder / ".vlmr-cli-").string();
  for (int i = 0; i < 6000; ++i) {
    for (pid_t pid : processes_with(marker, -1)) {
      std::string line;
      try {
        line = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
      } catch (const std::exception&) {
        continue;  // ended meanwhile
      }
      if (fs::path(line.substr(0, line.find('\0'))).filename() == "ffmpeg" &&
          line.find(std::string("\0-progress\0", 11)) != std::string::npos)
        return pid;
    }
    ::usleep(10000);
  }
  return -1;
}

// Ctrl-Z stops the tools with the engine and the shell's fg continues both;
// the encode is never ended or started again meanwhile, and the result is
// whole.
TEST_F(Lifetime, TerminalStopPausesTheToolsAndTheResultIsWhole) {
  testing::ScopedEnv jobs("VLMR_FAKE_JOB_LOG", (dir_ / "jobs").string());
  const Launched run =
      launch({"convert", "--input", long_clip().string(), "--out-dir", "out", "--json"},
             dir_.path(), streams_.path(), {}, {}, {}, true);
  const pid_t encode = wait_for_encode(dir_ / "out");
  ASSERT_GT(encode, 0) << testing::read_file(run.err);
  ::kill(run.pid, SIGTSTP);
  // A stop reaches every process as soon as it runs; a loaded machine may
  // take its time to run them.
  bool stopped = false;
  for (int i = 0; i < 6000 && !stopped; ++i) {
    stopped = testing::process_state(run.pid) == 'T' && testing::process_state(encode) == 'T';
    if (!stopped) ::usleep(10000);
  }
  EXPECT_TRUE(stopped) << testing::process_state(run.pid) << testing::process_state(encode);
  ::usleep(300000);
  EXPECT_EQ(testing::process_state(encode), 'T');
  ::kill(run.pid, SIGCONT);
  EXPECT_EQ(wait_exit(run.pid), 0) << testing::read_file(run.out);
  const std::string started = testing::read_file(dir_ / "jobs");
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1) << started;
  EXPECT_THAT(started, ::testing::StartsWith(std::to_string(encode) + " "));
  const Json envelope = Json::parse(testing::read_file(run.out), nullptr, false);
  ASSERT_TRUE(envelope.is_object() && envelope["data"].is_object()) << envelope;
  const std::string output = envelope["data"]["outputPath"].get<std::string>();
  auto probed = run_probe(output);
  EXPECT_NEAR(probed, 60.0, 0.5) << output;
}

// The pid namespace of a process, as the link /proc names it.
std::string pid_namespace(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error).native();
}

// The child `unshare --fork` started: the engine, PID 1 of its namespace.
pid_t engine_behind(pid_t launcher) {
  for (int i = 0; i < 1000; ++i) {
    const std::string list = testing::read_file("/proc/" + std::to_string(launcher) + "/task/" +
                                                std::to_string(launcher) + "/children");
    if (!list.empty()) return static_cast<pid_t>(std::stol(list));
    ::usleep(10000);
  }
  return -1;
}

// The zombies in the pid namespace of `engine`.
std::vector<pid_t> zombies_beside(pid_t engine) {
  const std::string ns = pid_namespace(engine);
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid_namespace(pid) == ns && testing::process_state(pid) == 'Z') found.push_back(pid);
  }
  return found;
}

// As PID 1 of a container without an init, the engine still leaves no
// zombie: not the background child each of a batch's tools leaves behind,
// not the tool a Ctrl-C stops.
TEST_F(Lifetime, NoZombieWhenTheEngineIsInit) {
  if (!testing::pid_namespaces_available()) GTEST_SKIP() << "no pid namespaces here";
  testing::write_script(dir_ / "ffmpeg",
                        "job=\nfor a in \"$@\"; do [ \"$a\" = -progress ] && job=1; done\n"
                        "[ -z \"$job\" ] && exec ffmpeg \"$@\"\n"
                        "sleep 30 &\n"
                        "echo $$ >> '" +
                            (dir_ / "jobs").string() +
                            "'\n"
                            "exec ffmpeg \"$@\"");
  testing::ScopedEnv tool("VLMR_FFMPEG", (dir_ / "ffmpeg").string());
  // Two quick jobs end while the long one runs.
  const fs::path first = dir_ / "first.mp4", second = dir_ / "second.mp4";
  fs::copy_file(testing::test_media("clip_av.mp4"), first);
  fs::copy_file(testing::test_media("clip_av.mp4"), second);
  const Launched run =
      launch({"convert", "--input", first.string(), "--input", second.string(), "--input",
              long_clip().string(), "--video-codec", "h265", "--out-dir", "out", "--json"},
             dir_.path(), streams_.path(), {}, {},
             {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
  const pid_t engine = engine_behind(run.pid);
  ASSERT_GT(engine, 0);
  bool third = false;
  for (int i = 0; i < 12000 && !third; ++i) {
    const std::string jobs = testing::read_file(dir_ / "jobs");
    third = std::count(jobs.begin(), jobs.end(), '\n') >= 3;
    if (!third) ::usleep(10000);
  }
  ASSERT_TRUE(third) << testing::read_file(run.err);
  ::sleep(2);
  EXPECT_THAT(zombies_beside(engine), ::testing::IsEmpty()) << "after two finished jobs";
  ::kill(engine, SIGINT);
  ::sleep(2);
  if (testing::process_state(engine) != '\0') {
    EXPECT_THAT(zombies_beside(engine), ::testing::IsEmpty()) << "after the cancel";
  }
  EXPECT_EQ(wait_exit(run.pid), 1);
}

// What a killed run staged in an output folder (a half encode) is removed by
// the next run that publishes there; staging of a live run is left alone.
TEST_F(Lifetime, NextRunSweepsStagingAKilledRunLeft) {
  auto [killed, tool] = start_long_encode();
  ASSERT_GT(tool, 0);
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(wait_exit(killed.pid), -SIGKILL);
  EXPECT_TRUE(testing::process_gone_soon(tool));
  auto hidden = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "out"))
      if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename());
    return names;
  };
  ASSERT_EQ(hidden().size(), 1u);

  fs::remove(dir_ / "ffmpeg.pid");
  auto [live, live_tool] = start_long_encode();
  ASSERT_GT(live_tool, 0);
  testing::TempDir next_streams;
  const Launched next = launch({"convert", "--input", testing::test_media("clip_av.mp4").string(),
                                "--out-dir", "out", "--json"},
                               dir_.path(), next_streams.path());
  EXPECT_EQ(wait_exit(next.pid), 0) << testing::read_file(next.out);
  // Only the live run's staging is left beside the new result.
  EXPECT_EQ(hidden().size(), 1u);
  ::kill(live.pid, SIGTERM);
  EXPECT_EQ(wait_exit(live.pid), 1);
  EXPECT_THAT(hidden(), ::testing::IsEmpty());
  EXPECT_EQ(entries(dir_ / "out").size(), 1u);
}

TEST_F(Lifetime, ClosedStandardStreamsDoNotStopTheRun) {
  const Launched run = launch({"convert", "--input", testing::test_media("clip_av.mp4").string(),
                               "--out-dir", "out", "--jsonl-progress"},
                              dir_.path(), streams_.path(), {Stream::kClosed}, {Stream::kClosed});
  EXPECT_EQ(wait_exit(run.pid), 0);
  EXPECT_EQ(entries(dir_ / "out").size(), 1u);
}

// A log reader that stalls (a paused terminal) costs the engine bounded
// memory; the run finishes once the reader goes on.
TEST_F(Lifetime, UnreadStandardErrorKeepsMemoryBounded) {
  testing::ScopedEnv flood("VLMR_FAKE_FLOOD", "200000000");
  testing::ScopedEnv done("VLMR_FAKE_FLOOD_DONE", (dir_ / "flooded").string());
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const Launched run = launch({"convert", "--input", testing::test_media("clip_av.mp4").string(),
                               "--out-dir", "out", "--json"},
                              dir_.path(), streams_.path(), {}, {Stream::kFd, pipe_fds[1]});
  ::close(pipe_fds[1]);
  for (int i = 0; i < 60000 && !fs::exists(dir_ / "flooded"); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(dir_ / "flooded"));
  // Peak resident memory so far, in kB.
  std::ifstream status("/proc/" + std::to_string(run.pid) + "/status");
  long peak_kb = -1;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::stol(line.substr(6));
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 64 * 1024);

  std::string log;
  char buffer[65536];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    if (log.size() < (1u << 20)) log.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  EXPECT_EQ(wait_exit(run.pid), 0) << testing::read_file(run.out);
  EXPECT_THAT(log, ::testing::HasSubstr("줄을 건너뛰었습니다"));
  EXPECT_EQ(entries(dir_ / "out").size(), 1u);
}

TEST_F(Lifetime, ParallelRunsIntoOneFolderAllPublish) {
  std::vector<Launched> runs;
  std::vector<testing::TempDir> streams(10);
  for (auto& s : streams)
    runs.push_back(launch({"convert", "--input", testing::test_media("clip_av.mp4").string(),
                           "--out-dir", "out", "--json"},
                          dir_.path(), s.path()));
  std::set<std::string> results;
  for (const Launched& run : runs) {
    EXPECT_EQ(wait_exit(run.pid), 0) << testing::read_file(run.out);
    const Json envelope = Json::parse(testing::read_file(run.out), nullptr, false);
    if (envelope.is_object() && envelope["data"].is_object())
      results.insert(envelope["data"]["outputPath"].get<std::string>());
  }
  EXPECT_EQ(results.size(), 10u);
  EXPECT_EQ(entries(dir_ / "out").size(), 10u);
}

}  // namespace
}  // namespace vlmr
