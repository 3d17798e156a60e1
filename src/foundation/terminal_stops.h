#pragma once

// The terminal's stop signals (Ctrl-Z) and the running tools: a tool leads a
// process group of its own, outside the engine's, so the terminal's SIGTSTP
// reaches only the engine, which passes the stop on to every group held
// here.

#include <sys/types.h>

#include <cstdint>

namespace vlmr {

// Makes the terminal's stop signals (SIGTSTP from Ctrl-Z, SIGTTIN, SIGTTOU)
// stop the running tools with the engine, and SIGCONT continue them with
// it; time spent stopped counts against no tool's time limit. Signals the
// program was started with ignored stay ignored. Once per process, early.
void forward_terminal_stops_to_tools();

// Holds a running tool's process group for the stop signals; the slot to
// give back, or -1 when every slot is taken (that tool is then not stopped
// with the engine).
int hold_tool_group(pid_t group);
// Gives the slot back (and sets it to -1) once no handler is sending to it.
void release_tool_group(int& slot);

// Nanoseconds the engine has spent stopped by the terminal so far, for the
// runners' deadlines.
std::int64_t terminal_stopped_nanos();

}  // namespace vlmr
