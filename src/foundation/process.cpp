#include "foundation/process.h"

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
#include "foundation/file_publish.h"
#include "foundation/media_input.h"
#include "foundation/pinned_files.h"
#include "foundation/stall_watch.h"
#include "foundation/stream_lines.h"
#include "foundation/terminal_stops.h"
#include "foundation/text.h"
#include "foundation/tool_memory.h"
#include "foundation/tool_supervisor.h"

extern char** environ;

namespace vlmr {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using tool_supervisor::kSupervisorStopSignal;
using tool_supervisor::StartReport;
using tool_supervisor::ToolLaunch;

// One started child: its pid, the read ends of its two pipes and, where the
// kernel offers one, a pidfd to wake on exit. A supervised run's child is
// the supervisor (see spawn_child): `report` carries the tool's wait
// status, `tool_slot` holds the tool's process group for the terminal's
// stop signals, and `stack` is the supervisor's stack, which may only go
// once the supervisor has been reaped.
struct Child {
  pid_t pid = -1;
  pid_t tool = -1;  // a supervised run's tool, leader of its process group
  int out = -1;
  int err = -1;
  int pidfd = -1;
  int report = -1;
  int tool_slot = -1;
  bool reaped = false;
  // A supervised run's place under the program's memory watch.
  WatchedRun memory;
  std::unique_ptr<std::max_align_t[]> stack;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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

// How a child is started: the runners put the tool under a supervisor that
// leads a process group of its own and give it a pipe for standard error; a
// streaming child keeps the application's group, has no supervisor and sends
// standard error to /dev/null.
struct SpawnShape {
  bool supervised = true;
  bool error_pipe = true;
};

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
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
                const EnvPairs& extra_env, Child& child, SpawnShape shape = {}) {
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
    auto watched = WatchedRun::watch(pid, child.tool);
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

// The two readers of one run. A tool may leave a process behind, outside
// its group, that holds the pipes open; once the tool is gone the readers
// get a short grace to reach the end of their streams, then are told to
// stop through `stop`, so the run never hangs on them.
struct RunReaders {
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mutex;
  std::condition_variable all_done;
  int running = 0;

  RunReaders() = default;
  RunReaders(const RunReaders&) = delete;
  RunReaders& operator=(const RunReaders&) = delete;
  ~RunReaders() {
    if (stop >= 0) ::close(stop);
  }
  void started() {
    const std::lock_guard lock(mutex);
    ++running;
  }
  void finished() {
    {
      const std::lock_guard lock(mutex);
      --running;
    }
    all_done.notify_all();
  }
  void wind_down(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex);
    if (all_done.wait_for(lock, grace, [&] { return running == 0; })) return;
    const std::uint64_t one = 1;
    (void)!::write(stop, &one, sizeof one);
  }
};

// How long readers may go on once the tool has exited by itself, and once
// it was killed (a cancel must end the run well within a second).
constexpr std::chrono::milliseconds kReaderGraceAfterExit{1000};
constexpr std::chrono::milliseconds kReaderGraceAfterKill{250};

// What a reader thread hands back; `abnormal` marks a reader that ended by
// an exception rather than by returning.
template <class T>
struct ReaderSlot {
  std::optional<Result<T>> result;
  bool abnormal = false;
};

template <class T, class Body>
Result<std::thread> start_reader(std::shared_ptr<RunReaders> readers,
                                 std::shared_ptr<ReaderSlot<T>> slot, Body body) {
  readers->started();
  try {
    return std::thread([readers, slot, body = std::move(body)]() mutable {
      try {
        slot->result.emplace(body());
      } catch (...) {
        slot->abnormal = true;
      }
      readers->finished();
    });
  } catch (const std::exception& e) {
    readers->finished();
    return fail(fmt::format("출력 읽기 스레드를 시작할 수 없습니다: {}", e.what()));
  }
}

// Reads the whole stream but keeps at most limit + 1 bytes; more than
// `limit` sets the abort flag.
Result<std::string> read_capped(int fd, int stop_fd, std::size_t limit, std::atomic<bool>& abort) {
  stream_lines::StoppableReader reader{fd, stop_fd};
  std::string data;
  char buffer[65536];
  Status status;
  for (;;) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - data.size());
    if (want == 0) break;
    const ssize_t n = reader.read(buffer, want);
    if (n < 0) {
      status = fail(last_io_error_text());
      break;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!status || data.size() > limit) abort.store(true);
  if (!status) return std::move(status).take_error();
  return data;
}

std::chrono::milliseconds until(Clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  return std::min(left, cap);
}

