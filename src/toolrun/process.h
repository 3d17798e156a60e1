#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "toolrun/tool_memory.h"

namespace vlmr {

// Captured output of a bounded run that exited with code 0.
struct ToolOutput {
  std::string std_out;
  std::string std_err;
};

// Captured output of a streaming run that exited with code 0.
struct StreamOutput {
  std::string std_out;      // captured lines, each followed by LF
  std::string stderr_tail;  // last lines joined with LF
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kToolStderrLimit = 262144;

// What a run does, for the text a limit or the tool's own failure ends it
// with: the action in the user's words ("미디어 정보 확인") and the user's
// file it works on (the tool's own path when empty; without an action the
// texts name the tool alone), with the other files of a run over several
// (a grid page's inputs); and the most its work explains it holding (an encode's pictures
// in flight, as its encoder was sized), which the memory watch judges it
// by (toolrun/tool_memory.h); 0 where nothing bounds it.
// `input_codecs`: the codec each input ("-i", in order) holds where the
// run's maker knows it from a probe (ffprobe's name: "h264", "mjpeg"…),
// empty where it does not; it tells the runner which decoder a video input
// uses (image_decode_failure).
// `name_lost_frame`, for a streaming run that reads an image sequence: given
// a picture input (as the arguments give it) that a decoder's line says lost
// a picture, the refusal that names the frame lost, or nothing to keep the
// runner's own text.
struct ToolTask {
  std::string action;
  std::filesystem::path file;
  std::vector<std::string> input_codecs;
  std::uint64_t memory_bound = 0;
  std::function<std::optional<std::string>(const std::string& input)> name_lost_frame;
  std::vector<std::filesystem::path> other_files;
};

// Runs one short command to its end with a time limit, output limits and
// the caller's cancel flag; the child's whole process group is always
// killed before returning. A limit's text names the tool and `task`.
Result<ToolOutput> run_tool_with_limits(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const CancelFlag& cancel,
                                        std::chrono::nanoseconds time_limit,
                                        std::size_t stdout_limit, const ToolTask& task = {});

// How long a run that reports progress may stay idle before it ends as
// failed, naming the tool and its file: far past any pause a working tool
// has.
inline constexpr std::chrono::seconds kProgressStallLimit{120};

// Runs one long job, sending its standard-error lines as Log events and the
// progress lines of its standard output as Progress events; a line repeated
// right after itself is sent once, with a count. A run given a duration (an
// ffmpeg run with -progress) or that prints download progress ends as failed
// when for kProgressStallLimit its progress has not moved and its tool's
// process group has neither computed nor read (toolrun/tool_activity.h);
// time in which that group was stopped, by anyone, or the engine did not
// run, is no stall; in a run that loops an input (loops_an_input in
// toolrun/stall_watch.h) only its progress counts. A limit's text names
// the tool and `task`.
Result<StreamOutput> run_tool_streaming(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const EnvPairs& extra_env,
                                        std::optional<double> duration_seconds,
                                        const CancelFlag& cancel, const ProgressSender& progress,
                                        const ToolTask& task = {});

// Test seams of the runners.
namespace runner_seams {
// The stall limit of runs started from now on; nothing puts
// kProgressStallLimit back.
void set_progress_stall_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace runner_seams

// Starts `program` in a process group of its own with its standard streams on
// /dev/null and does not wait for it (it may outlive this process). Returns
// its process id; the caller never reaps it.
Result<int> spawn_detached(const std::filesystem::path& program,
                           const std::vector<std::string>& args);

// A child whose standard output the caller reads as it arrives (a decoder
// feeding a preview). Its standard input and standard error are /dev/null;
// it stays in the application's process group and dies with it. The read
// end is close-on-exec, so no other child ever holds the pipe open. Dropping
// the record kills the child (SIGKILL) and reaps it. It is under the
// program's memory watch (toolrun/tool_memory.h), which may kill it too.
class StreamingChild {
 public:
  StreamingChild() = default;
  StreamingChild(StreamingChild&& other) noexcept;
  StreamingChild& operator=(StreamingChild&& other) noexcept;
  ~StreamingChild();

  // The system's error text when the program cannot be started.
  static Result<StreamingChild> start(const std::filesystem::path& program,
                                      const std::vector<std::string>& args);

  pid_t pid() const { return pid_; }
  // The read end of the child's standard output; the caller closes it.
  // -1 once taken.
  int take_stdout();
  // The wait status once the child has exited (reaped on the first look),
  // nothing while it runs; never waits.
  Result<std::optional<int>> try_wait();
  // Kills the child unless it has been reaped already, then reaps it.
  void kill_and_wait();
  // What the child held when the memory watch killed it, and what was
  // short; nothing when it did not.
  std::optional<MemoryEnd> memory_ended() const;

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::optional<int> status_;
  WatchedRun memory_;
};

// Starts `program` (looked up on PATH when it holds no "/") with this
// process's standard streams and does not wait for it; a thread of its own
// reaps it when it ends, so no zombie is left behind.
Status spawn_unwaited(const std::string& program, const std::vector<std::string>& args);

// Whether `run_error`, the failure of run_tool_with_limits, is the tool's
// own: it read what it was given and failed (an exit code, a crash), rather
// than being stopped by a limit, the memory watch, a cancel or the kernel.
bool is_tool_refusal(std::string_view run_error);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)".
std::string exit_status_text(int wait_status);

}  // namespace vlmr
