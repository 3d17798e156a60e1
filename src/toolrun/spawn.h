#pragma once

// Spawning a tool's child and supervising it to its end: the child under a
// supervisor that leads the tool's process group, its pipes, reaping, and
// the supervision loop that stops it on a cancel, an overflow, its deadline
// or a stall. The runners (runners.cpp) and StreamingChild start their
// children here; nothing outside the tool-runs room includes this.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/progress.h"
#include "toolrun/process.h"
#include "toolrun/stream_lines.h"
#include "toolrun/tool_memory.h"

namespace vlmr::spawning {

using Clock = std::chrono::steady_clock;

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

// Closes `fd` when open and marks it closed.
void close_fd(int& fd);

// How a child is started: the runners put the tool under a supervisor that
// leads a process group of its own and give it a pipe for standard error; a
// streaming child keeps the application's group, has no supervisor and sends
// standard error to /dev/null.
struct SpawnShape {
  bool supervised = true;
  bool error_pipe = true;
  // The most the run's work explains it holding, for the memory watch
  // (ToolTask::memory_bound).
  std::uint64_t memory_bound = 0;
  // Where the memory watch may say once that it decides alone (see
  // WatchedRun::watch); none for a run without a log.
  const ProgressSender* log = nullptr;
};

// Waits for `pid` to end and gives its wait status.
int reap(pid_t pid);

// Stops a supervised run: the supervisor kills the tool's group and reaps
// all of it; only one that does not end in time is killed itself.
int stop_and_reap(Child& child);

// Starts `program` with stdin from /dev/null and its output streams to new
// pipes, tied to the engine's life. Returns 0 or the errno of the failure.
int spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                const EnvPairs& extra_env, Child& child, SpawnShape shape = {});

enum class Stop { None, Cancelled, Aborted, TimedOut, Stalled, WaitFailed };

struct Supervision {
  Stop stop = Stop::None;
  int wait_status = 0;     // when the child exited by itself
  std::string wait_error;  // when its state could not be read
  // The bytes the tool's group held when the memory watch ended it.
  std::optional<MemoryEnd> memory_ended;
};

// The stall limit of the runs started from now on, in nanoseconds.
std::int64_t progress_stall_nanos();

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
                      bool activity_is_work = true);

}  // namespace vlmr::spawning
