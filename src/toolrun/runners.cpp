#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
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
#include "toolrun/decoder_lines.h"
#include "toolrun/pinned_files.h"
#include "toolrun/process.h"
#include "toolrun/spawn.h"
#include "toolrun/stall_watch.h"
#include "toolrun/stream_lines.h"
#include "toolrun/terminal_stops.h"
#include "toolrun/tool_memory.h"

namespace vlmr {
namespace fs = std::filesystem;

using namespace spawning;

namespace {
// The start of the text of a run whose tool ended by itself, failing.
constexpr std::string_view kToolFailedText = "도구 실행 실패 (";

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

// " · {action} · {files}" for a run that says what it does, else nothing:
// its file (the tool's own path when none) and the first of the others,
// with how many more there are.
std::string task_text(const fs::path& program, const ToolTask& task) {
  if (task.action.empty()) return {};
  constexpr std::size_t kNamedOthers = 2;
  std::string files = utf8_lossy((task.file.empty() ? program : task.file).native());
  for (std::size_t i = 0; i < task.other_files.size() && i < kNamedOthers; ++i)
    files += ", " + utf8_lossy(task.other_files[i].native());
  if (task.other_files.size() > kNamedOthers)
    files = fmt::format("{} 외 {}개", files, task.other_files.size() - kNamedOthers);
  return fmt::format(" · {} · {}", task.action, files);
}

// The text of a limit a run reached: "{limit}: {tool}", with the task's
// text after it.
std::string limit_text(std::string_view limit, const fs::path& program, const ToolTask& task) {
  return fmt::format("{}: {}{}", limit, utf8_lossy(program.filename().native()),
                     task_text(program, task));
}

// "도구 메모리 제한 초과 ({N} MiB, …): {tool}" with what the tool's group
// held when the memory watch ended it and what was short, the machine or
// the container with its limit (whether to give the container more or run
// fewer jobs at once), and the task as limit_text.
std::string memory_limit_text(const MemoryEnd& end, const fs::path& program, const ToolTask& task) {
  return limit_text(
      end.container_limit
          ? fmt::format("도구 메모리 제한 초과 ({} MiB, 컨테이너 메모리 한도 {} MiB 부족)",
                        end.held >> 20, *end.container_limit >> 20)
          : fmt::format("도구 메모리 제한 초과 ({} MiB, 시스템 메모리 부족)", end.held >> 20),
      program, task);
}

std::string time_limit_text(std::string_view limit, std::chrono::nanoseconds time_limit,
                            const fs::path& program, const ToolTask& task) {
  return limit_text(
      fmt::format("{} ({:g}초)", limit, std::chrono::duration<double>(time_limit).count()), program,
      task);
}

}  // namespace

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
  // A run that reads a picture is judged by the levels of its decoders'
  // lines, which its log is told to mark and which are taken off again.
  const bool reads_pictures = !image_inputs(args).empty();
  if (reads_pictures) staged->args = with_level_marks(std::move(staged->args));
  Child child;
  if (int e = spawn_child(program, staged->args, {}, child,
                          SpawnShape{.memory_bound = task.memory_bound});
      e != 0)
    return fail(io_error_text(e));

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
  std::optional<std::string> lost;
  if (reads_pictures) {
    lost = image_decode_failure(args, output.std_err, task.input_codecs);
    output.std_err = without_level_marks(output.std_err);
  }
  output.std_err = staged->user_text(std::move(output.std_err));
  if (!(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0))
    return fail(fmt::format("{}{}): {}", kToolFailedText, exit_status_text(wait_status),
                            utf8_lossy(output.std_err)));
  if (lost) return fail(std::move(*lost));
  return output;
}

bool is_tool_refusal(std::string_view run_error) {
  // A kill no one here sent is the kernel's, short of memory.
  return run_error.starts_with(kToolFailedText) &&
         !run_error.substr(kToolFailedText.size()).starts_with("signal: 9 ");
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
  const bool reads_pictures = !image_inputs(args).empty();
  if (reads_pictures) staged->args = with_level_marks(std::move(staged->args));
  Child child;
  if (int e = spawn_child(program, staged->args, staged->env, child,
                          SpawnShape{.memory_bound = task.memory_bound, .log = &progress});
      e != 0)
    return fail(fmt::format("{} 실행 실패: {}", program.native(), io_error_text(e)));

  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto watch = std::make_shared<ProgressWatch>();
  // A run given a duration reports progress from its start; a download from
  // its first progress line.
  if (duration_seconds) watch->moved();
  const std::int64_t stall_nanos = progress_stall_nanos();
  auto out_state = std::make_shared<StdoutState>(StdoutState{
      .duration = duration_seconds, .progress = progress, .cancel = cancel, .watch = watch});
  auto err_state = std::make_shared<StderrState>();
  err_state->progress = progress;
  err_state->user_names = staged->names;
  err_state->reads_pictures = reads_pictures;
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
  // A picture a decoder lost (which may have ended the run) in a sequence
  // is named by its frame where the run's maker can tell it.
  if (task.name_lost_frame && !cancel.is_set())
    for (const fs::path& input :
         lost_picture_inputs(args, err_state->lost_pictures, task.input_codecs))
      if (auto named = task.name_lost_frame(input.native())) return fail(std::move(*named));
  if (!(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0))
    return fail(fmt::format("{} 실패 ({}){}: {}", program.native(), exit_status_text(wait_status),
                            task_text(program, task), err_state->joined()));
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  if (auto failed = image_decode_failure(args, err_state->lost_pictures, task.input_codecs))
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

std::optional<MemoryEnd> StreamingChild::memory_ended() const { return memory_.ended(); }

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
