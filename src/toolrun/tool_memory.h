#pragma once

// The program's one memory watch over its tool runs. Tools are judged by
// what they really hold (the resident memory of each tool's process group),
// never by the address space they reserve, and every run shares what the
// machine, or the tightest control group the program runs in, can give;
// what the kernel can give back (clean page cache) counts as free. While
// memory is plentiful nothing is ended; when what is free falls under a
// reserve and the kernel shows it is short too, the watch ends the run that
// takes the memory (see run_to_end), before the kernel's out-of-memory
// killer has to pick a process of its own. Every copy of the program the
// user runs on the machine makes that decision once for all of them
// (toolrun/shared_runs.h).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// What the machine (or the control groups the program runs in) holds, in
// bytes.
struct MemoryFacts {
  std::uint64_t total = 0;      // MemTotal
  std::uint64_t available = 0;  // MemAvailable
  // The tightest memory limit of the program's control group and its
  // parents, and the least any limited group up the tree can still give:
  // its limit less its usage, with its clean file pages (active or
  // inactive, neither dirty nor under writeback) counted as free, since the
  // kernel drops them before it runs short, as the machine's MemAvailable
  // counts them.
  std::optional<std::uint64_t> group_limit;
  std::uint64_t group_free = 0;
  // The limit of that group (the one with the least to give).
  std::uint64_t short_group_limit = 0;
  // What is free with nothing given back: MemFree, and that group's limit
  // less its usage.
  std::uint64_t machine_unused = 0;
  std::uint64_t group_unused = 0;
  // Which room has the least to give (the machine, or which group), for
  // the copies of the program that share it; 0 when unknown.
  std::uint64_t room = 0;
  // The kernel's own counts of running short, each only ever growing: the
  // machine's memory stall time (/proc/pressure/memory, else its direct
  // reclaims), and the limited groups' (a v2 group's memory.pressure and
  // its "max" and "oom" events; a v1 group's failure count).
  std::optional<std::uint64_t> machine_strain;
  std::optional<std::uint64_t> group_strain;
};

// The room of the machine itself in MemoryFacts::room.
inline constexpr std::uint64_t kMachineRoom = 1;

// Reads /proc/meminfo, the machine's memory pressure and the program's
// control groups (v2 memory.max, memory.current, memory.stat, memory.events
// and memory.pressure; v1 memory.limit_in_bytes, memory.usage_in_bytes,
// memory.stat and memory.failcnt) as they are now; `system_root` is put
// before every path (a test's copy of the system's files). A group whose
// files cannot be read (gone meanwhile) sets no limit.
MemoryFacts read_memory_facts(const std::string& system_root = "");

// What the program's tools can be given at all: the machine's memory, or
// the tightest group's limit when that is smaller.
std::uint64_t memory_usable(const MemoryFacts& facts);

// What the tools may still take now, every clean file page counted as
// free: the machine's available memory, or what the tightest group can
// still give when that is less.
std::uint64_t memory_free(const MemoryFacts& facts);

// What is free in the same room with nothing given back.
std::uint64_t memory_unused(const MemoryFacts& facts);

// The room memory_free is read from: the container's limit, nothing for
// the machine.
std::optional<std::uint64_t> memory_short_limit(const MemoryFacts& facts);

// Memory is short once less than this is free: a thirty-second of what can
// be given at all (between 16 MiB and 256 MiB), or what runs taking memory
// at `falling` bytes a second (how fast the free memory fell since the last
// look) take in 100 ms, the time a look and the end of a run take to give
// memory back on a busy machine, when that is more, up to an eighth of what
// can be given at all (at most 1 GiB). So a 640 MiB container keeps all but
// 20 MiB for honest work, a machine all but 256 MiB, while four runaway
// decodes taking 6.5 GB a second are ended 650 MB before the end.
std::uint64_t memory_reserve(const MemoryFacts& facts, std::uint64_t falling = 0);

// Whether a shortage the free figure shows (memory_free under the reserve)
// is one the kernel itself cannot cope with, so a run is ended for it:
// the kernel's own counts of running short (`before` the last look's facts)
// grew since the last look, or what is free with nothing given back is
// under the reserve too (the clean pages left cannot make it up). A reserve
// grown by a fast fall alone (an honest encode filling its look-ahead) ends
// nothing while the kernel still has room unused.
// Without any count of the kernel's to go by, the figure alone decides.
bool shortage_confirmed(const MemoryFacts& now, const MemoryFacts& before, std::uint64_t falling);

// The least a run must hold to be ended: a thirty-second of what can be
// given at all, at least 32 MiB. A run that small did not take the memory,
// and ending it gives back nothing that helps.
std::uint64_t least_run_ended(const MemoryFacts& facts);

