#include "toolrun/tool_memory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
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

#include "foundation/paths.h"
#include "foundation/text.h"
#include "toolrun/proc_files.h"
#include "toolrun/shared_runs.h"
#include "toolrun/tool_activity.h"
#include "toolrun/tool_supervisor.h"

namespace vlmr {

namespace {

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

// "some avg10=0.00 avg60=0.00 avg300=0.00 total=221766" → 221766: the time
// (µs) in which some task waited for memory; nothing when unreadable.
std::optional<std::uint64_t> pressure_total(std::string_view pressure) {
  if (!starts_with(pressure, "some ")) return std::nullopt;
  std::string_view line = pressure.substr(0, pressure.find('\n'));
  const std::size_t at = line.find(" total=");
  if (at == std::string_view::npos) return std::nullopt;
  return parse_whole_number<std::uint64_t>(line.substr(at + 7));
}

// The files of one hierarchy's memory controller and the names of its
// memory.stat counts, its children's included.
struct GroupFiles {
  bool unified;
  const char* limit;
  const char* usage;
  const char* active_file;
  const char* inactive_file;
  const char* dirty;
  const char* writeback;
};
constexpr GroupFiles kUnifiedFiles{
    true,         "memory.max",    "memory.current", "active_file", "inactive_file",
    "file_dirty", "file_writeback"};
constexpr GroupFiles kV1Files{false,
                              "memory.limit_in_bytes",
                              "memory.usage_in_bytes",
                              "total_active_file",
                              "total_inactive_file",
                              "total_dirty",
                              "total_writeback"};

// A group's own counts of running short: stall time and the events of
// reaching its limit (v2), or the failures to charge within it (v1).
std::optional<std::uint64_t> group_strain(const std::string& dir, const GroupFiles& files) {
  if (!files.unified) return limit_value(read_system_file(dir + "/memory.failcnt"));
  const std::string events = read_system_file(dir + "/memory.events");
  if (events.empty()) return std::nullopt;
  return pressure_total(read_system_file(dir + "/memory.pressure")).value_or(0) +
         stat_value(events, "max") + stat_value(events, "oom");
}

// The tightest limit of `group` (a path below `mount`) and its parents, the
// least any limited one of them can still give, and their counts of
// running short.
void read_group_limits(const std::string& mount, std::string group, const GroupFiles& files,
                       MemoryFacts& facts, std::uint64_t& group_room) {
  std::string shortest;
  for (;;) {
    const std::string dir = mount + group;
    if (const auto limit = limit_value(read_system_file(dir + "/" + files.limit))) {
      const std::uint64_t usage =
          limit_value(read_system_file(dir + "/" + files.usage)).value_or(0);
      const std::string stat = read_system_file(dir + "/memory.stat");
      // Shared memory and tmpfs pages sit on the anonymous lists (they can
      // only be swapped), so the file lists hold what can be dropped or
      // written back; dirty pages and those under writeback cannot be
      // dropped yet.
      const std::uint64_t file =
          stat_value(stat, files.active_file) + stat_value(stat, files.inactive_file);
      const std::uint64_t unclean =
          stat_value(stat, files.dirty) + stat_value(stat, files.writeback);
      const std::uint64_t clean = file > unclean ? file - unclean : 0;
      const std::uint64_t unused = *limit > usage ? *limit - usage : 0;
      const std::uint64_t free_here = std::min(*limit, unused + clean);
      if (!facts.group_limit || free_here < facts.group_free) {
        facts.group_free = free_here;
        facts.group_unused = unused;
        facts.short_group_limit = *limit;
        shortest = dir;
      }
      if (!facts.group_limit || *limit < *facts.group_limit) facts.group_limit = *limit;
      if (const auto strain = group_strain(dir, files))
        facts.group_strain = facts.group_strain.value_or(0) + *strain;
    }
    if (group.empty() || group == "/") break;
    group.erase(group.rfind('/'));
  }
  if (!shortest.empty()) {
    struct stat st {};
    if (::stat(shortest.c_str(), &st) == 0)
      group_room = (static_cast<std::uint64_t>(st.st_dev) << 40) ^
                   static_cast<std::uint64_t>(st.st_ino) ^ (std::uint64_t{1} << 63);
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
  facts.machine_unused = meminfo_bytes(meminfo, "MemFree");
  facts.machine_strain = pressure_total(read_system_file(system_root + "/proc/pressure/memory"));
  if (!facts.machine_strain) {
    // Without pressure figures: the allocations that had to reclaim first.
    const std::string vmstat = read_system_file(system_root + "/proc/vmstat");
    std::uint64_t stalls = 0;
    bool seen = false;
    for (const char* key : {"allocstall_dma", "allocstall_dma32", "allocstall_normal",
                            "allocstall_movable", "allocstall"}) {
      if (vmstat.find(std::string(key) + " ") == std::string::npos) continue;
      stalls += stat_value(vmstat, key);
      seen = true;
    }
    if (seen) facts.machine_strain = stalls;
  }
  // "0::/path" for the unified hierarchy, "N:memory,…:/path" for a v1 one.
  // Read on every look: the program may be moved to another group.
  const std::string groups = read_system_file(system_root + "/proc/self/cgroup");
  std::uint64_t group_room = 0;
  std::size_t at = 0;
  while (at < groups.size()) {
    const std::string_view line = std::string_view(groups).substr(at, groups.find('\n', at) - at);
    at += line.size() + 1;
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (controllers.empty()) {
      read_group_limits(system_root + "/sys/fs/cgroup", path, kUnifiedFiles, facts, group_room);
    } else if (names_memory(controllers)) {
      read_group_limits(system_root + "/sys/fs/cgroup/memory", path, kV1Files, facts, group_room);
    }
  }
  facts.room = memory_short_limit(facts) ? group_room : kMachineRoom;
  return facts;
}

std::uint64_t memory_usable(const MemoryFacts& facts) {
  if (!facts.group_limit) return facts.total;
  return facts.total == 0 ? *facts.group_limit : std::min(facts.total, *facts.group_limit);
}

std::optional<std::uint64_t> memory_short_limit(const MemoryFacts& facts) {
  if (!facts.group_limit || (facts.total != 0 && facts.available <= facts.group_free))
    return std::nullopt;
  return facts.short_group_limit != 0 ? facts.short_group_limit : *facts.group_limit;
}

std::uint64_t memory_free(const MemoryFacts& facts) {
  return memory_short_limit(facts) ? facts.group_free : facts.available;
}

std::uint64_t memory_unused(const MemoryFacts& facts) {
  return memory_short_limit(facts) ? facts.group_unused : facts.machine_unused;
}

std::uint64_t memory_reserve(const MemoryFacts& facts, std::uint64_t falling) {
  const std::uint64_t least =
      std::clamp<std::uint64_t>(memory_usable(facts) / 32, 16 * kMiB, 256 * kMiB);
  const std::uint64_t most =
      std::clamp<std::uint64_t>(memory_usable(facts) / 8, least, 1024 * kMiB);
  return std::clamp<std::uint64_t>(falling / 10, least, most);
}

bool shortage_confirmed(const MemoryFacts& now, const MemoryFacts& before, std::uint64_t falling) {
  const bool group = memory_short_limit(now).has_value();
  const auto& strain = group ? now.group_strain : now.machine_strain;
  const auto& strain_before = group ? before.group_strain : before.machine_strain;
  if (!strain) return true;
  if (strain_before && *strain > *strain_before) return true;
  return memory_unused(now) < memory_reserve(now, falling);
}

std::uint64_t least_run_ended(const MemoryFacts& facts) {
  return std::max<std::uint64_t>(memory_usable(facts) / 32, 32 * kMiB);
}

// Which run a shortage ends. Memory runs short because a run takes more
// than its work needs, and the run that holds the most is often not that
// one: an honest encode holds what its encoder, look-ahead and filters were
// sized for (its bound, ToolTask::memory_bound), while the decode of a
// crafted stream grows past anything its pictures explain, about a gigabyte
// a second, and has not yet passed the honest run's size when the reserve is
// reached. How fast each grows tells them apart only narrowly on a loaded
// machine (an honest 1080p encode grows 300 MB a second while it fills its
// look-ahead), what each holds past its bound does not. So the run furthest
// past its bound goes first (by more than a run too small to matter holds;
// the faster grower of two as far past). Runs nothing bounds keep the rule
// of growth: the one that grew the fastest over the last second, if faster
// than a run's noise (a thirty-second of the room a second: frames come and
// go), else the largest. A run within its bound is the last to go, the
// largest first.
std::optional<std::size_t> run_to_end(const MemoryFacts& facts, const std::vector<RunHolding>& runs,
                                      std::uint64_t falling) {
  // Nothing could be read: no run is ended on a guess.
  if (memory_usable(facts) == 0) return std::nullopt;
  std::uint64_t coming_back = 0, taken_meanwhile = 0;
  for (const RunHolding& run : runs) {
    if (run.ending) {
      coming_back += run.held;
      continue;
    }
    std::uint64_t taken = run.growth / 1000 * kEndingTakes.count();
    if (run.bound > run.held) taken = std::min(taken, run.bound - run.held);
    taken_meanwhile += taken;
  }
  if (memory_free(facts) + coming_back >= memory_reserve(facts, falling) + taken_meanwhile)
    return std::nullopt;
  const std::uint64_t least = least_run_ended(facts);
  auto past = [](const RunHolding& run) { return run.held > run.bound ? run.held - run.bound : 0; };
  std::optional<std::size_t> furthest, fastest, largest, within;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunHolding& run = runs[i];
    if (run.ending) continue;
    if (run.bound == 0) {
      // However small it still is.
      if (run.growth >= least && (!fastest || run.growth > runs[*fastest].growth)) fastest = i;
      if (run.held >= least && (!largest || run.held > runs[*largest].held)) largest = i;
    } else if (past(run) >= least) {
      if (!furthest || past(run) > past(runs[*furthest]) ||
          (past(run) == past(runs[*furthest]) && run.growth > runs[*furthest].growth))
        furthest = i;
    } else if (run.held >= least && (!within || run.held > runs[*within].held)) {
      within = i;
    }
  }
  for (const auto& chosen : {furthest, fastest, largest, within})
    if (chosen) return chosen;
  return std::nullopt;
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
  std::uint64_t bound = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Its slot in the table the copies share, when it has one.
  std::shared_ptr<SharedRunTable> table;
  std::optional<std::size_t> slot;
  // The bytes held when the watch ended the run (0 while it has not), and
  // the limit of the container that was short (0: the machine), set first.
  std::atomic<std::uint64_t> ended{0};
  std::atomic<std::uint64_t> short_limit{0};
  // What it held at the watch's last looks, oldest first; the watch's
  // thread alone reads and writes them.
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t held = 0;
  };
  std::vector<Sample> samples;
  std::uint64_t growth = 0;
  // A process of the run has not yet ended (see GroupActivity::living).
  bool living = true;
};

namespace {

using Clock = std::chrono::steady_clock;

// The watch: the runs it looks after and its one thread, which waits while
// there are none. Never destroyed, so the thread may outlive main; a forked
// child starts with a watch of its own (see fresh_watch_after_fork).
struct MemoryWatch {
  std::mutex mutex;
  std::condition_variable runs_came;
  std::vector<std::shared_ptr<WatchedRun::Entry>> runs;
  std::function<MemoryFacts()> facts_seam;
  bool thread_started = false;
  // The table the copies share: opened with the first run; none when it
  // cannot be used (the watch then decides over this copy's runs alone),
  // which the first run with a log is told, once.
  std::optional<std::string> table_file;
  std::shared_ptr<SharedRunTable> table;
  bool table_opened = false;
  std::string table_refused;
  bool refusal_told = false;
};

MemoryWatch* g_watch = nullptr;

void lock_watch_for_fork() { g_watch->mutex.lock(); }
void unlock_watch_after_fork() { g_watch->mutex.unlock(); }
// The child has none of the parent's threads: its watch starts anew, with
// no runs, no thread and a table of its own to open (the parent's lock is
// on the open file the child shares). The parent's watch is left as it was,
// its lock held by this thread, and never used again here.
void fresh_watch_after_fork() {
  MemoryWatch* parent = g_watch;
  g_watch = new MemoryWatch;
  g_watch->facts_seam = parent->facts_seam;
  g_watch->table_file = parent->table_file;
  g_watch->refusal_told = parent->refusal_told;
}

MemoryWatch& memory_watch() {
  static const bool made = [] {
    g_watch = new MemoryWatch;
    ::pthread_atfork(lock_watch_for_fork, unlock_watch_after_fork, fresh_watch_after_fork);
    return true;
  }();
  (void)made;
  return *g_watch;
}

// The table of the copies, opened on first use. Called with the watch's
// lock held.
std::shared_ptr<SharedRunTable> shared_table(MemoryWatch& watch) {
  if (!watch.table_opened) {
    watch.table_opened = true;
    const std::string file =
        watch.table_file ? *watch.table_file : (runtime_dir() / "memory-runs").native();
    if (!file.empty()) {
      auto opened = SharedRunTable::open(file);
      if (opened)
        watch.table = std::move(*opened);
      else
        watch.table_refused = opened.error();
    }
  }
  return watch.table;
}

// The facts the watch judges by: its test seam's, else the system's.
MemoryFacts look_at_memory(const std::function<MemoryFacts()>& seam) {
  return seam ? seam() : read_memory_facts();
}

// Ends `run` when it is still watched (its supervisor not yet reaped, so
// its pid is still the run's), its slot marked ending with what it holds
// (under `decision` when one is held). Called with the watch's lock held.
void end_run(MemoryWatch& watch, WatchedRun::Entry& run, std::uint64_t held,
             std::optional<std::uint64_t> short_limit,
             SharedRunTable::Decision* decision = nullptr) {
  if (run.ended.load() != 0) return;
  for (const auto& watched : watch.runs) {
    if (watched.get() != &run) continue;
    run.short_limit.store(short_limit.value_or(0));
    run.ended.store(std::max<std::uint64_t>(held, 1));
    // The signal first: nothing the copies share may delay it.
    if (run.tool < 0) {
      ::kill(run.supervisor, SIGKILL);
    } else {
      ::kill(run.supervisor, SIGCONT);
      ::kill(run.supervisor, tool_supervisor::kSupervisorStopSignal);
    }
    if (run.slot && decision)
      decision->mark_ending(*run.slot, ::getpid(), held);
    else if (run.slot)
      run.table->mark_ending(*run.slot, ::getpid(), held);
    return;
  }
}

// How long the samples of a run reach back, and how often a run is looked
// at while memory is plentiful (every look once it runs low).
constexpr auto kGrowthSpan = std::chrono::seconds(1);
constexpr auto kCalmSampling = std::chrono::milliseconds(200);
// Looks at what `run` holds now and how fast it grew over the last second
// (from its start, for a younger run).
void sample(WatchedRun::Entry& run, Clock::time_point now) {
  std::uint64_t held = 0;
  if (run.tool < 0) {
    const ProcessMemory memory = read_process_memory(run.supervisor);
    held = memory.resident_bytes;
    run.living = memory.living;
  } else {
    const GroupActivity activity = read_group_activity(run.supervisor, run.tool);
    held = activity.resident_bytes;
    run.living = activity.living;
  }
  if (run.samples.empty()) run.samples.push_back({run.started, 0});
  run.samples.push_back({now, held});
  // The oldest kept is the newest at least a span old.
  std::size_t drop = 0;
  while (drop + 1 < run.samples.size() && now - run.samples[drop + 1].at >= kGrowthSpan) ++drop;
  run.samples.erase(run.samples.begin(), run.samples.begin() + static_cast<std::ptrdiff_t>(drop));
  const auto& first = run.samples.front();
  const double seconds = std::chrono::duration<double>(now - first.at).count();
  run.growth = held > first.held && seconds > 0
                   ? static_cast<std::uint64_t>(static_cast<double>(held - first.held) /
                                                std::max(seconds, 0.05))
                   : 0;
}

// What `run` holds as the watch last saw it; for a run being ended, what
// comes back from it: what it held when it was ended while a thread of a
// process of it has not yet ended (a dying process's resident figure falls to
// nothing, and a killed multi-threaded tool's first thread is a zombie,
// long before its last thread has given its memory back), then what it still
// holds: what it gave back is free already, and counting it again would
// leave the runs that take memory meanwhile unended.
std::uint64_t coming_back(const WatchedRun::Entry& run) {
  const std::uint64_t ended = run.ended.load();
  const std::uint64_t held = run.samples.empty() ? ended : run.samples.back().held;
  return ended != 0 && run.living ? std::max(ended, held) : held;
}

// One decision for a confirmed shortage, over this copy's runs and, under
// the shared table's lock, those of the copies in the same room: a run of
// this copy is ended here, one of another copy is asked to end (its copy
// ends it), and runs being ended anywhere count as memory coming back. The
// figures are read again once the table is held and this copy's runs were
// looked at, so that none is older than an end published meanwhile: an end
// read from the table beside what was free before it would be counted as
// missing, and another run ended for the same shortage. Called with the
// watch's lock held.
void decide(MemoryWatch& watch, const std::vector<std::shared_ptr<WatchedRun::Entry>>& runs,
            const std::shared_ptr<SharedRunTable>& table, const MemoryFacts& seen,
            std::uint64_t falling) {
  std::optional<SharedRunTable::Decision> decision =
      table && seen.room != 0 ? table->decide(std::chrono::milliseconds(100)) : std::nullopt;
  const MemoryFacts facts = look_at_memory(watch.facts_seam);
  std::vector<RunHolding> holdings;
  for (const auto& run : runs) {
    const std::uint64_t ended = run->ended.load();
    holdings.push_back({coming_back(*run), run->growth, ended != 0, run->bound});
  }
  std::vector<SharedRun> peers;
  if (decision && facts.room == seen.room)
    peers = decision->peers(facts.room, memory_usable(facts), ::getpid());
  for (const SharedRun& peer : peers)
    holdings.push_back({peer.held, peer.growth, peer.state != SharedRunState::Running, peer.bound});
  // As many runs as the shortage needs, in one decision: runs that grow
  // together (several copies, each with a runaway decode) are ended
  // together, not one a look, until what comes back covers the shortfall
  // and what the others take before it does; a run of another copy is
  // asked, which wakes that copy's watch at once.
  while (const auto victim = run_to_end(facts, holdings, falling)) {
    holdings[*victim].ending = true;
    if (*victim < runs.size())
      end_run(watch, *runs[*victim], holdings[*victim].held, memory_short_limit(facts),
              decision ? &*decision : nullptr);
    else
      decision->ask(peers[*victim - runs.size()].slot);
  }
}

[[noreturn]] void watch_memory(MemoryWatch& watch) {
  std::unique_lock lock(watch.mutex);
  // The last look's facts and time, for how fast the free memory falls and
  // whether the kernel's counts of running short grew.
  std::optional<std::pair<MemoryFacts, Clock::time_point>> last;
  Clock::time_point sampled{};
  for (;;) {
    if (watch.runs.empty()) last.reset();
    watch.runs_came.wait(lock, [&] { return !watch.runs.empty(); });
    const auto runs = watch.runs;
    const auto seam = watch.facts_seam;
    const auto table = shared_table(watch);
    lock.unlock();
    // A few small files: cheap enough for every look.
    const MemoryFacts facts = look_at_memory(seam);
    // Runs another copy decided to end, first: memory is short while they
    // live. An ask after this wakes the wait below at once.
    const std::uint32_t asks = table ? table->asks() : 0;
    for (const auto& run : runs) {
      if (!run->slot || run->ended.load() != 0 || !run->table->asked(*run->slot)) continue;
      const std::lock_guard relock(watch.mutex);
      end_run(watch, *run, run->samples.empty() ? 0 : run->samples.back().held,
              memory_short_limit(facts));
    }
    const auto now = Clock::now();
    const std::uint64_t free = memory_free(facts);
    std::uint64_t falling = 0;
    if (last && memory_free(last->first) > free && now > last->second)
      falling =
          static_cast<std::uint64_t>(static_cast<double>(memory_free(last->first) - free) /
                                     std::chrono::duration<double>(now - last->second).count());
    const std::uint64_t reserve = memory_reserve(facts, falling);
    // Each run is looked at often enough to tell how fast it grows before
    // memory runs short, and at every look once it runs low.
    if (free < 2 * reserve || now - sampled >= kCalmSampling) {
      sampled = now;
      for (const auto& run : runs) sample(*run, now);
      const std::uint64_t published = SharedRunTable::now();
      const std::lock_guard relock(watch.mutex);
      for (const auto& run : runs)
        if (run->slot)
          run->table->publish(*run->slot, ::getpid(), facts.room, coming_back(*run), run->growth,
                              published);
    }
    // A first look has no counts to compare: only a figure the kernel gives
    // no counts beside confirms it.
    if (free < reserve && shortage_confirmed(facts, last ? last->first : facts, falling)) {
      const std::lock_guard relock(watch.mutex);
      decide(watch, runs, table, facts, falling);
    }
    const std::chrono::milliseconds wait = next_memory_look(facts, falling);
    last.emplace(facts, now);
    // With the copies' table, the next look comes early for another copy's
    // ask (a run of this copy's to end); a new run of this copy's waits for
    // it.
    if (table) table->wait_for_ask(asks, wait);
    lock.lock();
    if (!table) watch.runs_came.wait_for(lock, wait);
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

Result<WatchedRun> WatchedRun::watch(pid_t supervisor, pid_t tool, std::uint64_t bound,
                                     const ProgressSender* log) {
  MemoryWatch& watch = memory_watch();
  auto entry = std::make_shared<Entry>();
  entry->supervisor = supervisor;
  entry->tool = tool;
  entry->bound = bound;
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
    if (auto table = shared_table(watch)) {
      entry->slot = table->claim(::getpid(), bound);
      if (entry->slot) entry->table = std::move(table);
    } else if (!watch.table_refused.empty() && !watch.refusal_told && log != nullptr) {
      watch.refusal_told = true;
      send_log(*log, fmt::format(kTableRefusedText, watch.table_refused));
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
  // Only a run of this process's own watch: a forked child's copy of a
  // parent's run was never its to give back.
  if (std::erase(watch.runs, entry_) != 0 && entry_->slot)
    entry_->table->release(*entry_->slot, ::getpid());
}

std::optional<MemoryEnd> WatchedRun::ended() const {
  if (!entry_) return std::nullopt;
  const std::uint64_t held = entry_->ended.load();
  if (held == 0) return std::nullopt;
  const std::uint64_t limit = entry_->short_limit.load();
  return MemoryEnd{held, limit ? std::optional<std::uint64_t>(limit) : std::nullopt};
}

namespace tool_memory_seams {
void set_memory_facts(std::function<MemoryFacts()> read) {
  MemoryWatch& watch = memory_watch();
  const std::lock_guard lock(watch.mutex);
  watch.facts_seam = std::move(read);
}

void set_shared_table(const std::optional<std::string>& file) {
  MemoryWatch& watch = memory_watch();
  const std::lock_guard lock(watch.mutex);
  watch.table_file = file;
  watch.table.reset();
  watch.table_opened = false;
  watch.table_refused.clear();
  watch.refusal_told = false;
}
}  // namespace tool_memory_seams

std::uint64_t tool_memory_room() {
  MemoryWatch& watch = memory_watch();
  std::function<MemoryFacts()> seam;
  {
    const std::lock_guard lock(watch.mutex);
    seam = watch.facts_seam;
  }
  const MemoryFacts facts = look_at_memory(seam);
  if (memory_usable(facts) == 0) return ~std::uint64_t{0};
  const std::uint64_t free = memory_free(facts), reserve = memory_reserve(facts);
  return free > reserve ? free - reserve : 0;
}

}  // namespace vlmr
