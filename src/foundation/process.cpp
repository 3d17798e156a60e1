#include "foundation/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <thread>

#include "foundation/errors.h"
#include "foundation/file_publish.h"
#include "foundation/text.h"

extern char** environ;

namespace vlmr {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One started child: its pid (also its process group id), the read ends of
// its two pipes and, where the kernel offers one, a pidfd to wake on exit.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int pidfd = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts `program` in a process group of its own, stdin from /dev/null and
// both output streams to new pipes. Returns 0 or the errno of the failure.
int spawn_child(const fs::path& program, const std::vector<std::string>& args,
                const EnvPairs& extra_env, Child& child) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps runs started at the same time on other threads from
  // inheriting these pipes and holding them open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return e;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  // Dispositions the engine set for itself (an ignored SIGPIPE, say) must
  // not reach the tools.
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attr, &signals);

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

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return rc;
  }
  child.pid = pid;
  child.out = out_pipe[0];
  child.err = err_pipe[0];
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

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void kill_group_and_reap(const Child& child) {
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
  reap(child.pid);
}

// After the child exited by itself: the group goes first so nothing it left
// behind holds the pipes, then the child is reaped for its status.
int kill_group_then_reap(const Child& child) {
  ::kill(-child.pid, SIGKILL);
  return reap(child.pid);
}

// What a reader thread hands back; `abnormal` marks a reader that ended by
// an exception rather than by returning.
template <class T>
struct ReaderSlot {
  std::optional<Result<T>> result;
  bool abnormal = false;
};

template <class T, class Body>
Result<std::thread> start_reader(std::shared_ptr<ReaderSlot<T>> slot, Body body) {
  try {
    return std::thread([slot, body = std::move(body)]() mutable {
      try {
        slot->result.emplace(body());
      } catch (...) {
        slot->abnormal = true;
      }
    });
  } catch (const std::exception& e) {
    return fail(fmt::format("출력 읽기 스레드를 시작할 수 없습니다: {}", e.what()));
  }
}

