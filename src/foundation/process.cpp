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
#include "foundation/pinned_files.h"
#include "foundation/text.h"

extern char** environ;

namespace vlmr {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One started child: its pid, the read ends of its two pipes and, where the
// kernel offers one, a pidfd to wake on exit. A supervised run's child is
// the supervisor (see spawn_child): `report` carries the tool's wait
// status, `tool_slot` holds the tool's process group for the terminal's
// stop signals, and `stack` is the supervisor's stack, which may only go
// once the supervisor has been reaped.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int pidfd = -1;
  int report = -1;
  int tool_slot = -1;
  bool reaped = false;
  std::unique_ptr<std::max_align_t[]> stack;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
};

// The process groups of the running tools, for the terminal's stop signals
// (Ctrl-Z): a tool leads a group of its own, outside the engine's, so the
// terminal's SIGTSTP reaches only the engine, which passes the stop on.
// Lock-free slots, since the signal handler reads them.
constexpr std::size_t kToolGroupSlots = 1024;
std::atomic<pid_t> g_tool_groups[kToolGroupSlots];
// Handlers sending to the groups right now; a slot is only given back once
// none is, so no handler signals a group after its run let it go. (Between
// the supervisor reaping the tool and the engine noticing, a few
// milliseconds, a stop or continue may reach an empty group id.)
std::atomic<int> g_signalling_groups{0};
// Time the engine spent stopped by the terminal, which no tool's time limit
// counts.
std::atomic<std::int64_t> g_stopped_nanos{0};
// Set while a terminal stop is being passed on and the engine is stopped: a
// supervisor whose tool starts meanwhile stops the tool itself, so a Ctrl-Z
// that lands while a tool starts pauses it too.
std::atomic<bool> g_terminal_stopping{false};
// A slot taken for a tool that has not started yet.
constexpr pid_t kStartingTool = -1;

// A slot for a tool about to start; its supervisor writes the tool's group
// into it as soon as the tool runs.
int reserve_tool_group() {
  for (std::size_t i = 0; i < kToolGroupSlots; ++i) {
    pid_t free_slot = 0;
    if (g_tool_groups[i].compare_exchange_strong(free_slot, kStartingTool))
      return static_cast<int>(i);
  }
  return -1;  // more tools than slots: this one is not stopped with the engine
}

void release_tool_group(int& slot) {
  if (slot < 0) return;
  g_tool_groups[slot].store(0);
  slot = -1;
  for (int i = 0; i < 100000 && g_signalling_groups.load() != 0; ++i) sched_yield();
}

void signal_tool_groups(int sig) {
  g_signalling_groups.fetch_add(1);
  for (auto& slot : g_tool_groups)
    if (const pid_t group = slot.load(); group > 0) ::kill(-group, sig);
  g_signalling_groups.fetch_sub(1);
}

std::int64_t monotonic_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// SIGTSTP, SIGTTIN or SIGTTOU: the tools stop first, then the engine stops
// the way the signal's default would (or not at all, in an orphaned process
// group, as the kernel decides); once continued, the tools continue too.
extern "C" void on_terminal_stop(int sig) {
  const int saved_errno = errno;
  g_terminal_stopping.store(true);
  signal_tool_groups(SIGSTOP);
  const std::int64_t stopped_at = monotonic_nanos();
  struct sigaction default_action {
  }, handler{};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(sig, &default_action, &handler);
  sigset_t just_this, previous;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  ::sigprocmask(SIG_UNBLOCK, &just_this, &previous);
  ::raise(sig);  // returns once continued
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(sig, &handler, nullptr);
  g_stopped_nanos.fetch_add(monotonic_nanos() - stopped_at);
  g_terminal_stopping.store(false);
  signal_tool_groups(SIGCONT);
  errno = saved_errno;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

// Dispositions the engine set for itself (its stop handlers, an ignored
// SIGPIPE or SIGCHLD) must not reach the tools nor the supervisor. The
// signals the system library reserves, SIGKILL and SIGSTOP are skipped: a
// failed call would write errno, which the supervisor shares with the
// engine thread that started it.
void reset_signal_dispositions() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  const int reserved_end = SIGRTMIN;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || (sig >= 32 && sig < reserved_end)) continue;
    ::sigaction(sig, &default_action, nullptr);
  }
}