// Starts the two reader threads of a run; when either cannot start, the
// child is killed and whatever was started is wound down.
template <class Out, class Err>
Status start_readers(Child& child, RunReaders& readers, Out out_body, Err err_body,
                     std::optional<std::thread>& out, std::optional<std::thread>& err) {
  auto out_thread = std::move(out_body)();
  if (!out_thread) {
    stop_and_reap(child);
    close_fd(child.out);
    close_fd(child.err);
    close_fd(child.pidfd);
    return std::move(out_thread).take_error();
  }
  out.emplace(std::move(*out_thread));
  auto err_thread = std::move(err_body)();
  if (!err_thread) {
    stop_and_reap(child);
    close_fd(child.err);
    readers.wind_down(kReaderGraceAfterKill);
    out->join();
    close_fd(child.pidfd);
    return std::move(err_thread).take_error();
  }
  err.emplace(std::move(*err_thread));
  return {};
}

enum class Stop { None, Cancelled, Aborted, TimedOut, Stalled, WaitFailed };

struct Supervision {
  Stop stop = Stop::None;
  int wait_status = 0;     // when the child exited by itself
  std::string wait_error;  // when its state could not be read
  // The bytes the tool's group held when the memory watch ended it.
  std::optional<std::uint64_t> memory_ended;
};

// The stall limit of the runs started from now on, in nanoseconds.
std::atomic<std::int64_t> g_progress_stall_nanos{
    std::chrono::nanoseconds(kProgressStallLimit).count()};

// Waits for the child, checking the cancel flag, the readers' abort flag,
// the deadline and the progress of a run that reports it (with what its
// tool's group does besides) every `period` (waking early when the child
// exits). The tool's whole process group is
// killed on every way out: by the supervisor, which ends only once it has
// done so. Time the engine spent stopped by the terminal moves the deadline
// on.
Supervision supervise(Child& child, const CancelFlag& cancel, const std::atomic<bool>& abort,
                      Clock::time_point given_deadline, std::chrono::milliseconds period,
                      stream_lines::ProgressWatch* watch = nullptr, std::int64_t stall_nanos = 0,
                      bool activity_is_work = true) {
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
        result.memory_ended = child.memory.ended_holding();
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
// The text a run that was stopped ends with; nothing when the child exited
// by itself. The two runners word an overflow and a time-out differently;
// only a streaming run can stall.
std::optional<std::string> stop_text_of(const Supervision& run, std::string_view aborted,
                                        std::string_view timed_out, std::string_view stalled = {}) {
  switch (run.stop) {
    case Stop::None:
      return std::nullopt;
    case Stop::Cancelled:
      return std::string(kCancelledText);
    case Stop::Aborted:
      return std::string(aborted);
    case Stop::TimedOut:
      return std::string(timed_out);
    case Stop::Stalled:
      return std::string(stalled);
    case Stop::WaitFailed:
      return run.wait_error;
  }
  return std::nullopt;
}

// The text of a limit a run reached: "{limit}: {tool}", with
// " · {action} · {file}" for a run that says what it does.
std::string limit_text(std::string_view limit, const fs::path& program, const ToolTask& task) {
  std::string text = fmt::format("{}: {}", limit, utf8_lossy(program.filename().native()));
  if (!task.action.empty())
    text += fmt::format(" · {} · {}", task.action,
                        utf8_lossy((task.file.empty() ? program : task.file).native()));
  return text;
}

// "도구 메모리 제한 초과 ({N} MiB): {tool}" with what the tool's group held
// when the memory watch ended it, and the task as limit_text.
std::string memory_limit_text(std::uint64_t held, const fs::path& program, const ToolTask& task) {
  return limit_text(fmt::format("도구 메모리 제한 초과 ({} MiB)", held >> 20), program, task);
}

std::string time_limit_text(std::string_view limit, std::chrono::nanoseconds time_limit,
                            const fs::path& program, const ToolTask& task) {
  return limit_text(
      fmt::format("{} ({:g}초)", limit, std::chrono::duration<double>(time_limit).count()), program,
      task);
}

}  // namespace

