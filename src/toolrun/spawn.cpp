#include "toolrun/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "toolrun/stall_watch.h"
#include "toolrun/stream_lines.h"
#include "toolrun/terminal_stops.h"
#include "toolrun/tool_memory.h"
#include "toolrun/tool_supervisor.h"

extern char** environ;

namespace vlmr {
namespace fs = std::filesystem;

namespace spawning {
namespace {

using tool_supervisor::kSupervisorStopSignal;
using tool_supervisor::StartReport;
using tool_supervisor::ToolLaunch;

// The soft descriptor limit the program started with, read before main. The
// server raises its own; every tool starts with this one again, as it would
// have without the engine.
const rlim_t g_started_descriptor_limit = [] {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}();

// Fills in the descriptor limit a tool is to start with, when it is not the
// engine's own now.
void set_tool_descriptor_limit(ToolLaunch& launch) {
  rlimit now{};
  if (g_started_descriptor_limit == RLIM_INFINITY || ::getrlimit(RLIMIT_NOFILE, &now) != 0 ||
      now.rlim_cur == g_started_descriptor_limit)
    return;
  launch.descriptor_limit.rlim_max = now.rlim_max;
  launch.descriptor_limit.rlim_cur = now.rlim_max == RLIM_INFINITY
                                         ? g_started_descriptor_limit
                                         : std::min(g_started_descriptor_limit, now.rlim_max);
  launch.restore_descriptor_limit = true;
}

// The paths an exec of `program` tries, in order: the path itself when it
// has a "/", else each PATH entry joined with it, the way execvp searches.
// Built before the child starts, because it may only make async-signal-safe
// calls.
std::vector<std::string> exec_candidates(const fs::path& program) {
  const std::string& name = program.native();
  if (name.empty() || name.find('/') != std::string::npos) return {name};
  const char* search = std::getenv("PATH");
  std::string_view dirs = search ? search : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (;;) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    candidates.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return candidates;
}

// Reaps the child and gives the tool's wait status: the one its supervisor
// reported, else (a supervisor that was killed, an unsupervised child) the
// child's own. The run leaves the memory watch first, so the watch never
// signals a reaped pid.
int reap_child(Child& child) {
  release_tool_group(child.tool_slot);
  child.memory.leave();
  int status = reap(child.pid);
  child.reaped = true;
  if (child.report >= 0) {
    // Non-blocking: a descriptor copy held for a moment by another run's
    // starting child must not make this wait.
    ::fcntl(child.report, F_SETFL, O_NONBLOCK);
    tool_supervisor::EndReport reported;
    ssize_t n;
    do {
      n = ::read(child.report, &reported, sizeof reported);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof reported)) status = reported.status;
    close_fd(child.report);
  }
  return status;
}

// How long the engine gives a supervisor it asked to stop before it kills
// it; the supervisor's own cleanup is bounded well below this.
constexpr std::chrono::milliseconds kSupervisorStopGrace{5000};

bool child_ended_within(const Child& child, std::chrono::milliseconds grace) {
  const auto until = Clock::now() + grace;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno != EINTR;  // nothing left to wait for
    if (info.si_pid != 0) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 10));
    if (child.pidfd >= 0) {
      pollfd pfd{child.pidfd, POLLIN, 0};
      ::poll(&pfd, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
  }
}

enum class ChildState { Running, Exited, Failed };

// Looks without reaping (WNOWAIT): the zombie keeps the pid, so the group
// kill that follows can never reach a reused process group.
ChildState check_child(const Child& child, int& error) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == 0 ? ChildState::Running : ChildState::Exited;
    if (errno == EINTR) continue;
    error = errno;
    return ChildState::Failed;
  }
}

// Sleeps up to `period`, waking early when the child exits.
void wait_a_little(const Child& child, std::chrono::milliseconds period) {
  if (period.count() <= 0) return;
  if (child.pidfd >= 0) {
    pollfd pfd{child.pidfd, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(period.count()));
  } else {
    std::this_thread::sleep_for(period);
  }
}

std::chrono::milliseconds until(Clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  return std::min(left, cap);
}