// System calls for the supervisor once its engine thread runs on: the
// library's wrappers write errno, which lives in the thread record the
// supervisor shares with that thread. Failures come back as -errno.
long raw_syscall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
  long result;
#if defined(__x86_64__)
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a1;
  register long x1 asm("x1") = a2;
  register long x2 asm("x2") = a3;
  register long x3 asm("x3") = a4;
  register long x4 asm("x4") = a5;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  result = x0;
#else
#error "raw_syscall needs this architecture's system call convention"
#endif
  return result;
}

// Closes every descriptor a listing of /proc/self/fd shows at or above
// `first` outside `keep`; false when /proc cannot be read. Async-signal-safe
// (no directory stream, which would allocate).
bool close_listed_descriptors(int first, const int (&keep)[3]) {
  for (int pass = 0; pass < 8; ++pass) {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool closed_any = false;
    alignas(8) char buffer[4096];
    for (;;) {
      const long n =
          raw_syscall(SYS_getdents64, dir, reinterpret_cast<long>(buffer), sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        int fd = 0;
        bool number = entry->d_name[0] != '\0';
        for (const char* c = entry->d_name; *c && number; ++c) {
          number = *c >= '0' && *c <= '9';
          fd = fd * 10 + (*c - '0');
        }
        if (!number || fd < first || fd == dir || fd == keep[0] || fd == keep[1] || fd == keep[2])
          continue;
        ::close(fd);
        closed_any = true;
      }
    }
    ::close(dir);
    // Closing while listing may hide entries from the same pass.
    if (!closed_any) return true;
  }
  return true;
}

// Closes every descriptor from `first` on except those in `keep` (-1 for
// none): what a child inherited from the engine (sockets, other runs'
// pipes, a library's descriptor without close-on-exec) must not stay open
// in it. Where close_range is missing, /proc/self/fd names what is open;
// without either, a bounded sweep of the low numbers is all there is.
void close_descriptors_except(int first, const int (&keep)[3]) {
  int sorted[3] = {keep[0], keep[1], keep[2]};
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (sorted[j] < sorted[i]) std::swap(sorted[i], sorted[j]);
  unsigned low = static_cast<unsigned>(first);
  bool ranges_work = true;
  for (int fd : sorted) {
    if (fd < first || static_cast<unsigned>(fd) < low) continue;
    if (static_cast<unsigned>(fd) > low &&
        raw_syscall(SYS_close_range, low, static_cast<unsigned>(fd) - 1, 0) != 0) {
      ranges_work = false;
      break;
    }
    low = static_cast<unsigned>(fd) + 1;
  }
  if (ranges_work && raw_syscall(SYS_close_range, low, ~0U, 0) == 0) return;
  if (close_listed_descriptors(first, keep)) return;
  constexpr int kBlindSweepEnd = 65536;
  for (int fd = first; fd < kBlindSweepEnd; ++fd)
    if (fd != keep[0] && fd != keep[1] && fd != keep[2]) ::close(fd);
}

// The descriptor a child's extra pipe (the supervisor's report) sits at;
// its streams sit at 0, 1 and 2.
constexpr int kReportFd = 3;

// Leaves the child with /dev/null as standard input, `out_fd` as standard
// output, `err_fd` (or /dev/null) as standard error, `extra_fd` (when not
// -1) at kReportFd, close-on-exec, and nothing else open. What the engine
// holds is closed first, so a table that was full in the engine has room
// here. Returns 0 or the errno of the step that failed; on failure
// `extra_fd` is still open. Async-signal-safe.
int install_child_descriptors(int out_fd, int err_fd, int extra_fd) {
  const int keep[3] = {out_fd, err_fd, extra_fd};
  close_descriptors_except(kReportFd, keep);
  // Above the standard ones, so placing the streams can never overwrite
  // one of them.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return errno;
  const int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, kReportFd + 1);
  const int err = err_fd >= 0 ? ::fcntl(err_fd, F_DUPFD_CLOEXEC, kReportFd + 1) : null_fd;
  const int extra = extra_fd >= 0 ? ::fcntl(extra_fd, F_DUPFD_CLOEXEC, kReportFd + 1) : -1;
  if (out < 0 || err < 0 || (extra_fd >= 0 && extra < 0)) return errno;
  if (::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) return errno;
  if (extra >= 0 && ::dup3(extra, kReportFd, O_CLOEXEC) < 0) return errno;
  const int none[3] = {-1, -1, -1};
  close_descriptors_except(extra >= 0 ? kReportFd + 1 : kReportFd, none);
  return 0;
}

