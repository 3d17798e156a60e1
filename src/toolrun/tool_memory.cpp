#include "toolrun/tool_memory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/text.h"
#include "toolrun/tool_activity.h"
#include "toolrun/tool_supervisor.h"

namespace vlmr {

namespace {

// Reads a small system file whole; empty when it cannot be read.
std::string read_system_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  // The files read here are a few kilobytes; a bound keeps a strange one
  // from growing the read.
  while (text.size() < 65536) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// "MemTotal:  24678060 kB" → bytes (a field without a unit, times 1024).
std::uint64_t meminfo_bytes(std::string_view meminfo, std::string_view key) {
  std::size_t at = 0;
  while (at < meminfo.size()) {
    std::string_view line = meminfo.substr(at, meminfo.find('\n', at) - at);
    at += line.size() + 1;
    if (!starts_with(line, key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    const auto kib = parse_whole_number<std::uint64_t>(line.substr(0, line.find(' ')));
    return kib ? *kib * 1024 : 0;
  }
  return 0;
}

// A limit file's value: nothing for "max" or a v1 group's "no limit" (a
// number past any machine's memory).
std::optional<std::uint64_t> limit_value(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto value = parse_whole_number<std::uint64_t>(text);
  if (!value || *value >= (std::uint64_t{1} << 60)) return std::nullopt;
  return value;
}

// "inactive_file 4096" in a memory.stat text → 4096; 0 when missing.
std::uint64_t stat_value(std::string_view stat, std::string_view key) {
  std::size_t at = 0;
  while (at < stat.size()) {
    std::string_view line = stat.substr(at, stat.find('\n', at) - at);
    at += line.size() + 1;
    if (line.size() <= key.size() || !starts_with(line, key) || line[key.size()] != ' ') continue;
    return parse_whole_number<std::uint64_t>(line.substr(key.size() + 1)).value_or(0);
  }
  return 0;
}

// The files of one hierarchy's memory controller.
struct GroupFiles {
  const char* limit;
  const char* usage;
  // The group's inactive file pages, its children's included.
  const char* inactive_file;
};
constexpr GroupFiles kUnifiedFiles{"memory.max", "memory.current", "inactive_file"};
constexpr GroupFiles kV1Files{"memory.limit_in_bytes", "memory.usage_in_bytes",
                              "total_inactive_file"};

// The tightest limit of `group` (a path below `mount`) and its parents, and
// the least any limited one of them can still give.
void read_group_limits(const std::string& mount, std::string group, const GroupFiles& files,
                       MemoryFacts& facts) {
  for (;;) {
    const std::string dir = mount + group;
    if (const auto limit = limit_value(read_system_file(dir + "/" + files.limit))) {
      const std::uint64_t usage =
          limit_value(read_system_file(dir + "/" + files.usage)).value_or(0);
      const std::uint64_t inactive =
          stat_value(read_system_file(dir + "/memory.stat"), files.inactive_file);
      const std::uint64_t working = usage > inactive ? usage - inactive : 0;
      const std::uint64_t free_here = *limit > working ? *limit - working : 0;
      if (!facts.group_limit || free_here < facts.group_free) facts.group_free = free_here;
      if (!facts.group_limit || *limit < *facts.group_limit) facts.group_limit = *limit;
    }
    if (group.empty() || group == "/") break;
    group.erase(group.rfind('/'));
  }
}

// A v1 hierarchy's controller list ("cpu,memory") holds the memory one.
bool names_memory(std::string_view controllers) {
  for (;;) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "memory") return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace

MemoryFacts read_memory_facts(const std::string& system_root) {
  MemoryFacts facts;
  const std::string meminfo = read_system_file(system_root + "/proc/meminfo");
  facts.total = meminfo_bytes(meminfo, "MemTotal");
  facts.available = meminfo_bytes(meminfo, "MemAvailable");
  // "0::/path" for the unified hierarchy, "N:memory,…:/path" for a v1 one.
  // Read on every look: the program may be moved to another group.
  const std::string groups = read_system_file(system_root + "/proc/self/cgroup");
  std::size_t at = 0;
  while (at < groups.size()) {
    const std::string_view line = std::string_view(groups).substr(at, groups.find('\n', at) - at);
    at += line.size() + 1;
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (controllers.empty()) {
      read_group_limits(system_root + "/sys/fs/cgroup", path, kUnifiedFiles, facts);
    } else if (names_memory(controllers)) {
      read_group_limits(system_root + "/sys/fs/cgroup/memory", path, kV1Files, facts);
    }
  }
  return facts;
}

std::uint64_t memory_usable(const MemoryFacts& facts) {
  if (!facts.group_limit) return facts.total;
  return facts.total == 0 ? *facts.group_limit : std::min(facts.total, *facts.group_limit);
}

std::uint64_t memory_free(const MemoryFacts& facts) {
  if (!facts.group_limit) return facts.available;
  return facts.total == 0 ? facts.group_free : std::min(facts.available, facts.group_free);
}

std::uint64_t memory_reserve(const MemoryFacts& facts, std::uint64_t falling) {
  const std::uint64_t most =
      std::clamp<std::uint64_t>(memory_usable(facts) / 8, 256 * kMiB, 1024 * kMiB);
  return std::clamp<std::uint64_t>(falling / 20, 256 * kMiB, most);
}

std::uint64_t least_run_ended(const MemoryFacts& facts) {
  return std::max<std::uint64_t>(memory_usable(facts) / 32, 32 * kMiB);
}

std::optional<std::size_t> run_to_end(const MemoryFacts& facts, const std::vector<RunHolding>& runs,
                                      std::uint64_t falling) {
  // Nothing could be read: no run is ended on a guess.
  if (memory_usable(facts) == 0) return std::nullopt;
  std::uint64_t coming_back = 0;
  for (const RunHolding& run : runs)
    if (run.ending) coming_back += run.held;
  if (memory_free(facts) + coming_back >= memory_reserve(facts, falling)) return std::nullopt;
  std::optional<std::size_t> largest;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (!runs[i].ending && runs[i].held >= least_run_ended(facts) &&
        (!largest || runs[i].held > runs[*largest].held))
      largest = i;
  return largest;
}

std::chrono::milliseconds next_memory_look(const MemoryFacts& facts, std::uint64_t falling) {
  const std::uint64_t per_ms = std::max<std::uint64_t>(16 * kMiB, falling / 1000 * 2);
  const std::uint64_t free = memory_free(facts), reserve = memory_reserve(facts, falling);
  const std::uint64_t lasts_ms = free > reserve ? (free - reserve) / per_ms : 0;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(lasts_ms, 5, 250));
}

struct WatchedRun::Entry {
  pid_t supervisor = -1;
  pid_t tool = -1;  // -1: `supervisor` is an unsupervised child, watched alone
  // The bytes held when the watch ended the run; 0 while it has not.
  std::atomic<std::uint64_t> ended{0};
};

namespace {

// The watch: the runs it looks after and its one thread, which waits while
// there are none. Never destroyed, so the thread may outlive main.
struct MemoryWatch {
  std::mutex mutex;
  std::condition_variable runs_came;
  std::vector<std::shared_ptr<WatchedRun::Entry>> runs;
  std::function<MemoryFacts()> facts_seam;
  bool thread_started = false;
};

MemoryWatch& memory_watch() {
  static MemoryWatch* const watch = new MemoryWatch;
  return *watch;
}

// Ends `run` when it is still watched (its supervisor not yet reaped, so
// its pid is still the run's). Called with the watch's lock held.
void end_run(MemoryWatch& watch, WatchedRun::Entry& run, std::uint64_t held) {
  for (const auto& watched : watch.runs) {
    if (watched.get() != &run) continue;
    run.ended.store(std::max<std::uint64_t>(held, 1));
    if (run.tool < 0) {
      ::kill(run.supervisor, SIGKILL);
    } else {
      ::kill(run.supervisor, SIGCONT);
      ::kill(run.supervisor, tool_supervisor::kSupervisorStopSignal);
    }
    return;
  }
}

[[noreturn]] void watch_memory(MemoryWatch& watch) {
  std::unique_lock lock(watch.mutex);
  // The last look's free memory and time, for how fast it falls.
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> last;
  for (;;) {
    if (watch.runs.empty()) last.reset();
    watch.runs_came.wait(lock, [&] { return !watch.runs.empty(); });
    const auto runs = watch.runs;
    const auto seam = watch.facts_seam;
    lock.unlock();
    // Two small files and the groups' three: cheap enough for every look.
    const MemoryFacts facts = seam ? seam() : read_memory_facts();
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t falling = 0;
    if (last && last->first > memory_free(facts) && now > last->second)
      falling =
          static_cast<std::uint64_t>(static_cast<double>(last->first - memory_free(facts)) /
                                     std::chrono::duration<double>(now - last->second).count());
    last.emplace(memory_free(facts), now);
    std::chrono::milliseconds wait = next_memory_look(facts, falling);
    if (memory_free(facts) < memory_reserve(facts, falling)) {
      // Short: only now is each run's group looked at.
      std::vector<RunHolding> holdings;
      for (const auto& run : runs)
        holdings.push_back({run->tool < 0
                                ? read_resident_bytes(run->supervisor)
                                : read_group_activity(run->supervisor, run->tool).resident_bytes,
                            run->ended.load() != 0});
      if (const auto victim = run_to_end(facts, holdings, falling)) {
        lock.lock();
        end_run(watch, *runs[*victim], holdings[*victim].held);
        lock.unlock();
      }
    }
    lock.lock();
    watch.runs_came.wait_for(lock, wait);
  }
}

}  // namespace

WatchedRun& WatchedRun::operator=(WatchedRun&& other) noexcept {
  if (this != &other) {
    leave();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

WatchedRun::~WatchedRun() { leave(); }

Result<WatchedRun> WatchedRun::watch_child(pid_t child) { return watch(child, -1); }

Result<WatchedRun> WatchedRun::watch(pid_t supervisor, pid_t tool) {
  MemoryWatch& watch = memory_watch();
  auto entry = std::make_shared<Entry>();
  entry->supervisor = supervisor;
  entry->tool = tool;
  {
    const std::lock_guard lock(watch.mutex);
    if (!watch.thread_started) {
      try {
        std::thread([&watch] { watch_memory(watch); }).detach();
      } catch (const std::system_error& e) {
        return fail(fmt::format("메모리 감시 스레드를 시작할 수 없습니다: {}", e.what()));
      }
      watch.thread_started = true;
    }
    watch.runs.push_back(entry);
  }
  watch.runs_came.notify_all();
  WatchedRun run;
  run.entry_ = std::move(entry);
  return run;
}

void WatchedRun::leave() {
  if (!entry_) return;
  MemoryWatch& watch = memory_watch();
  const std::lock_guard lock(watch.mutex);
  std::erase(watch.runs, entry_);
}

std::optional<std::uint64_t> WatchedRun::ended_holding() const {
  if (!entry_) return std::nullopt;
  const std::uint64_t held = entry_->ended.load();
  if (held == 0) return std::nullopt;
  return held;
}

namespace tool_memory_seams {
void set_memory_facts(std::function<MemoryFacts()> read) {
  MemoryWatch& watch = memory_watch();
  const std::lock_guard lock(watch.mutex);
  watch.facts_seam = std::move(read);
}
}  // namespace tool_memory_seams

std::uint64_t tool_memory_room() {
  MemoryWatch& watch = memory_watch();
  std::function<MemoryFacts()> seam;
  {
    const std::lock_guard lock(watch.mutex);
    seam = watch.facts_seam;
  }
  const MemoryFacts facts = seam ? seam() : read_memory_facts();
  if (memory_usable(facts) == 0) return ~std::uint64_t{0};
  const std::uint64_t free = memory_free(facts), reserve = memory_reserve(facts);
  return free > reserve ? free - reserve : 0;
}

}  // namespace vlmr