namespace runner_seams {
void set_progress_stall_limit(std::optional<std::chrono::milliseconds> limit) {
  g_progress_stall_nanos.store(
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

Result<ToolOutput> run_tool_with_limits(const fs::path& program,
                                        const std::vector<std::string>& args,
                                        const CancelFlag& cancel,
                                        std::chrono::nanoseconds time_limit,
                                        std::size_t stdout_limit, const ToolTask& task) {
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  // The checked inputs of this thread's operation are read through their
  // pins, held until the run ends.
  auto staged = stage_tool_arguments(args);
  if (!staged) return std::move(staged).take_error();
  Child child;
  if (int e = spawn_child(program, staged->args, {}, child); e != 0) return fail(io_error_text(e));

  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto readers = std::make_shared<RunReaders>();
  auto out_slot = std::make_shared<ReaderSlot<std::string>>();
  auto err_slot = std::make_shared<ReaderSlot<std::string>>();
  const int out_fd = child.out, err_fd = child.err, stop_fd = readers->stop;
  std::optional<std::thread> out_thread, err_thread;
  auto started = start_readers(
      child, *readers,
      [&] {
        return start_reader(readers, out_slot, [out_fd, stop_fd, stdout_limit, abort] {
          return read_capped(out_fd, stop_fd, stdout_limit, *abort);
        });
      },
      [&] {
        return start_reader(readers, err_slot, [err_fd, stop_fd, abort] {
          return read_capped(err_fd, stop_fd, kToolStderrLimit, *abort);
        });
      },
      out_thread, err_thread);
  if (!started) return std::move(started).take_error();

  const Supervision run =
      supervise(child, cancel, *abort, Clock::now() + time_limit, std::chrono::milliseconds(10));
  // The frames fed to the tool are part of its outcome: a feed that failed
  // ended its input early.
  Status fed = staged->finish_feeds();
  const std::string output_limit = limit_text("도구 출력 크기 제한 초과", program, task);
  std::optional<std::string> stop_text = stop_text_of(
      run, output_limit, time_limit_text("도구 응답 시간 제한 초과", time_limit, program, task));
  const int wait_status = run.wait_status;

  readers->wind_down(stop_text ? kReaderGraceAfterKill : kReaderGraceAfterExit);
  out_thread->join();
  if (out_slot->abnormal || !out_slot->result->ok()) {
    // The error reader finishes on its own; its slot outlives this call.
    err_thread->detach();
    if (out_slot->abnormal) return fail("출력 읽기 실패");
    return std::move(*out_slot->result).take_error();
  }
  err_thread->join();
  if (err_slot->abnormal) return fail("오류 읽기 실패");
  if (!err_slot->result->ok()) return std::move(*err_slot->result).take_error();
  if (stop_text) return fail(std::move(*stop_text));
  if (run.memory_ended) return fail(memory_limit_text(*run.memory_ended, program, task));
  if (!fed) return std::move(fed).take_error();

  ToolOutput output{std::move(out_slot->result->value()), std::move(err_slot->result->value())};
  if (output.std_out.size() > stdout_limit || output.std_err.size() > kToolStderrLimit)
    return fail(output_limit);
  output.std_err = staged->user_text(std::move(output.std_err));
  if (!(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0))
    return fail(fmt::format("도구 실행 실패 ({}): {}", exit_status_text(wait_status),
                            utf8_lossy(output.std_err)));
  if (auto failed = image_decode_failure(args, output.std_err)) return fail(std::move(*failed));
  return output;
}

Result<StreamOutput> run_tool_streaming(const fs::path& program,
                                        const std::vector<std::string>& args,
                                        const EnvPairs& extra_env,
                                        std::optional<double> duration_seconds,
                                        const CancelFlag& cancel, const ProgressSender& progress,
                                        const ToolTask& task) {
  using namespace stream_lines;
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  auto staged = stage_tool_arguments(args, extra_env);
  if (!staged) return std::move(staged).take_error();
  Child child;
  if (int e = spawn_child(program, staged->args, staged->env, child); e != 0)
    return fail(fmt::format("{} 실행 실패: {}", program.native(), io_error_text(e)));

  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto watch = std::make_shared<ProgressWatch>();
  // A run given a duration reports progress from its start; a download from
  // its first progress line.
  if (duration_seconds) watch->moved();
  const std::int64_t stall_nanos = g_progress_stall_nanos.load();
  auto out_state = std::make_shared<StdoutState>(StdoutState{
      .duration = duration_seconds, .progress = progress, .cancel = cancel, .watch = watch});
  auto err_state = std::make_shared<StderrState>();
  err_state->progress = progress;
  err_state->user_names = staged->names;
  err_state->reads_pictures = !image_inputs(args).empty();
  auto out_slot = std::make_shared<ReaderSlot<std::monostate>>();
  auto err_slot = std::make_shared<ReaderSlot<std::monostate>>();
  int out_fd = child.out, err_fd = child.err;

  auto readers = std::make_shared<RunReaders>();
  auto reader = [abort, stop_fd = readers->stop](int fd, std::size_t limit, auto state, auto handle,
                                                 auto finish) {
    return [=]() -> Result<std::monostate> {
      auto read = read_child_lines(
          fd, limit, *abort, [&](std::string_view line) { handle(*state, line); }, stop_fd);
      finish(*state);
      // The reader's copy of the sender goes as soon as the stream ends.
      state->progress = ProgressSender();
      if (!read) return std::move(read).take_error();
      return std::monostate{};
    };
  };
  std::optional<std::thread> out_thread, err_thread;
  auto started = start_readers(
      child, *readers,
      [&] {
        return start_reader(
            readers, out_slot,
            reader(
                out_fd, kStdoutLineLimit, out_state,
                [](StdoutState& s, std::string_view l) { handle_stdout_line(s, l); },
                [](StdoutState&) {}));
      },
      [&] {
        return start_reader(
            readers, err_slot,
            reader(
                err_fd, kStderrLineLimit, err_state,
                [](StderrState& s, std::string_view l) { handle_stderr_line(s, l); },
                [](StderrState& s) { finish_stderr_lines(s); }));
      },
      out_thread, err_thread);
  if (!started) return std::move(started).take_error();

  // One nanosecond past 24 hours: exactly 24 hours still counts as in time.
  constexpr std::chrono::seconds kJobTimeLimit{86400};
  const auto deadline = Clock::now() + kJobTimeLimit + std::chrono::nanoseconds(1);
  const Supervision run = supervise(child, cancel, *abort, deadline, std::chrono::milliseconds(30),
                                    watch.get(), stall_nanos, !loops_an_input(args));
  Status fed = staged->finish_feeds();
  std::optional<std::string> stop_text =
      stop_text_of(run, limit_text("도구 출력 읽기 실패 또는 크기 제한 초과", program, task),
                   time_limit_text("작업 시간 제한 초과", kJobTimeLimit, program, task),
                   run.stop == Stop::Stalled ? stall_text(program, args, stall_nanos, task) : "");
  readers->wind_down(stop_text ? kReaderGraceAfterKill : kReaderGraceAfterExit);
  out_thread->join();
  err_thread->join();

  const int wait_status = run.wait_status;
  if (stop_text) return fail(std::move(*stop_text));
  if (run.memory_ended) return fail(memory_limit_text(*run.memory_ended, program, task));
  if (out_slot->abnormal) return fail("출력 읽기 작업 실패");
  if (!out_slot->result->ok()) return std::move(*out_slot->result).take_error();
  if (err_slot->abnormal) return fail("로그 읽기 작업 실패");
  if (!err_slot->result->ok()) return std::move(*err_slot->result).take_error();
  if (!fed) return std::move(fed).take_error();
  if (!(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0))
    return fail(fmt::format("{} 실패 ({}): {}", program.native(), exit_status_text(wait_status),
                            err_state->joined()));
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  if (auto failed = image_decode_failure(args, err_state->decoder_complaint))
    return fail(std::move(*failed));
  return StreamOutput{std::move(out_state->capture), err_state->joined()};
}

StreamingChild::StreamingChild(StreamingChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      memory_(std::move(other.memory_)) {}

StreamingChild& StreamingChild::operator=(StreamingChild&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    close_fd(stdout_);
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    memory_ = std::move(other.memory_);
  }
  return *this;
}

StreamingChild::~StreamingChild() {
  kill_and_wait();
  close_fd(stdout_);
}

Result<StreamingChild> StreamingChild::start(const fs::path& program,
                                             const std::vector<std::string>& args) {
  Child child;
  if (int e = spawn_child(program, args, {}, child,
                          SpawnShape{.supervised = false, .error_pipe = false});
      e != 0)
    return fail(io_error_text(e));
  close_fd(child.pidfd);
  StreamingChild started;
  started.pid_ = std::exchange(child.pid, -1);
  started.stdout_ = std::exchange(child.out, -1);
  auto watched = WatchedRun::watch_child(started.pid_);
  if (!watched) return std::move(watched).take_error();  // `started` kills the child
  started.memory_ = std::move(*watched);
  return started;
}

int StreamingChild::take_stdout() { return std::exchange(stdout_, -1); }

std::optional<std::uint64_t> StreamingChild::memory_ended() const {
  return memory_.ended_holding();
}

Result<std::optional<int>> StreamingChild::try_wait() {
  if (status_) return std::optional<int>(*status_);
  if (pid_ < 0) return std::optional<int>();
  // Looked at first without reaping: the child leaves the memory watch
  // before its pid is given back.
  siginfo_t info{};
  int looked;
  do {
    looked = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (looked < 0 && errno == EINTR);
  if (looked < 0) return fail(last_io_error_text());
  if (info.si_pid == 0) return std::optional<int>();
  memory_.leave();
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(last_io_error_text());
  if (got == 0) return std::optional<int>();
  status_ = status;
  return std::optional<int>(status);
}

void StreamingChild::kill_and_wait() {
  if (pid_ < 0 || status_) return;
  memory_.leave();
  // Only the child itself: it shares the application's process group.
  ::kill(pid_, SIGKILL);
  status_ = reap(pid_);
}

}  // namespace vlmr