// What a child needs up to its exec. It runs in the engine's memory (or the
// supervisor's, which is the same), so it only reads this record and writes
// nothing but `exec_error`.
struct ToolLaunch {
  pid_t parent = -1;
  const std::vector<std::string>* candidates = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int out_fd = -1, err_fd = -1;
  // Unsupervised: the tool resets its dispositions and installs its streams
  // itself; under a supervisor both are done already, and the tool leads a
  // process group of its own instead.
  bool prepare = true;
  volatile int* exec_error = nullptr;
  // Supervised only: the pipe the supervisor reports on and the top of the
  // tool's stack.
  int report_fd = -1;
  std::max_align_t* tool_stack_top = nullptr;
  // Supervised only: the reserved slot of the tool's process group (see
  // reserve_tool_group), when one was free.
  std::atomic<pid_t>* group_slot = nullptr;
};

// Body of the tool up to exec; only async-signal-safe calls. The errno of a
// failed exec goes to `exec_error`; the parent reads it once this clone
// (CLONE_VFORK) has returned.
[[noreturn]] void exec_tool(const ToolLaunch& launch) {
  if (launch.prepare) reset_signal_dispositions();
  // Tied to its parent's life: if the engine (or the supervisor) dies, even
  // by SIGKILL, the kernel kills the tool. The parent check closes the race
  // of a parent that died before the request was made.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != launch.parent) ::_exit(127);
  if (launch.prepare) {
    if (const int error = install_child_descriptors(launch.out_fd, launch.err_fd, -1); error != 0) {
      *launch.exec_error = error;
      ::_exit(127);
    }
  } else {
    ::setpgid(0, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  for (const std::string& candidate : *launch.candidates) {
    ::execve(candidate.c_str(), launch.argv, launch.envp);
    // As execvp: a directory without the program, or without access to it,
    // moves on to the next one.
    if (errno == EACCES) {
      error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
               errno != ETIMEDOUT) {
      error = errno;
      break;
    }
  }
  *launch.exec_error = error;
  ::_exit(127);
}

// The signal the kernel sends a supervisor when the engine dies, and the
// one the engine sends it to stop the run. From anyone else, while the
// engine lives, it is ignored: a service manager stopping the whole group,
// or a pkill of the program's name, must not kill tools behind the engine's
// back (the engine stops its runs itself, as cancelled).
constexpr int kSupervisorStopSignal = SIGTERM;
// How long a supervisor waits for what its tool left behind to die before
// it gives up on it.
constexpr long kSupervisorCleanupNanos = 2'000'000'000;

// What a supervisor reports first: the tool's exec errno (0 once it runs)
// and its pid, which is also the id of the tool's process group.
struct StartReport {
  int error = 0;
  pid_t tool = -1;
};

long monotonic_nanos_raw() {
  timespec now{};
  raw_syscall(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now));
  return now.tv_sec * 1'000'000'000L + now.tv_nsec;
}

// SIGKILL to every child the supervisor still has: as a subreaper it
// adopts whatever the tool left behind when the tool's process ends.
void kill_remaining_children() {
  const long dir =
      raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/thread-self/children"),
                  O_RDONLY | O_CLOEXEC);
  if (dir < 0) return;
  char buffer[4096];
  long pid = 0;
  bool digits = false;
  for (;;) {
    const long n = raw_syscall(SYS_read, dir, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
        digits = true;
      } else {
        if (digits) raw_syscall(SYS_kill, pid, SIGKILL);
        pid = 0;
        digits = false;
      }
    }
  }
  if (digits) raw_syscall(SYS_kill, pid, SIGKILL);
  raw_syscall(SYS_close, dir);
}

