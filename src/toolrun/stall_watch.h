#pragma once

// The streaming runner's stall rule: a run whose progress has not moved for
// the stall limit, while its tool's process group neither computed nor read
// (toolrun/tool_activity.h), has stalled; time in which that group or the
// engine was stopped is no stall.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "toolrun/stream_lines.h"
#include "toolrun/tool_activity.h"

namespace vlmr {

struct ToolTask;

std::int64_t steady_nanos(std::chrono::steady_clock::time_point at);

// True once a run that reports progress has not moved for `limit` by `now`;
// time the engine spent stopped by the terminal is no stall.
bool progress_stalled(const stream_lines::ProgressWatch* watch, std::int64_t limit,
                      std::chrono::steady_clock::time_point now);

// The stall rule's view of what the tool's group does besides its
// progress (see StallActivity): looked at every look period and once more
// before a stall is judged, so a stall is only ever judged on a fresh look.
// `supervisor` is the run's child, `tool` the leader of the tool's group.
class ActivityWatch {
 public:
  ActivityWatch(pid_t supervisor, pid_t tool, stream_lines::ProgressWatch* watch,
                std::int64_t stall_nanos, bool activity_is_work)
      : supervisor_(supervisor),
        tool_(tool),
        watch_(watch),
        activity_(stall_nanos),
        stall_nanos_(stall_nanos),
        activity_is_work_(activity_is_work) {}

  // One turn of the runner's loop; true when the run has stalled.
  bool stalled(std::chrono::steady_clock::time_point now);

 private:
  void excuse(std::int64_t nanos, std::int64_t at);
  void look(std::int64_t at);

  pid_t supervisor_ = -1;
  pid_t tool_ = -1;
  stream_lines::ProgressWatch* watch_;
  StallActivity activity_;
  std::int64_t stall_nanos_ = 0;
  bool activity_is_work_ = true;
  bool looked_ = false;
  std::int64_t looked_at_ = 0;
};

// True when the command line loops one of its inputs: an input option named
// after looping ("-loop", "-stream_loop", "-ignore_loop", any other) set to
// anything but its off value, or a filter graph that mentions looping (a
// lavfi input, a filter option, one read from a file). Such a run decodes
// the same input again and again, so only its progress shows its work: a
// tool spinning on a picture it cannot decode computes without end.
bool loops_an_input(const std::vector<std::string>& args);

// "{tool} 진행이 {N}초 동안 멈춰 작업을 중단했습니다: {file}" with the task's
// action and file (" · {action}: {file}"), else with the run's input (what
// follows "-i") or its last argument.
std::string stall_text(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::int64_t stall_nanos, const ToolTask& task);

}  // namespace vlmr
