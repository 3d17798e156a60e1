#pragma once

// What a running tool's process group is doing, for the streaming runner's
// stall rule and the memory watch (toolrun/tool_memory.h): a tool whose
// progress stays where it is may still be working (a palette pass reads a
// whole range before it writes anything, a decode reaches a far range of a
// stream that cannot seek), and time in which its group or the engine
// itself did not run at all is no stall.

#include <sys/types.h>

#include <cstdint>

namespace vlmr {

// One look at a tool's process group in /proc.
struct GroupActivity {
  bool seen = false;  // the group's leader was found
  // Processor time of the group's processes (user and system, with that of
  // the children they have reaped), in nanoseconds.
  std::int64_t cpu_nanos = 0;
  // Bytes the group's processes have read (rchar), their reaped children's
  // included.
  std::uint64_t read_bytes = 0;
  // A process of the group is stopped (state T or t), whoever stopped it.
  bool stopped = false;
  // Resident memory of the group's processes, in bytes.
  std::uint64_t resident_bytes = 0;
  // A thread of a process of the group has not yet ended: a process whose
  // first thread is a zombie may still be giving its memory back on another
  // thread, which the first one's figures no longer show.
  bool living = false;
};

// Looks at the processes beneath `supervisor` (the tool it started and
// whatever the tool left to it) that belong to process group `group`.
// Reads a few small /proc files per process; bounded in processes looked at.
GroupActivity read_group_activity(pid_t supervisor, pid_t group);

// Process `pid` alone: its resident memory in bytes and whether a thread of
// it still lives (as GroupActivity::living); nothing once it is gone.
struct ProcessMemory {
  std::uint64_t resident_bytes = 0;
  bool living = false;
};
ProcessMemory read_process_memory(pid_t pid);

// Judges a run's activity against its stall limit. Work is processor time
// of at least a twentieth of the limit, or reads of a mebibyte per second
// of the limit, since the work last noted; what a waiting tool does (a shell
// starting `sleep` now and then) stays well below both. Excused is time in
// which the tool's group was seen stopped, or the engine's own loop did not
// run (the engine stopped or frozen with its job); time the terminal's stops
// already count is never excused twice.
class StallActivity {
 public:
  explicit StallActivity(std::int64_t stall_nanos) : stall_nanos_(stall_nanos) {}

  // How often the runner looks at the group.
  std::int64_t look_period_nanos() const;

  struct Verdict {
    bool worked = false;             // the tool worked since the work last noted
    std::int64_t excused_nanos = 0;  // newly excused time
  };
  // One look at the group at `now`; `terminal_stopped` is the time the
  // terminal's stops have counted so far.
  Verdict look(const GroupActivity& activity, std::int64_t now, std::int64_t terminal_stopped);
  // One turn of the runner's loop at `now`: the time excused when the loop
  // did not run for longer than a turn can take.
  std::int64_t loop_turn(std::int64_t now, std::int64_t terminal_stopped);

 private:
  std::int64_t excuse(std::int64_t interval, std::int64_t excused_at_start,
                      std::int64_t terminal_at_start, std::int64_t terminal_now);

  std::int64_t stall_nanos_;
  // Every time excused so far, the terminal's stops included.
  std::int64_t excused_total_ = 0;
  bool looked_ = false;
  std::int64_t look_at_ = 0, look_excused_ = 0, look_terminal_ = 0;
  bool look_stopped_ = false;
  bool work_base_set_ = false;
  std::int64_t cpu_base_ = 0;
  std::uint64_t read_base_ = 0;
  bool turned_ = false;
  std::int64_t turn_at_ = 0, turn_excused_ = 0, turn_terminal_ = 0;
};

}  // namespace vlmr
