#pragma once

// The line readers of the streaming runner: what a tool's standard output
// and standard error lines become (progress, log events, the tail an error
// names) and how a child's pipe is read into lines. Open for tests.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

namespace stream_lines {

inline constexpr std::size_t kStdoutLineLimit = 8388608;
inline constexpr std::size_t kStderrLineLimit = 65536;
inline constexpr std::size_t kStdoutCaptureLimit = 8388607;
inline constexpr std::size_t kStderrTailLines = 200;
inline constexpr std::size_t kStderrTailBytes = 262144;

// When a run's progress last moved, for the runner's stall rule: written by
// the standard-output reader, read by the runner. Times are steady-clock
// nanoseconds; `stopped_at_move` is the time the engine had spent stopped by
// the terminal when progress last moved, which no stall counts.
struct ProgressWatch {
  std::atomic<bool> reporting{false};  // the run reports progress
  std::atomic<std::int64_t> moved_at{0};
  std::atomic<std::int64_t> stopped_at_move{0};
  void moved();
  // The tool worked at `now` (steady-clock nanoseconds) without its
  // progress moving: the stall clock starts again, whether or not the run
  // reports progress yet.
  void worked(std::int64_t now);
  // `nanos` up to `now` count as no stall.
  void excuse(std::int64_t nanos, std::int64_t now);
};

struct StdoutState {
  std::optional<double> duration;
  ProgressSender progress;
  std::string capture;
  CancelFlag cancel;                     // once set, the run's progress no longer moves
  std::shared_ptr<ProgressWatch> watch;  // none: no stall rule
  // The last value of each kind of progress line, to tell movement.
  std::string last_time, last_percent;
};

struct StderrState {
  std::deque<std::string> tail;
  std::size_t tail_bytes = 0;
  ProgressSender progress;
  // (tool name, user path): lines name the user's files.
  std::vector<std::pair<std::string, std::string>> user_names;
  // The run reads a picture, its log marked with levels (with_level_marks):
  // the marks are read and taken off each line, and the first line of each
  // decoder that says a picture was lost (lost_picture_decoder) is kept,
  // whatever the tail drops.
  bool reads_pictures = false;
  std::string lost_pictures;
  std::vector<std::string> lost_decoders;
  // The last line kept, and how many identical lines followed it since.
  std::string last;
  std::size_t repeats = 0;
  std::string joined() const;
};

void handle_stdout_line(StdoutState& state, std::string_view line);
// A line identical to the one before it is only counted; the count goes out
// as "… repeated N times" before the next other line, or at the end.
void handle_stderr_line(StderrState& state, std::string_view line);
// The end of standard error: sends the count of repeats still held back.
void finish_stderr_lines(StderrState& state);

// Reads a child's pipe until its end or until `stop_fd` (an eventfd, or -1
// for none) becomes readable; after that only what is already in the pipe
// is read, at most `drain_budget` bytes. read() gives 0 at the end or once
// stopped, -1 with errno on failure.
struct StoppableReader {
  int fd = -1;
  int stop_fd = -1;
  bool stopped = false;
  std::size_t drain_budget = 1048576;
  ssize_t read(char* buffer, std::size_t size);
};

// Reads `fd` to its end (or until `stop_fd` says stop, as StoppableReader),
// handing each non-empty line (ended by CR or LF) to `handler`; closes `fd`.
// A line longer than `line_limit` or a failed read sets `abort` and ends the
// reader with an error text.
Status read_child_lines(int fd, std::size_t line_limit, std::atomic<bool>& abort,
                        const std::function<void(std::string_view)>& handler, int stop_fd = -1);

}  // namespace stream_lines

}  // namespace vlmr
