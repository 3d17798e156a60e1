#include "toolrun/tool_activity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "foundation/text.h"
#include "toolrun/proc_files.h"

namespace vlmr {

namespace {

// More processes than a tool run ever has; a group that forks without end
// is judged by the ones looked at.
constexpr int kMostProcessesLooked = 256;

// The fields of /proc/<pid>/stat after the command name, which may hold
// spaces and parentheses of its own.
struct ProcessStat {
  char state = '?';
  pid_t group = -1;
  std::int64_t ticks = 0;  // utime + stime + cutime + cstime
  std::int64_t resident_pages = 0;
};

bool read_stat_file(const char* path, ProcessStat& stat) {
  char buffer[1024];
  std::string_view text = read_proc_file(path, buffer, sizeof buffer);
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return false;
  text.remove_prefix(name_end + 1);
  // After the name: state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime vsize rss.
  constexpr int kFields = 22;
  std::int64_t fields[kFields] = {};
  for (int i = 0; i < kFields; ++i) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view field = text.substr(0, end);
    if (field.empty()) return false;
    if (i == 0) {
      stat.state = field.front();
    } else if (auto value = parse_whole_number<std::int64_t>(field)) {
      fields[i] = *value;
    } else if (i == 2 || (i >= 11 && i <= 14) || i == 21) {
      return false;
    }
    text.remove_prefix(end);
  }
  stat.group = static_cast<pid_t>(fields[2]);
  stat.ticks = fields[11] + fields[12] + fields[13] + fields[14];
  stat.resident_pages = fields[21];
  return true;
}

bool dead(char state) { return state == 'Z' || state == 'X'; }

// More threads than a tool has; one that has more is judged by these.
constexpr int kMostThreadsLooked = 1024;

// Process `pid` as a whole. A process whose first thread has ended (a
// zombie until its last thread has gone: a multi-threaded tool killed, or
// one whose main thread left early) shows no memory of its own; its memory
// is still mapped while another thread of it lives, so that thread's figure
// (every thread's is the whole process's) and its state stand for it.
bool read_process_stat(pid_t pid, ProcessStat& stat) {
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (!read_stat_file(path, stat)) return false;
  if (!dead(stat.state)) return true;
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return true;
  int looked = 0;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    if (++looked > kMostThreadsLooked) break;
    char task_path[320];
    std::snprintf(task_path, sizeof task_path, "/proc/%d/task/%s/stat", static_cast<int>(pid),
                  task->d_name);
    ProcessStat thread;
    if (!read_stat_file(task_path, thread) || dead(thread.state)) continue;
    stat.state = thread.state;
    stat.resident_pages = std::max(stat.resident_pages, thread.resident_pages);
  }
  ::closedir(tasks);
  return true;
}

std::uint64_t read_process_rchar(pid_t pid) {
  char path[64], buffer[512];
  std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
  std::string_view text = read_proc_file(path, buffer, sizeof buffer);
  constexpr std::string_view kKey = "rchar: ";
  if (!starts_with(text, kKey)) return 0;
  text.remove_prefix(kKey.size());
  return parse_whole_number<std::uint64_t>(text.substr(0, text.find('\n'))).value_or(0);
}

// Appends the children of every thread of `pid` to `out`, up to its end.
void list_children(pid_t pid, pid_t* out, int& count, int capacity) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    char children_path[320], buffer[4096];
    std::snprintf(children_path, sizeof children_path, "/proc/%d/task/%s/children",
                  static_cast<int>(pid), task->d_name);
    std::string_view text = read_proc_file(children_path, buffer, sizeof buffer);
    while (!text.empty() && count < capacity) {
      const std::size_t end = std::min(text.find(' '), text.size());
      if (auto child = parse_whole_number<int>(text.substr(0, end))) out[count++] = *child;
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  }
  ::closedir(tasks);
}

const std::uint64_t g_page_bytes = [] {
  const long bytes = ::sysconf(_SC_PAGESIZE);
  return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 4096;
}();

std::uint64_t resident_bytes_of(const ProcessStat& stat) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(stat.resident_pages, 0)) * g_page_bytes;
}