// The supervisor of one tool run: child of the engine, parent of the tool,
// alone in a process group of its own; the tool leads another. It shares
// the engine's memory (no copy of it is made) but keeps its own
// descriptors, and it makes only async-signal-safe calls (raw system calls
// once the engine thread runs on). It reports the tool's start (see
// StartReport), then the tool's wait status, on its report pipe. When the
// tool ends, the engine asks it to stop, or the engine dies (even by
// SIGKILL), it kills the tool's whole group and reaps the tool and whatever
// the tool left behind (it is their subreaper), so nothing outlives the run
// and nothing is left for the engine to reap, even when the engine is
// PID 1 or a subreaper itself.
[[noreturn]] void supervise_tool(const ToolLaunch& launch) {
  reset_signal_dispositions();
  const pid_t engine = launch.parent;
  ::prctl(PR_SET_NAME, "vlmr-supervisor");
  ::prctl(PR_SET_PDEATHSIG, kSupervisorStopSignal);
  if (::getppid() != engine) ::_exit(127);
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  StartReport started;
  if (const int error = install_child_descriptors(launch.out_fd, launch.err_fd, launch.report_fd);
      error != 0) {
    // Reported on the pipe as it came, so the engine names the failure.
    started.error = error;
    (void)!::write(launch.report_fd, &started, sizeof started);
    ::_exit(127);
  }

  volatile int exec_error = 0;
  ToolLaunch tool = launch;
  tool.parent = ::getpid();
  tool.prepare = false;
  tool.exec_error = &exec_error;
  const pid_t pid =
      ::clone([](void* arg) -> int { exec_tool(*static_cast<const ToolLaunch*>(arg)); },
              launch.tool_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &tool);
  started.error = pid < 0 ? errno : exec_error;
  started.tool = pid;
  if (started.error == 0 && launch.group_slot) {
    // The group is known to the stop handler from here on; a stop it passed
    // on before (the engine stopping or stopped) is passed on here, and
    // undone when the engine went on meanwhile.
    launch.group_slot->store(pid);
    if (g_terminal_stopping.load()) {
      raw_syscall(SYS_kill, -pid, SIGSTOP);
      if (!g_terminal_stopping.load()) raw_syscall(SYS_kill, -pid, SIGCONT);
    }
  }
  raw_syscall(SYS_write, kReportFd, reinterpret_cast<long>(&started), sizeof started);
  if (started.error != 0) {
    if (pid > 0) raw_syscall(SYS_wait4, pid, 0, 0, 0);
    raw_syscall(SYS_exit_group, 127);
    __builtin_unreachable();
  }
  // From here on `launch` may be gone: the engine goes on once it has read
  // the report above.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, kSupervisorStopSignal);
  for (;;) {
    siginfo_t info{};
    if (raw_syscall(SYS_waitid, P_PID, pid, reinterpret_cast<long>(&info),
                    WEXITED | WNOHANG | WNOWAIT, 0) == 0 &&
        info.si_pid == pid)
      break;
    // Every signal stays blocked, so this only returns with one of the two.
    if (raw_syscall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&wake),
                    reinterpret_cast<long>(&info), 0, _NSIG / 8) == kSupervisorStopSignal &&
        (info.si_pid == engine || raw_syscall(SYS_getppid) != engine))
      break;
  }
  // The tool is not reaped yet, so its group id cannot have been reused.
  raw_syscall(SYS_kill, -pid, SIGKILL);
  raw_syscall(SYS_kill, pid, SIGKILL);
  // A tool stuck in the kernel past the cleanup still counts as killed.
  int tool_status = SIGKILL;
  const long give_up = monotonic_nanos_raw() + kSupervisorCleanupNanos;
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  for (;;) {
    int status = 0;
    const long reaped =
        raw_syscall(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG | __WALL, 0);
    if (reaped == pid) tool_status = status;
    if (reaped > 0) continue;
    if (reaped < 0) break;  // no child left
    const long left = give_up - monotonic_nanos_raw();
    if (left <= 0) break;
    // Whatever still lives was the tool's: escaped from its group, or
    // stuck in the kernel.
    kill_remaining_children();
    const timespec pause{0, std::min(left, 20'000'000L)};
    raw_syscall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&child_ended), 0,
                reinterpret_cast<long>(&pause), _NSIG / 8);
  }
  raw_syscall(SYS_write, kReportFd, reinterpret_cast<long>(&tool_status), sizeof tool_status);
  raw_syscall(SYS_exit_group, 0);
  __builtin_unreachable();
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
// child's own.
int reap_child(Child& child) {
  release_tool_group(child.tool_slot);
  int status = reap(child.pid);
  child.reaped = true;
  if (child.report >= 0) {
    // Non-blocking: a descriptor copy held for a moment by another run's
    // starting child must not make this wait.
    ::fcntl(child.report, F_SETFL, O_NONBLOCK);
    int reported = 0;
    ssize_t n;
    do {
      n = ::read(child.report, &reported, sizeof reported);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof reported)) status = reported;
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

  // The children share the engine's memory (as posix_spawn's child does): a
  // fork would copy the page tables of a process with several threads, make
  // every later write of theirs a copy-on-write fault and interrupt each CPU
  // they run on, which costs more than the tool's own start on a busy or
  // virtual machine. An unsupervised child holds this thread until it has
  // exec'd (CLONE_VFORK); a supervisor runs on, on a stack of its own, and
  // this thread waits for its first report instead.
  constexpr std::size_t kStackWords = 64 * 1024 / sizeof(std::max_align_t);
  volatile int exec_error = 0;
  ToolLaunch launch{::getpid(),  &candidates, argv.data(), env,           out_pipe[1],
                    err_pipe[1], true,        &exec_error, report_pipe[1]};
  auto stack = std::make_unique_for_overwrite<std::max_align_t[]>(2 * kStackWords);
  launch.tool_stack_top = stack.get() + kStackWords;
  int tool_slot = shape.supervised ? reserve_tool_group() : -1;
  if (tool_slot >= 0) launch.group_slot = &g_tool_groups[tool_slot];
  // Every signal stays blocked from the clone until the child has reset its
  // dispositions, so no handler of the engine ever runs in the child; the
  // supervisor keeps them blocked for good and takes its two by waiting.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      shape.supervised
          ? ::clone([](void* arg) -> int { supervise_tool(*static_cast<const ToolLaunch*>(arg)); },
                    stack.get() + 2 * kStackWords, CLONE_VM | SIGCHLD, &launch)
          : ::clone([](void* arg) -> int { exec_tool(*static_cast<const ToolLaunch*>(arg)); },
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

enum class Stop { None, Cancelled, Aborted, TimedOut, WaitFailed };

struct Supervision {
  Stop stop = Stop::None;
  int wait_status = 0;     // when the child exited by itself
  std::string wait_error;  // when its state could not be read
};

// Waits for the child, checking the cancel flag, the readers' abort flag and
// the deadline every `period` (waking early when the child exits). The
// tool's whole process group is killed on every way out: by the supervisor,
// which ends only once it has done so. Time the engine spent stopped by the
// terminal moves the deadline on.
Supervision supervise(Child& child, const CancelFlag& cancel, const std::atomic<bool>& abort,
                      Clock::time_point given_deadline, std::chrono::milliseconds period) {
  Supervision result;
  const std::int64_t stopped_before = g_stopped_nanos.load();
  for (;;) {
    const Clock::time_point deadline =
        given_deadline + std::chrono::nanoseconds(g_stopped_nanos.load() - stopped_before);
    if (cancel.is_set() || abort.load() || Clock::now() >= deadline) {
      stop_and_reap(child);
      result.stop = cancel.is_set() ? Stop::Cancelled
                    : abort.load()  ? Stop::Aborted
                                    : Stop::TimedOut;
      break;
    }
    int error = 0;
    ChildState state = check_child(child, error);
    if (state == ChildState::Exited) {
      result.wait_status = reap_child(child);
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
// by itself. The two runners word an overflow and a time-out differently.
std::optional<std::string> stop_text_of(const Supervision& run, std::string_view aborted,
                                        std::string_view timed_out) {
  switch (run.stop) {
    case Stop::None:
      return std::nullopt;
    case Stop::Cancelled:
      return std::string(kCancelledText);
    case Stop::Aborted:
      return std::string(aborted);
    case Stop::TimedOut:
      return std::string(timed_out);
    case Stop::WaitFailed:
      return run.wait_error;
  }
  return std::nullopt;
}

}  // namespace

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

void forward_terminal_stops_to_tools() {
  struct sigaction action {};
  action.sa_handler = on_terminal_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction current {};
    // One the program was started with ignored (a shell without job
    // control) stays ignored.
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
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
                                        std::size_t stdout_limit) {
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
  std::optional<std::string> stop_text =
      stop_text_of(run, "도구 출력 크기 제한 초과", "도구 응답 시간 제한 초과");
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

  ToolOutput output{std::move(out_slot->result->value()), std::move(err_slot->result->value())};
  if (output.std_out.size() > stdout_limit || output.std_err.size() > kToolStderrLimit)
    return fail("도구 출력 크기 제한 초과");
  output.std_err = staged->user_text(std::move(output.std_err));
  if (!(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0))
    return fail(fmt::format("도구 실행 실패 ({}): {}", exit_status_text(wait_status),
                            utf8_lossy(output.std_err)));
  return output;
}

namespace stream_lines {

std::string StderrState::joined() const {
  std::string out;
  out.reserve(tail_bytes + tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += tail[i];
  }
  return out;
}

void handle_stdout_line(StdoutState& state, std::string_view line) {
  constexpr std::string_view kTime = "out_time_us=";
  constexpr std::string_view kDownload = "VLMR_DOWNLOAD ";
  // A cancelled run is winding down: what the tool still prints must not
  // move its progress on.
  const bool report = !state.cancel.is_set();
  if (report && state.duration && line.size() >= 12 && starts_with(line, kTime)) {
    auto micros = parse_f64(line.substr(kTime.size()));
    double d = *state.duration;
    if (micros && std::isfinite(*micros) && d > 0) {
      double fraction = std::min(std::max(*micros / 1000000.0 / d, 0.0), 0.999);
      send_progress(state.progress, static_cast<float>(fraction));
    }
  }
  if (report && line.size() >= 14 && starts_with(line, kDownload)) {
    std::string_view rest = trim_unicode_whitespace(line.substr(kDownload.size()));
    while (!rest.empty() && rest.back() == '%') rest.remove_suffix(1);
    auto percent = parse_f32(rest);
    if (percent && std::isfinite(*percent)) {
      float fraction = std::min(std::max(*percent / 100.0f, 0.0f), 0.999f);
      send_progress(state.progress, fraction);
    }
  }
  if (state.capture.size() + line.size() <= kStdoutCaptureLimit) {
    state.capture.append(line);
    state.capture.push_back('\n');
  }
}

void handle_stderr_line(StderrState& state, std::string_view line) {
  std::string named = state.user_names.empty() ? std::string(line)
                                               : replace_names(std::string(line), state.user_names);
  while (state.tail.size() > kStderrTailLines - 1 ||
         (!state.tail.empty() && state.tail_bytes + named.size() > kStderrTailBytes)) {
    state.tail_bytes -= state.tail.front().size();
    state.tail.pop_front();
  }
  send_log(state.progress, named);
  state.tail_bytes += named.size();
  state.tail.push_back(std::move(named));
}

ssize_t StoppableReader::read(char* buffer, std::size_t size) {
  for (;;) {
    if (!stopped && stop_fd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      stopped = fds[1].revents != 0;
    }
    if (stopped) {
      // What is already in the pipe is still read, up to a bound, so a
      // writer that never pauses cannot keep the reader going.
      pollfd pfd{fd, POLLIN, 0};
      if (drain_budget == 0 || ::poll(&pfd, 1, 0) <= 0) return 0;
    }
    const ssize_t n = ::read(fd, buffer, stopped ? std::min(size, drain_budget) : size);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && stopped) drain_budget -= static_cast<std::size_t>(n);
    return n;
  }
}

Status read_child_lines(int fd, std::size_t line_limit, std::atomic<bool>& abort,
                        const std::function<void(std::string_view)>& handler, int stop_fd) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  StoppableReader reader{fd, stop_fd};
  std::string line;
  char buffer[8192];
  for (;;) {
    ssize_t n = reader.read(buffer, sizeof buffer);
    if (n < 0) {
      std::string error = last_io_error_text();
      abort.store(true);
      return fail(std::move(error));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c == '\r' || c == '\n') {
        if (!line.empty()) {
          handler(utf8_lossy(line));
          line.clear();
        }
        continue;
      }
      if (line.size() >= line_limit) {
        abort.store(true);
        return fail("도구 출력 한 줄 크기 제한 초과");
      }
      line.push_back(c);
    }
  }
  if (!line.empty()) handler(utf8_lossy(line));
  return {};
}

}  // namespace stream_lines

Result<StreamOutput> run_tool_streaming(const fs::path& program,
                                        const std::vector<std::string>& args,
                                        const EnvPairs& extra_env,
                                        std::optional<double> duration_seconds,
                                        const CancelFlag& cancel, const ProgressSender& progress) {
  using namespace stream_lines;
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  auto staged = stage_tool_arguments(args, extra_env);
  if (!staged) return std::move(staged).take_error();
  Child child;
  if (int e = spawn_child(program, staged->args, staged->env, child); e != 0)
    return fail(fmt::format("{} 실행 실패: {}", program.native(), io_error_text(e)));

  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto out_state =
      std::make_shared<StdoutState>(StdoutState{duration_seconds, progress, {}, cancel});
  auto err_state = std::make_shared<StderrState>();
  err_state->progress = progress;
  err_state->user_names = staged->names;
  auto out_slot = std::make_shared<ReaderSlot<std::monostate>>();
  auto err_slot = std::make_shared<ReaderSlot<std::monostate>>();
  int out_fd = child.out, err_fd = child.err;

  auto readers = std::make_shared<RunReaders>();
  auto reader = [abort, stop_fd = readers->stop](int fd, std::size_t limit, auto state,
                                                 auto handle) {
    return [=]() -> Result<std::monostate> {
      auto read = read_child_lines(
          fd, limit, *abort, [&](std::string_view line) { handle(*state, line); }, stop_fd);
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
            reader(out_fd, kStdoutLineLimit, out_state,
                   [](StdoutState& s, std::string_view l) { handle_stdout_line(s, l); }));
      },
      [&] {
        return start_reader(
            readers, err_slot,
            reader(err_fd, kStderrLineLimit, err_state,
                   [](StderrState& s, std::string_view l) { handle_stderr_line(s, l); }));
      },
      out_thread, err_thread);
  if (!started) return std::move(started).take_error();

  // One nanosecond past 24 hours: exactly 24 hours still counts as in time.
  const auto deadline = Clock::now() + std::chrono::seconds(86400) + std::chrono::nanoseconds(1);
  const Supervision run = supervise(child, cancel, *abort, deadline, std::chrono::milliseconds(30));
  std::optional<std::string> stop_text =
      stop_text_of(run, "도구 출력 읽기 실패 또는 크기 제한 초과", "작업 시간 제한 초과");
  readers->wind_down(stop_text ? kReaderGraceAfterKill : kReaderGraceAfterExit);
  out_thread->join();
  err_thread->join();

  const int wait_status = run.wait_status;
  if (stop_text) return fail(std::move(*stop_text));
  if (out_slot->abnormal) return fail("출력 읽기 작업 실패");
  if (!out_slot->result->ok()) return std::move(*out_slot->result).take_error();
  if (err_slot->abnormal) return fail("로그 읽기 작업 실패");
  if (!err_slot->result->ok()) return std::move(*err_slot->result).take_error();
  if (!(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0))
    return fail(fmt::format("{} 실패 ({}): {}", program.native(), exit_status_text(wait_status),
                            err_state->joined()));
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  return StreamOutput{std::move(out_state->capture), err_state->joined()};
}

StreamingChild::StreamingChild(StreamingChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

StreamingChild& StreamingChild::operator=(StreamingChild&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    close_fd(stdout_);
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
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
  return started;
}

int StreamingChild::take_stdout() { return std::exchange(stdout_, -1); }

Result<std::optional<int>> StreamingChild::try_wait() {
  if (status_) return std::optional<int>(*status_);
  if (pid_ < 0) return std::optional<int>();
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
  // Only the child itself: it shares the application's process group.
  ::kill(pid_, SIGKILL);
  status_ = reap(pid_);
}

}  // namespace vlmr