// One watched run as the watch last saw it.
struct RunHolding {
  std::uint64_t held = 0;    // resident bytes of the tool's process group
  std::uint64_t growth = 0;  // bytes a second it grew over the last second
  bool ending = false;       // being ended, its memory not yet given back
  // The most its work explains it holding (ToolTask::memory_bound); 0 where
  // nothing bounds it.
  std::uint64_t bound = 0;
};

// How long the memory runs take is counted on before what a decision ends
// gives it back and the next can act: the watch's longest wait between two
// looks, which on a busy machine a look and the end of a run chosen in it
// can take too (16 command lines each growing a gigabyte a second fill a
// 6 GiB container in between).
inline constexpr std::chrono::milliseconds kEndingTakes{250};

// The run to end now, if any: none while what is free, with what runs being
// ended still hold, reaches the reserve and what the other runs take in
// kEndingTakes (at their growth, a run within its bound up to its bound), or
// when nothing could be read; else the run that takes the memory, by the
// rule beside the code. Called again with that run marked ending, it gives
// the next, until the shortfall is covered.
std::optional<std::size_t> run_to_end(const MemoryFacts& facts, const std::vector<RunHolding>& runs,
                                      std::uint64_t falling = 0);

// How long the watch waits before its next look: the time the free memory
// above the reserve lasts, between 5 ms and 250 ms, against runs growing by
// 16 GiB a second in all, or by twice `falling` when that is faster. A look
// every quarter of a second costs nothing, one every 5 ms (about 40 µs
// each) under 1% of a core.
std::chrono::milliseconds next_memory_look(const MemoryFacts& facts, std::uint64_t falling = 0);

// Why the watch ended a run: the resident bytes it held, and the room that
// was short: the container with its limit, or the machine.
struct MemoryEnd {
  std::uint64_t held = 0;
  std::optional<std::uint64_t> container_limit;
};

// The log line of a copy whose watch decides over its own runs alone, the
// table the copies share being unusable ({}: why, naming the folder or file).
inline constexpr std::string_view kTableRefusedText =
    "메모리 감시: 다른 실행과 함께 쓰는 실행 표를 쓸 수 없어 이 실행의 도구만 보고 판단합니다: {}";

// A tool run under the program's memory watch, from `watch` until `leave`
// (or the record's end). The watch ends a supervised run by sending its
// supervisor the supervisor's stop signal (and SIGCONT, should someone have
// stopped it); the supervisor then kills the tool's whole group.
class WatchedRun {
 public:
  WatchedRun() = default;
  WatchedRun(WatchedRun&&) noexcept = default;
  WatchedRun& operator=(WatchedRun&& other) noexcept;
  ~WatchedRun();

  // Puts the run of the process group `tool` leads, beneath `supervisor`
  // (the runner's child, which must not be reaped while watched), under the
  // watch, its work explaining `bound` bytes (0: unknown); the watch's
  // thread starts with the first run. When the table the copies share
  // cannot be used, the first run given a `log` says so there, once for the
  // process (kTableRefusedText). Fails when the watch's thread cannot be
  // started.
  static Result<WatchedRun> watch(pid_t supervisor, pid_t tool, std::uint64_t bound = 0,
                                  const ProgressSender* log = nullptr);
  // Puts a child of the program's own that has no supervisor (it stays in
  // the program's process group) under the watch by itself: the watch ends
  // it with SIGKILL. The child must not be reaped while watched.
  static Result<WatchedRun> watch_child(pid_t child);

  // Takes the run off the watch: from here on it never signals the
  // supervisor. Call before the supervisor is reaped.
  void leave();

  // What the run held when the watch ended it, and what was short; nothing
  // when the watch did not end it.
  std::optional<MemoryEnd> ended() const;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// Test seams of the watch.
namespace tool_memory_seams {
// The facts the watch judges by from now on, in place of the system's;
// an empty function puts the system's back.
void set_memory_facts(std::function<MemoryFacts()> read);
// The table the copies share in place of the one in the runtime folder
// (nothing: that one again), opened by the watch's next look; empty for
// none.
void set_shared_table(const std::optional<std::string>& file);
}  // namespace tool_memory_seams

// What the program's tools may still take now, as the watch reads it (its
// test seam's facts included): what is free less the reserve under which the
// watch ends a run, 0 when less is free. The most a number holds when nothing
// could be read, so that nothing is sized on a guess. For sizing a run's
// tools before it starts: one look, as cheap as one of the watch's.
std::uint64_t tool_memory_room();

}  // namespace vlmr
