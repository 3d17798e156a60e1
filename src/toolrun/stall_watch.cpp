/*
 * Decides when a run that reports progress has stood still for too long, and words the message for
 * it. Each turn of the loop first excuses stopped time, then looks at the tool's group once per
 * look period, and looks again when the limit seems to have passed. What a look finds is written
 * back to the shared ProgressWatch, whose clock the verdict reads. The scan for looping inputs and
 * the message builder keep no state.
 */
#include "toolrun/stall_watch.h"

#include <fmt/format.h>

#include "foundation/text.h"
#include "toolrun/process.h"
#include "toolrun/terminal_stops.h"

namespace vlmr {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::int64_t steady_nanos(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

bool progress_stalled(const stream_lines::ProgressWatch* watch, std::int64_t limit,
                      Clock::time_point now) {
  if (watch == nullptr || !watch->reporting.load()) return false;
  // Only the stopped time added since the last move counts. With a limit of 60 s, a move at 100 s,
  // now at 170 s and 15 s stopped in between, 70 - 15 = 55 s have passed and the run goes on.
  const std::int64_t stopped = terminal_stopped_nanos() - watch->stopped_at_move.load();
  return steady_nanos(now) - watch->moved_at.load() - stopped >= limit;
}

bool ActivityWatch::stalled(Clock::time_point now) {
  if (watch_ == nullptr) return false;
  const std::int64_t at = steady_nanos(now);
  // Comes before the reporting check, so the activity tracker sees each turn, also while the run
  // has not reported anything yet.
  excuse(activity_.loop_turn(at, terminal_stopped_nanos()), at);
  if (!watch_->reporting.load()) return false;
  if (!looked_ || at - looked_at_ >= activity_.look_period_nanos()) look(at);
  if (!progress_stalled(watch_, stall_nanos_, now)) return false;
  // This look may move the clock on through excuse() or worked(), so the first verdict is only a
  // reason to look and the rule is asked again.
  look(at);
  return progress_stalled(watch_, stall_nanos_, now);
}

void ActivityWatch::excuse(std::int64_t nanos, std::int64_t at) {
  if (nanos > 0) watch_->excuse(nanos, at);
}

void ActivityWatch::look(std::int64_t at) {
  looked_ = true;
  looked_at_ = at;
  // Without a tool pid there is no group to read, and the verdict rests on progress and excused
  // time alone.
  if (tool_ <= 0) return;
  const auto verdict =
      activity_.look(read_group_activity(supervisor_, tool_), at, terminal_stopped_nanos());
  excuse(verdict.excused_nanos, at);
  // Excused time counts for every run, but work restarts the clock only where activity_is_work_
  // allows it.
  if (verdict.worked && activity_is_work_) watch_->worked(at);
}

namespace {

bool mentions_looping(std::string_view text) { return text.find("loop") != std::string_view::npos; }

// The options whose value is a filter graph, by name without dashes or a
// stream specifier.
bool is_filter_option(std::string_view name) {
  return name == "vf" || name == "af" || name == "filter" || name == "lavfi" ||
         name == "filter_complex" || name == "filter_script" || name == "filter_complex_script";
}

}  // namespace

bool loops_an_input(const std::vector<std::string>& args) {
  // Stays 0 without any "-i", so no loop option then counts as an input's; filter graphs are still
  // checked.
  std::size_t last_input = 0;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "-i") last_input = i;
  bool lavfi_input = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const std::string_view value = i + 1 < args.size() ? std::string_view(args[i + 1]) : "";
    if (arg == "-i") {
      // The lavfi mark holds for the next "-i" only: "-f lavfi -i" makes the value a graph, while
      // a plain input file named "loop.mp4" does not count.
      if (lavfi_input && mentions_looping(value)) return true;
      lavfi_input = false;
      ++i;
      continue;
    }
    const std::size_t name_at = arg.find_first_not_of('-');
    if (name_at == std::string_view::npos || arg.front() != '-') continue;
    std::string_view name = arg.substr(name_at);
    // "-/filter file": the value is read from a file this rule cannot see.
    const bool from_file = !name.empty() && name.front() == '/';
    if (from_file) name.remove_prefix(1);
    // Drops the stream specifier: "filter:v" becomes "filter".
    name = name.substr(0, name.find(':'));
    if (name == "f") {
      lavfi_input = value == "lavfi";
    } else if (is_filter_option(name)) {
      // A graph kept in a file cannot be searched here, so it is taken as looping.
      if (from_file || name.ends_with("_script") || mentions_looping(value)) return true;
    } else if (mentions_looping(name)) {
      // After the last input, an option of the output (a GIF's loop count).
      if (i < last_input && value != (name == "ignore_loop" ? "1" : "0")) return true;
    } else {
      // An unknown option may be a flag without a value, so the next argument is examined in its
      // own right.
      continue;
    }
    ++i;
  }
  return false;
}

std::string stall_text(const fs::path& program, const std::vector<std::string>& args,
                       std::int64_t stall_nanos, const ToolTask& task) {
  if (!task.action.empty())
    return fmt::format("{} 진행이 {}초 동안 멈춰 작업을 중단했습니다 · {}: {}",
                       utf8_lossy(program.filename().native()), stall_nanos / 1'000'000'000,
                       task.action, utf8_lossy((task.file.empty() ? program : task.file).native()));
  // The first "-i" with a value wins; the last argument is the fallback.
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
