/*
 * Decides when a tool's reported progress has stood still for too long, and words the message for
 * it. ActivityWatch::stalled is polled with the current time; it credits excused time and observed
 * work to the ProgressWatch, then lets progress_stalled compare the quiet time with the limit.
 */
#include "foundation/stall_watch.h"

#include <fmt/format.h>

#include "foundation/process.h"
#include "foundation/terminal_stops.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::int64_t steady_nanos(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

bool progress_stalled(const stream_lines::ProgressWatch* watch, std::int64_t limit,
                      Clock::time_point now) {
  if (watch == nullptr || !watch->reporting.load()) return false;
  // Time the terminal kept the engine stopped since the last move is no stall: with a limit of 60
  // s, 100 s of quiet that include 50 s stopped count as 50.
  const std::int64_t stopped = terminal_stopped_nanos() - watch->stopped_at_move.load();
  return steady_nanos(now) - watch->moved_at.load() - stopped >= limit;
}

bool ActivityWatch::stalled(Clock::time_point now) {
  if (watch_ == nullptr) return false;
  const std::int64_t at = steady_nanos(now);
  // Runs on each poll, even before the tool reports progress, so loop_turn sees every turn.
  excuse(activity_.loop_turn(at, terminal_stopped_nanos()), at);
  if (!watch_->reporting.load()) return false;
  if (!looked_ || at - looked_at_ >= activity_.look_period_nanos()) look(at);
  if (!progress_stalled(watch_, stall_nanos_, now)) return false;
  // A look taken earlier in the period may be out of date, so the group is read again and the
  // verdict repeated before a stall is declared.
  look(at);
  return progress_stalled(watch_, stall_nanos_, now);
}

void ActivityWatch::excuse(std::int64_t nanos, std::int64_t at) {
  if (nanos > 0) watch_->excuse(nanos, at);
}

void ActivityWatch::look(std::int64_t at) {
  looked_ = true;
  looked_at_ = at;
  // The look time is already recorded, so the look period also holds while there is no group to
  // read.
  if (tool_ <= 0) return;
  const auto verdict =
      activity_.look(read_group_activity(supervisor_, tool_), at, terminal_stopped_nanos());
  excuse(verdict.excused_nanos, at);
  if (verdict.worked && activity_is_work_) watch_->worked(at);
}

std::string stall_text(const fs::path& program, const std::vector<std::string>& args,
                       std::int64_t stall_nanos, const ToolTask& task) {
  if (!task.action.empty())
    return fmt::format("{} 진행이 {}초 동안 멈춰 작업을 중단했습니다 · {}: {}",
                       utf8_lossy(program.filename().native()), stall_nanos / 1'000'000'000,
                       task.action, utf8_lossy((task.file.empty() ? program : task.file).native()));
  // Without a task, the file named is the one after the first "-i", or else the last argument:
  // {"-i", "a.mov", "b.mp4"} gives a.mov.
  std::string_view file = args.empty() ? std::string_view() : std::string_view(args.back());
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i") {
      file = args[i + 1];
      break;
    }
  }
  return fmt::format("{} 진행이 {}초 동안 멈춰 작업을 중단했습니다: {}",
                     utf8_lossy(program.filename().native()), stall_nanos / 1'000'000'000,
                     utf8_lossy(file));
}

}  // namespace vlmr
