#include "toolrun/terminal_stops.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace vlmr {

namespace {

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
// See terminal_stopping_flag.
std::atomic<bool> g_terminal_stopping{false};
// A slot taken for a tool that has not started yet.
constexpr pid_t kStartingTool = -1;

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

// The two halves of passing a stop on, around the engine's own stop: the
// tools stop; then the time stopped is counted before the flag clears (the
// runners judge no limit while it is set) and the tools go on.
std::int64_t stop_tools() {
  g_terminal_stopping.store(true);
  signal_tool_groups(SIGSTOP);
  return monotonic_nanos();
}

void continue_tools(std::int64_t stopped_at) {
  g_stopped_nanos.fetch_add(monotonic_nanos() - stopped_at);
  g_terminal_stopping.store(false);
  signal_tool_groups(SIGCONT);
}

// SIGTSTP, SIGTTIN or SIGTTOU: the tools stop first, then the engine stops
// the way the signal's default would (or not at all, in an orphaned process
// group, as the kernel decides); once continued, the tools continue too.
extern "C" void on_terminal_stop(int sig) {
  const int saved_errno = errno;
  const std::int64_t stopped_at = stop_tools();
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
  continue_tools(stopped_at);
  errno = saved_errno;
}

// When the stop of terminal_stop_seams began.
std::int64_t g_seam_stopped_at = 0;

}  // namespace

int reserve_tool_group() {
  for (std::size_t i = 0; i < kToolGroupSlots; ++i) {
    pid_t free_slot = 0;
    if (g_tool_groups[i].compare_exchange_strong(free_slot, kStartingTool))
      return static_cast<int>(i);
  }
  return -1;  // more tools than slots: this one is not stopped with the engine
}

std::atomic<pid_t>* tool_group_cell(int slot) { return slot < 0 ? nullptr : &g_tool_groups[slot]; }

const std::atomic<bool>* terminal_stopping_flag() { return &g_terminal_stopping; }

void release_tool_group(int& slot) {
  if (slot < 0) return;
  g_tool_groups[slot].store(0);
  slot = -1;
  for (int i = 0; i < 100000 && g_signalling_groups.load() != 0; ++i) sched_yield();
}

std::int64_t terminal_stopped_nanos() { return g_stopped_nanos.load(); }

namespace terminal_stop_seams {
void begin_passed_stop() { g_seam_stopped_at = stop_tools(); }
void end_passed_stop() { continue_tools(g_seam_stopped_at); }
}  // namespace terminal_stop_seams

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

}  // namespace vlmr
