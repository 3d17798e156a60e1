#pragma once

// The code a started child runs between clone and exec, for the spawning
// of spawn.cpp alone. It runs in the engine's memory on a stack of its own,
// so it makes only async-signal-safe calls (raw system calls once the
// engine thread that started it runs on), allocates nothing and takes no
// lock; its file is built without stack protector or sanitizer, whose
// checks would reach into the engine's thread record.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace vlmr::tool_supervisor {

// What a child needs up to its exec. It runs in the engine's memory (or the
// supervisor's, which is the same), so it only reads this record and writes
// nothing but `exec_error`.
struct ToolLaunch {
  pid_t parent = -1;
  // The paths to try, in order, ended by a null pointer.
  const char* const* candidates = nullptr;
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
  // Set when the tool must start with another descriptor limit than the
  // engine has now (the one the program started with).
  bool restore_descriptor_limit = false;
  rlimit descriptor_limit{};
  // Supervised only: the reserved cell of the tool's process group for the
  // terminal's stops (see reserve_tool_group), when one was free, and the
  // flag set while a stop is being passed on.
  std::atomic<pid_t>* group_slot = nullptr;
  const std::atomic<bool>* terminal_stopping = nullptr;
};

// The signal the kernel sends a supervisor when the engine dies, and the
// one the engine sends it to stop the run. From anyone else, while the
// engine lives, it is ignored: a service manager stopping the whole group,
// or a pkill of the program's name, must not kill tools behind the engine's
// back (the engine stops its runs itself, as cancelled).
inline constexpr int kSupervisorStopSignal = SIGTERM;

// What a supervisor reports first: the tool's exec errno (0 once it runs)
// and its pid, which is also the id of the tool's process group.
struct StartReport {
  int error = 0;
  pid_t tool = -1;
};

// Body of the tool up to exec; only async-signal-safe calls. The errno of a
// failed exec goes to `exec_error`; the parent reads it once this clone
// (CLONE_VFORK) has returned.
[[noreturn]] void exec_tool(const ToolLaunch& launch);

// Marks a started tool (once it has exec'd, so it has memory of its own) as
// the kernel's first choice should it have to end a process for memory: a
// tool, never the server or the window. Its children inherit the mark.
// Only async-signal-safe calls; a refusal is ignored.
void raise_oom_score(pid_t tool);

// What a supervisor reports last: the tool's wait status.
struct EndReport {
  int status = 0;
};

// The supervisor of one tool run: child of the engine, parent of the tool,
// alone in a process group of its own; the tool leads another. It shares
// the engine's memory (no copy of it is made) but keeps its own
// descriptors, and it makes only async-signal-safe calls (raw system calls
// once the engine thread runs on). It reports the tool's start (see
// StartReport), then its end (see EndReport), on its report pipe. When the
// tool ends, the engine asks it to stop, or the engine dies (even by
// SIGKILL), it kills the tool's whole group and reaps the tool and whatever
// the tool left behind (it is their subreaper), so nothing outlives the run
// and nothing is left for the engine to reap, even when the engine is
// PID 1 or a subreaper itself.
[[noreturn]] void supervise_tool(const ToolLaunch& launch);

}  // namespace vlmr::tool_supervisor