// Reads the whole stream but keeps at most limit + 1 bytes; more than
// `limit` sets the abort flag.
Result<std::string> read_capped(int fd, std::size_t limit, std::atomic<bool>& abort) {
  auto data = read_up_to(fd, limit);
  ::close(fd);
  if (!data || data->size() > limit) abort.store(true);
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
Status start_readers(Child& child, Out out_body, Err err_body, std::optional<std::thread>& out,
                     std::optional<std::thread>& err) {
  auto out_thread = std::move(out_body)();
  if (!out_thread) {
    kill_group_and_reap(child);
    close_fd(child.out);
    close_fd(child.err);
    close_fd(child.pidfd);
    return std::move(out_thread).take_error();
  }
  out.emplace(std::move(*out_thread));
  auto err_thread = std::move(err_body)();
  if (!err_thread) {
    kill_group_and_reap(child);
    close_fd(child.err);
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
// whole process group is killed on every way out.
Supervision supervise(Child& child, const CancelFlag& cancel, const std::atomic<bool>& abort,
                      Clock::time_point deadline, std::chrono::milliseconds period) {
  Supervision result;
  for (;;) {
    if (cancel.is_set() || abort.load() || Clock::now() >= deadline) {
      kill_group_and_reap(child);
      result.stop = cancel.is_set() ? Stop::Cancelled
                    : abort.load()  ? Stop::Aborted
                                    : Stop::TimedOut;
      break;
    }
    int error = 0;
    ChildState state = check_child(child, error);
    if (state == ChildState::Exited) {
      result.wait_status = kill_group_then_reap(child);
      break;
    }
    if (state == ChildState::Failed) {
      kill_group_and_reap(child);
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
  Child child;
  if (int e = spawn_child(program, args, {}, child); e != 0) return fail(io_error_text(e));

  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto out_slot = std::make_shared<ReaderSlot<std::string>>();
  auto err_slot = std::make_shared<ReaderSlot<std::string>>();
  int out_fd = child.out, err_fd = child.err;
  std::optional<std::thread> out_thread, err_thread;
  auto started = start_readers(
      child,
      [&] {
        return start_reader(out_slot, [out_fd, stdout_limit, abort] {
          return read_capped(out_fd, stdout_limit, *abort);
        });
      },
      [&] {
        return start_reader(
            err_slot, [err_fd, abort] { return read_capped(err_fd, kToolStderrLimit, *abort); });
      },
      out_thread, err_thread);
  if (!started) return std::move(started).take_error();

  const Supervision run =
      supervise(child, cancel, *abort, Clock::now() + time_limit, std::chrono::milliseconds(10));
  std::optional<std::string> stop_text =
      stop_text_of(run, "도구 출력 크기 제한 초과", "도구 응답 시간 제한 초과");
  const int wait_status = run.wait_status;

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
  if (state.duration && line.size() >= 12 && starts_with(line, kTime)) {
    auto micros = parse_f64(line.substr(kTime.size()));
    double d = *state.duration;
    if (micros && std::isfinite(*micros) && d > 0) {
      double fraction = std::min(std::max(*micros / 1000000.0 / d, 0.0), 0.999);
      send_progress(state.progress, static_cast<float>(fraction));
    }
  }
  if (line.size() >= 14 && starts_with(line, kDownload)) {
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
  while (state.tail.size() > kStderrTailLines - 1 ||
         (!state.tail.empty() && state.tail_bytes + line.size() > kStderrTailBytes)) {
    state.tail_bytes -= state.tail.front().size();
    state.tail.pop_front();
  }
  send_log(state.progress, std::string(line));
  state.tail.emplace_back(line);
  state.tail_bytes += line.size();
}

Status read_child_lines(int fd, std::size_t line_limit, std::atomic<bool>& abort,
                        const std::function<void(std::string_view)>& handler) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string line;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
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
  Child child;
  if (int e = spawn_child(program, args, extra_env, child); e != 0)
    return fail(fmt::format("{} 실행 실패: {}", program.native(), io_error_text(e)));

  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto out_state = std::make_shared<StdoutState>(StdoutState{duration_seconds, progress, {}});
  auto err_state = std::make_shared<StderrState>();
  err_state->progress = progress;
  auto out_slot = std::make_shared<ReaderSlot<std::monostate>>();
  auto err_slot = std::make_shared<ReaderSlot<std::monostate>>();
  int out_fd = child.out, err_fd = child.err;

  auto reader = [abort](int fd, std::size_t limit, auto state, auto handle) {
    return [=]() -> Result<std::monostate> {
      auto read =
          read_child_lines(fd, limit, *abort, [&](std::string_view line) { handle(*state, line); });
      // The reader's copy of the sender goes as soon as the stream ends.
      state->progress = ProgressSender();
      if (!read) return std::move(read).take_error();
      return std::monostate{};
    };
  };
  std::optional<std::thread> out_thread, err_thread;
  auto started = start_readers(
      child,
      [&] {
        return start_reader(
            out_slot, reader(out_fd, kStdoutLineLimit, out_state,
                             [](StdoutState& s, std::string_view l) { handle_stdout_line(s, l); }));
      },
      [&] {
        return start_reader(
            err_slot, reader(err_fd, kStderrLineLimit, err_state,
                             [](StderrState& s, std::string_view l) { handle_stderr_line(s, l); }));
      },
      out_thread, err_thread);
  if (!started) return std::move(started).take_error();

  // One nanosecond past 24 hours: exactly 24 hours still counts as in time.
  const auto deadline = Clock::now() + std::chrono::seconds(86400) + std::chrono::nanoseconds(1);
  const Supervision run = supervise(child, cancel, *abort, deadline, std::chrono::milliseconds(30));
  out_thread->join();
  err_thread->join();

  std::optional<std::string> stop_text =
      stop_text_of(run, "도구 출력 읽기 실패 또는 크기 제한 초과", "작업 시간 제한 초과");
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

}  // namespace vlmr