// The stall limit of the runs started from now on, in nanoseconds.
std::atomic<std::int64_t> g_progress_stall_nanos{
    std::chrono::nanoseconds(kProgressStallLimit).count()};

}  // namespace

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Stops a supervised run: the supervisor kills the tool's group and reaps
// all of it; only one that does not end in time is killed itself.
int stop_and_reap(Child& child) {
  ::kill(child.pid, kSupervisorStopSignal);
  if (!child_ended_within(child, kSupervisorStopGrace)) ::kill(child.pid, SIGKILL);
  return reap_child(child);
}

Child::~Child() {
  // Every runner path reaps; this only guards the supervisor's stack, which
  // must never be freed under a running supervisor.
  if (pid > 0 && !reaped) stop_and_reap(*this);
  close_fd(report);
}

// Starts `program` with stdin from /dev/null and its output streams to new
// pipes, tied to the engine's life. Returns 0 or the errno of the failure.
int spawn_child(const fs::path& program, const std::vector<std::string>& args,
                const EnvPairs& extra_env, Child& child, SpawnShape shape) {
  int out_pipe[2], err_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd :
         {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &report_pipe[0], &report_pipe[1]})
      close_fd(*fd);
  };
  // O_CLOEXEC keeps runs started at the same time on other threads from
  // inheriting these pipes and holding them open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno;
  if ((shape.error_pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      (shape.supervised && ::pipe2(report_pipe, O_CLOEXEC) != 0)) {
    const int e = errno;
    close_all();
    return e;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!extra_env.empty()) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry = *e;
      std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [key, value] : extra_env) replaced = replaced || key == name;
      if (!replaced) envp.push_back(*e);
    }
    for (const auto& [key, value] : extra_env) env_storage.push_back(key + "=" + value);
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const std::vector<std::string> candidates = exec_candidates(program);
  std::vector<const char*> candidate_texts;
  for (const std::string& candidate : candidates) candidate_texts.push_back(candidate.c_str());
  candidate_texts.push_back(nullptr);

  // The children share the engine's memory (as posix_spawn's child does): a
  // fork would copy the page tables of a process with several threads, make
  // every later write of theirs a copy-on-write fault and interrupt each CPU
  // they run on, which costs more than the tool's own start on a busy or
  // virtual machine. An unsupervised child holds this thread until it has
  // exec'd (CLONE_VFORK); a supervisor runs on, on a stack of its own, and
  // this thread waits for its first report instead.
  constexpr std::size_t kStackWords = 64 * 1024 / sizeof(std::max_align_t);
  volatile int exec_error = 0;
  ToolLaunch launch{
      ::getpid(),  candidate_texts.data(), argv.data(), env, out_pipe[1], err_pipe[1], true,
      &exec_error, report_pipe[1]};
  auto stack = std::make_unique_for_overwrite<std::max_align_t[]>(2 * kStackWords);
  launch.tool_stack_top = stack.get() + kStackWords;
  int tool_slot = shape.supervised ? reserve_tool_group() : -1;
  if (tool_slot >= 0) {
    launch.group_slot = tool_group_cell(tool_slot);
    launch.terminal_stopping = terminal_stopping_flag();
  }
  set_tool_descriptor_limit(launch);
  // Every signal stays blocked from the clone until the child has reset its
  // dispositions, so no handler of the engine ever runs in the child; the
  // supervisor keeps them blocked for good and takes its two by waiting.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      shape.supervised
          ? ::clone(
                [](void* arg) -> int {
                  tool_supervisor::supervise_tool(*static_cast<const ToolLaunch*>(arg));
                },
                stack.get() + 2 * kStackWords, CLONE_VM | SIGCHLD, &launch)
          : ::clone(
                [](void* arg) -> int {
                  tool_supervisor::exec_tool(*static_cast<const ToolLaunch*>(arg));
                },
                launch.tool_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
  const int fork_error = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report_pipe[1]);

  int error = fork_error;
  if (pid > 0 && shape.supervised) {
    // The tool has exec'd or failed to by the time the supervisor reports;
    // a supervisor that ends without a report was killed.
    StartReport started;
    ssize_t n;
    do {
      n = ::read(report_pipe[0], &started, sizeof started);
    } while (n < 0 && errno == EINTR);
    error = n == static_cast<ssize_t>(sizeof started) ? started.error : ECHILD;
    child.tool = started.tool;
  } else if (pid > 0) {
    error = exec_error;
    if (error == 0) tool_supervisor::raise_oom_score(pid);
  }
  if (error != 0) {
    if (pid > 0) reap(pid);
    release_tool_group(tool_slot);
    close_all();
    return error;
  }
  child.tool_slot = tool_slot;
  child.pid = pid;
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  child.report = report_pipe[0];
  if (shape.supervised) child.stack = std::move(stack);
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (shape.supervised) {
    // No run goes on without the watch: one it could not join is stopped.
    auto watched = WatchedRun::watch(pid, child.tool, shape.memory_bound, shape.log);
    if (!watched) {
      stop_and_reap(child);
      close_fd(child.out);
      close_fd(child.err);
      close_fd(child.pidfd);
      return EAGAIN;
    }
    child.memory = std::move(*watched);
  }
  return 0;
}

