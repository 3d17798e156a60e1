#pragma once

// The runs every copy of the program the user runs on the machine has under
// its memory watch (toolrun/tool_memory.h), in one small table in the
// runtime folder: command lines started side by side, batches, the server
// and the desktop share one memory, so a shortage gets one decision over
// all their runs instead of one per copy. Each copy writes only the slots
// it claimed; a decision is made under the table's lock, and a run of
// another copy is only asked to end: the copy that holds it ends it, woken
// by the ask at once (a futex word in the table every copy's watch waits
// on between its looks).
//
// The file is the user's own (a folder only the user may enter), but what it
// holds is read as untrusted: every value is checked before it is used, a
// slot is believed only within sense (seen no later than now, held no more
// than the room, its owner a live copy of the program), and a table that is
// not what this program writes is made anew, or, while a copy of another
// version holds a run in it, not used at all (the watch then decides over
// the copy's own runs alone). It is read and written by pread and pwrite
// (under its lock, but for a copy's publishing of its own figures), never
// through a mapping, so a file another process cuts short costs a look,
// never a signal; its blocks are taken before it is used, so a full folder
// refuses the table instead.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/result.h"

namespace vlmr {

// What a slot's run is doing.
enum class SharedRunState : std::uint64_t {
  Running = 1,
  Asked = 2,   // another copy decided it is to end; its own copy has not yet
  Ending = 3,  // ended by its copy, its memory not yet given back
};

// One slot of another copy, as read under the lock.
struct SharedRun {
  std::size_t slot = 0;
  pid_t owner = -1;
  std::uint64_t held = 0;    // resident bytes
  std::uint64_t growth = 0;  // bytes a second it grew lately
  std::uint64_t bound = 0;   // what its work explains (RunHolding::bound)
  SharedRunState state = SharedRunState::Running;
};

// How long a copy's runs are believed without its publishing again: a
// copy publishes at every look (at least every quarter of a second), so one
// that has not for this long is stopped or stuck and would not act. A run it
// was asked to end, or is ending, counts as coming back for less long.
inline constexpr std::chrono::seconds kPeerFresh{2};
inline constexpr std::chrono::seconds kEndingFresh{1};

// One process uses a table from one thread at a time, but for asks() and
// wait_for_ask(), which any thread may call.
class SharedRunTable {
 public:
  // Opens the table at `file`, making it (and its folder, for the user
  // alone) when missing, and making anew a file of the user's that is no
  // usable table (of another shape, open to others, or a table no running
  // copy holds a run in); fails, naming the folder or the file, when it
  // cannot be used: a folder or file another user owns or others may enter,
  // a link, a folder without room for the table, or a table of another
  // version of the program while a copy of that version holds a run in it.
  static Result<std::unique_ptr<SharedRunTable>> open(const std::filesystem::path& file);
  ~SharedRunTable();
  SharedRunTable(const SharedRunTable&) = delete;
  SharedRunTable& operator=(const SharedRunTable&) = delete;

  // A slot for a run of this copy (`owner`, the copy's pid) whose work
  // explains `bound` bytes, nothing when every slot is taken or the lock
  // stays held (the run is then watched by its copy alone). Slots whose
  // copy is gone, or that were not renewed for a minute, are taken back
  // first.
  std::optional<std::size_t> claim(pid_t owner, std::uint64_t bound = 0);
  // Gives the slot back. This and the writes below leave a slot another
  // copy took back (its owner no longer `owner`) alone.
  void release(std::size_t slot, pid_t owner);
  // What the slot's run holds now, in room `room` (see MemoryFacts::room),
  // at `now` (CLOCK_BOOTTIME nanoseconds); takes no lock.
  void publish(std::size_t slot, pid_t owner, std::uint64_t room, std::uint64_t held,
               std::uint64_t growth, std::uint64_t now);
  // Whether another copy asked the slot's run to end.
  bool asked(std::size_t slot) const;
  // The slot's run is being ended, holding `held`; takes no lock.
  void mark_ending(std::size_t slot, pid_t owner, std::uint64_t held);

  // How many asks were made so far (wrapping), and a wait of up to
  // `timeout` that ends early once that count is no longer `seen`: an ask
  // made after the count was read ends it at once.
  std::uint32_t asks() const;
  void wait_for_ask(std::uint32_t seen, std::chrono::milliseconds timeout) const;

  // The lock around one decision, held while the object lives.
  class Decision {
   public:
    Decision(Decision&& other) noexcept;
    Decision& operator=(Decision&&) = delete;
    ~Decision();
    // The runs of the other copies in `room` (of `most` bytes) that are
    // believed: published lately (kPeerFresh, kEndingFresh) and no later
    // than now, holding no more than the room, of a live copy of the
    // program.
    std::vector<SharedRun> peers(std::uint64_t room, std::uint64_t most, pid_t self) const;
    // Asks a peer's run to end, and wakes the copies' watches for its copy
    // to act.
    void ask(std::size_t slot);
    // As SharedRunTable::mark_ending, under this decision's lock.
    void mark_ending(std::size_t slot, pid_t owner, std::uint64_t held);

   private:
    friend class SharedRunTable;
    explicit Decision(SharedRunTable& table) : table_(&table) {}
    SharedRunTable* table_;
  };
  // Takes the lock, waiting up to `deadline`; nothing when it stays held.
  std::optional<Decision> decide(std::chrono::milliseconds deadline);

  // CLOCK_BOOTTIME in nanoseconds, the clock every copy shares.
  static std::uint64_t now();

 private:
  struct Slot;
  SharedRunTable(int fd, void* futex_page);
  bool lock(std::chrono::milliseconds deadline) const;
  void unlock() const;
  std::optional<Slot> read_slot(std::size_t index) const;
  bool write_slot(std::size_t index, const Slot& slot) const;
  void write_ending(std::size_t index, pid_t owner, std::uint64_t held) const;
  int fd_;
  // The header's page, mapped for the asks' futex word alone: only the
  // kernel reads it (a futex call on a cut file fails, it raises nothing).
  void* futex_page_;
};

}  // namespace vlmr