const std::int64_t g_nanos_per_tick = [] {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? 1'000'000'000 / ticks : 10'000'000;
}();

}  // namespace

GroupActivity read_group_activity(pid_t supervisor, pid_t group) {
  GroupActivity activity;
  pid_t pending[kMostProcessesLooked];
  int count = 0;
  list_children(supervisor, pending, count, kMostProcessesLooked);
  // Breadth first over the processes found so far; only members of the
  // group lead on to their children (one that left it took its own along).
  for (int at = 0; at < count; ++at) {
    ProcessStat stat;
    if (!read_process_stat(pending[at], stat) || stat.group != group) continue;
    if (pending[at] == group) activity.seen = true;
    activity.cpu_nanos += stat.ticks * g_nanos_per_tick;
    activity.read_bytes += read_process_rchar(pending[at]);
    activity.resident_bytes += resident_bytes_of(stat);
    if (stat.state == 'T' || stat.state == 't') activity.stopped = true;
    if (!dead(stat.state)) activity.living = true;
    list_children(pending[at], pending, count, kMostProcessesLooked);
  }
  return activity;
}

ProcessMemory read_process_memory(pid_t pid) {
  ProcessStat stat;
  if (!read_process_stat(pid, stat)) return {};
  return {resident_bytes_of(stat), !dead(stat.state)};
}

std::int64_t StallActivity::look_period_nanos() const {
  return std::clamp<std::int64_t>(stall_nanos_ / 8, 1'000'000, 1'000'000'000);
}

std::int64_t StallActivity::excuse(std::int64_t interval, std::int64_t excused_at_start,
                                   std::int64_t terminal_at_start, std::int64_t terminal_now) {
  const std::int64_t already =
      (excused_total_ - excused_at_start) + (terminal_now - terminal_at_start);
  const std::int64_t added = std::max<std::int64_t>(0, interval - already);
  excused_total_ += added;
  return added;
}

StallActivity::Verdict StallActivity::look(const GroupActivity& activity, std::int64_t now,
                                           std::int64_t terminal_stopped) {
  Verdict verdict;
  if (!activity.seen) return verdict;
  // Stopped at either end of the interval: the stop began or ended in it.
  if (looked_ && (activity.stopped || look_stopped_))
    verdict.excused_nanos = excuse(now - look_at_, look_excused_, look_terminal_, terminal_stopped);
  looked_ = true;
  look_at_ = now;
  look_excused_ = excused_total_;
  look_terminal_ = terminal_stopped;
  look_stopped_ = activity.stopped;

  // A process that ended takes its counts along: the bases follow them down.
  if (!work_base_set_ || activity.cpu_nanos < cpu_base_) cpu_base_ = activity.cpu_nanos;
  if (!work_base_set_ || activity.read_bytes < read_base_) read_base_ = activity.read_bytes;
  work_base_set_ = true;
  const std::int64_t cpu_quantum = stall_nanos_ / 20;
  const std::uint64_t read_quantum =
      static_cast<std::uint64_t>(std::max<std::int64_t>(stall_nanos_ / 1'000'000'000, 1)) * 1048576;
  verdict.worked = activity.cpu_nanos - cpu_base_ >= cpu_quantum ||
                   activity.read_bytes - read_base_ >= read_quantum;
  if (verdict.worked) {
    cpu_base_ = activity.cpu_nanos;
    read_base_ = activity.read_bytes;
  }
  return verdict;
}

std::int64_t StallActivity::loop_turn(std::int64_t now, std::int64_t terminal_stopped) {
  // Far longer than a turn of the loop takes on a loaded machine.
  constexpr std::int64_t kLongestTurn = 1'000'000'000;
  std::int64_t excused = 0;
  if (turned_ && now - turn_at_ > kLongestTurn)
    excused = excuse(now - turn_at_, turn_excused_, turn_terminal_, terminal_stopped);
  turned_ = true;
  turn_at_ = now;
  turn_excused_ = excused_total_;
  turn_terminal_ = terminal_stopped;
  return excused;
}

}  // namespace vlmr