std::int64_t progress_stall_nanos() { return g_progress_stall_nanos.load(); }

// Waits for the child, checking the cancel flag, the readers' abort flag,
// the deadline and the progress of a run that reports it (with what its
// tool's group does besides) every `period` (waking early when the child
// exits). The tool's whole process group is
// killed on every way out: by the supervisor, which ends only once it has
// done so. Time the engine spent stopped by the terminal moves the deadline
// on.
Supervision supervise(Child& child, const CancelFlag& cancel, const std::atomic<bool>& abort,
                      Clock::time_point given_deadline, std::chrono::milliseconds period,
                      stream_lines::ProgressWatch* watch, std::int64_t stall_nanos,
                      bool activity_is_work) {
  Supervision result;
  const std::int64_t stopped_before = terminal_stopped_nanos();
  ActivityWatch activity(child.pid, child.tool, watch, stall_nanos, activity_is_work);
  for (;;) {
    // The clock first, then the stop under way, then the stopped time: the
    // engine's threads go on together after a stop, and until the stop's
    // time is counted (the flag clears after that) no limit is judged, so
    // a stop never ends a tool as timed out or stalled.
    const Clock::time_point now = Clock::now();
    const bool stop_uncounted = terminal_stopping_flag()->load();
    const Clock::time_point deadline =
        given_deadline + std::chrono::nanoseconds(terminal_stopped_nanos() - stopped_before);
    const bool timed_out = !stop_uncounted && now >= deadline;
    const bool stalled = !stop_uncounted && activity.stalled(now);
    if (cancel.is_set() || abort.load() || timed_out || stalled) {
      stop_and_reap(child);
      result.stop = cancel.is_set() ? Stop::Cancelled
                    : abort.load()  ? Stop::Aborted
                    : stalled       ? Stop::Stalled
                                    : Stop::TimedOut;
      break;
    }
    int error = 0;
    ChildState state = check_child(child, error);
    if (state == ChildState::Exited) {
      result.wait_status = reap_child(child);
      // A tool that finished before the watch's stop reached it keeps its
      // result.
      if (!(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0))
        result.memory_ended = child.memory.ended();
      break;
    }
    if (state == ChildState::Failed) {
      stop_and_reap(child);
      result.stop = Stop::WaitFailed;
      result.wait_error = io_error_text(error);
      break;
    }
    wait_a_little(child, until(deadline, period));
  }
  close_fd(child.pidfd);
  return result;
}

}  // namespace spawning

namespace runner_seams {
void set_progress_stall_limit(std::optional<std::chrono::milliseconds> limit) {
  spawning::g_progress_stall_nanos.store(
      std::chrono::nanoseconds(limit ? std::chrono::nanoseconds(*limit) : kProgressStallLimit)
          .count());
}
}  // namespace runner_seams

Result<int> spawn_detached(const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.push_back(program.native());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(io_error_text(rc));
  return static_cast<int>(pid);
}

Status spawn_unwaited(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(io_error_text(rc));
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it stays a zombie
    // until this process ends.
  }
  return {};
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status: {}", status);
}

}  // namespace vlmr
