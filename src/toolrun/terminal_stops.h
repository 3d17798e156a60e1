#pragma once

// The terminal's stop signals (Ctrl-Z) and the running tools: a tool leads a
// process group of its own, outside the engine's, so the terminal's SIGTSTP
// reaches only the engine, which passes the stop on to every group held
// here.

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace vlmr {

// Makes the terminal's stop signals (SIGTSTP from Ctrl-Z, SIGTTIN, SIGTTOU)
// stop the running tools with the engine, and SIGCONT continue them with
// it; time spent stopped counts against no tool's time limit. Signals the
// program was started with ignored stay ignored. Once per process, early.
void forward_terminal_stops_to_tools();

// A slot for the process group of a tool about to start, held as starting
// until its supervisor writes the tool's group into it (see
// tool_group_cell); -1 when every slot is taken (that tool is then not
// stopped with the engine).
int reserve_tool_group();
// The cell of a reserved slot, which the supervisor fills as soon as the
// tool runs.
std::atomic<pid_t>* tool_group_cell(int slot);
// Set while a terminal stop is being passed on and the engine is stopped,
// until the time stopped is counted: a supervisor whose tool starts
// meanwhile stops the tool itself, so a Ctrl-Z that lands while a tool
// starts pauses it too, and the runners judge no time limit.
const std::atomic<bool>* terminal_stopping_flag();
// Gives the slot back (and sets it to -1) once no handler is sending to it.
void release_tool_group(int& slot);

// Nanoseconds the engine has spent stopped by the terminal so far, for the
// runners' deadlines.
std::int64_t terminal_stopped_nanos();

// Test seams of the stop forwarding.
namespace terminal_stop_seams {
// A terminal stop passed on as the handler does, while the engine itself
// runs on (as its threads do for a moment after it is continued, before
// the stop's time is counted): the tools stop, and go on with the end.
void begin_passed_stop();
void end_passed_stop();
}  // namespace terminal_stop_seams

}  // namespace vlmr
