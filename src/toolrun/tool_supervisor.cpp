#include "toolrun/tool_supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace vlmr::tool_supervisor {

namespace {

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
      if (sorted[j] < sorted[i]) {
        const int lower = sorted[j];
        sorted[j] = sorted[i];
        sorted[i] = lower;
      }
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

// How long a supervisor waits for what its tool left behind to die before
// it gives up on it.
constexpr long kSupervisorCleanupNanos = 2'000'000'000;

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

}  // namespace

void raise_oom_score(pid_t tool) {
  // Written from outside: the tool's new memory is its own, so the mark
  // reaches no process that shares the engine's (a process writing its own
  // value before exec would mark every process sharing that memory).
  char path[32] = "/proc/";
  int at = 6;
  char digits[16];
  int count = 0;
  for (unsigned long n = static_cast<unsigned long>(tool); n != 0 || count == 0; n /= 10)
    digits[count++] = static_cast<char>('0' + n % 10);
  while (count > 0) path[at++] = digits[--count];
  for (const char* c = "/oom_score_adj"; *c; ++c) path[at++] = *c;
  path[at] = '\0';
  const long fd =
      raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  raw_syscall(SYS_write, fd, reinterpret_cast<long>("1000"), 4);
  raw_syscall(SYS_close, fd);
}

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
  // Raw, so a refusal (a hard limit lowered meanwhile) writes no errno; the
  // tool then keeps the engine's limit.
  if (launch.restore_descriptor_limit)
    raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&launch.descriptor_limit),
                0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  for (const char* const* candidate = launch.candidates; *candidate != nullptr; ++candidate) {
    ::execve(*candidate, launch.argv, launch.envp);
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
  if (started.error == 0) raise_oom_score(pid);
  if (started.error == 0 && launch.group_slot) {
    // The group is known to the stop handler from here on; a stop it passed
    // on before (the engine stopping or stopped) is passed on here, and
    // undone when the engine went on meanwhile.
    launch.group_slot->store(pid);
    if (launch.terminal_stopping->load()) {
      raw_syscall(SYS_kill, -pid, SIGSTOP);
      if (!launch.terminal_stopping->load()) raw_syscall(SYS_kill, -pid, SIGCONT);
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
  EndReport ended{SIGKILL};
  const long give_up = monotonic_nanos_raw() + kSupervisorCleanupNanos;
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  for (;;) {
    int status = 0;
    const long reaped =
        raw_syscall(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG | __WALL, 0);
    if (reaped == pid) ended.status = status;
    if (reaped > 0) continue;
    if (reaped < 0) break;  // no child left
    const long left = give_up - monotonic_nanos_raw();
    if (left <= 0) break;
    // Whatever still lives was the tool's: escaped from its group, or
    // stuck in the kernel.
    kill_remaining_children();
    const timespec pause{0, left < 20'000'000L ? left : 20'000'000L};
    raw_syscall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&child_ended), 0,
                reinterpret_cast<long>(&pause), _NSIG / 8);
  }
  raw_syscall(SYS_write, kReportFd, reinterpret_cast<long>(&ended), sizeof ended);
  raw_syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace vlmr::tool_supervisor
