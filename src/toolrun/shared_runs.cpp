#include "toolrun/shared_runs.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

namespace vlmr {
namespace fs = std::filesystem;

// One run; every field is read and written whole (atomically), so a copy
// reading while another writes sees each value old or new, never torn.
struct SharedRunTable::Slot {
  std::uint64_t owner;  // the copy's pid; 0 free
  std::uint64_t state;  // SharedRunState, 0 while being claimed
  std::uint64_t room;
  std::uint64_t held;
  std::uint64_t growth;
  std::uint64_t seen;  // CLOCK_BOOTTIME nanoseconds of the last publish
  std::uint64_t bound;
  std::uint64_t unused;
};

namespace {

constexpr std::uint64_t kMagic = 0x766c6d722d6d656dULL;  // "vlmr-mem"
// 2: each slot's bound, and the asks' futex word.
constexpr std::uint64_t kVersion = 2;
// The header's words: the magic, the version, the slots, and the asks'
// count (a 32-bit futex word in the fourth).
constexpr std::size_t kAsksWord = 3;
// Far more runs than the copies of one user run at once; 32 KiB in all.
constexpr std::size_t kSlots = 512;
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kSlotBytes = 64;
constexpr std::uint64_t kSecond = 1'000'000'000;
// A slot not renewed for this long is taken back: its copy is gone, or
// stopped, and cannot act on it.
constexpr std::uint64_t kAbandoned = 60 * kSecond;

std::uint64_t load(const std::uint64_t& field) {
  return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(field))
      .load(std::memory_order_acquire);
}
void store(std::uint64_t& field, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(field).store(value, std::memory_order_release);
}

bool copy_runs(std::uint64_t pid) {
  if (pid == 0 || pid > 0x3fffffff) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether a running copy holds a slot of the table at `map`: slots of every
// version lead with their copy's pid.
bool held_by_a_copy(const void* map) {
  const char* slots = static_cast<const char*>(map) + kHeaderBytes;
  for (std::size_t i = 0; i < kSlots; ++i)
    if (copy_runs(load(*reinterpret_cast<const std::uint64_t*>(slots + kSlotBytes * i))))
      return true;
  return false;
}

// The folder, made for the user alone when missing; false when it is not a
// real folder of the user's that no one else may write or enter.
bool private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::uint64_t SharedRunTable::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * kSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

SharedRunTable::SharedRunTable(int fd, void* map, std::size_t size)
    : fd_(fd), map_(map), size_(size) {}

SharedRunTable::~SharedRunTable() {
  ::munmap(map_, size_);
  ::close(fd_);
}

std::unique_ptr<SharedRunTable> SharedRunTable::open(const fs::path& file) {
  static_assert(sizeof(Slot) == kSlotBytes);
  if (!private_folder(file.parent_path())) return nullptr;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  const std::size_t size = kHeaderBytes + kSlots * sizeof(Slot);
  auto refuse = [fd]() -> std::unique_ptr<SharedRunTable> {
    ::close(fd);
    return nullptr;
  };
  // Made (or checked) under the lock, so no copy sees a half-made table.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > until)
      return refuse();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct stat st {};
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                (st.st_mode & 077) == 0;
  const bool fresh = usable && st.st_size == 0;
  if (usable && !fresh && st.st_size != static_cast<off_t>(size)) usable = false;
  if (fresh && ::ftruncate(fd, static_cast<off_t>(size)) != 0) usable = false;
  void* map =
      usable ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (map == MAP_FAILED) {
    ::flock(fd, LOCK_UN);
    return refuse();
  }
  auto* header = static_cast<std::uint64_t*>(map);
  // A table another version of the program left, which no running copy
  // holds a run in, is made anew: else it would keep the copies apart for
  // as long as the runtime folder lasts.
  const bool stale = !fresh && load(header[0]) == kMagic && load(header[1]) != kVersion &&
                     load(header[2]) == kSlots && !held_by_a_copy(map);
  if (stale) std::memset(map, 0, size);
  if (fresh || stale) {
    store(header[1], kVersion);
    store(header[2], kSlots);
    store(header[0], kMagic);
  }
  const bool ours =
      load(header[0]) == kMagic && load(header[1]) == kVersion && load(header[2]) == kSlots;
  ::flock(fd, LOCK_UN);
  if (!ours) {
    ::munmap(map, size);
    return refuse();
  }
  return std::unique_ptr<SharedRunTable>(new SharedRunTable(fd, map, size));
}

SharedRunTable::Slot& SharedRunTable::slot(std::size_t index) const {
  return reinterpret_cast<Slot*>(static_cast<char*>(map_) + kHeaderBytes)[index];
}

std::optional<std::size_t> SharedRunTable::claim(pid_t owner, std::uint64_t bound) {
  const std::uint64_t at = now();
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      Slot& s = slot(i);
      std::uint64_t held_by = load(s.owner);
      // The second pass takes back slots of copies that are gone.
      if (held_by != 0) {
        if (pass == 0) continue;
        const std::uint64_t seen = load(s.seen);
        if (copy_runs(held_by) && (seen > at || at - seen < kAbandoned)) continue;
      }
      if (!std::atomic_ref<std::uint64_t>(s.owner).compare_exchange_strong(
              held_by, static_cast<std::uint64_t>(owner)))
        continue;
      store(s.state, 0);
      store(s.room, 0);
      store(s.held, 0);
      store(s.growth, 0);
      store(s.bound, bound);
      store(s.seen, at);
      store(s.state, static_cast<std::uint64_t>(SharedRunState::Running));
      return i;
    }
  }
  return std::nullopt;
}

void SharedRunTable::release(std::size_t index) {
  Slot& s = slot(index);
  store(s.state, 0);
  store(s.bound, 0);
  store(s.owner, 0);
}

void SharedRunTable::publish(std::size_t index, std::uint64_t room, std::uint64_t held,
                             std::uint64_t growth, std::uint64_t at) {
  Slot& s = slot(index);
  store(s.room, room);
  store(s.held, held);
  store(s.growth, growth);
  store(s.seen, at);
}

bool SharedRunTable::asked(std::size_t index) const {
  return load(slot(index).state) == static_cast<std::uint64_t>(SharedRunState::Asked);
}

void SharedRunTable::mark_ending(std::size_t index) {
  store(slot(index).state, static_cast<std::uint64_t>(SharedRunState::Ending));
}

std::uint32_t& SharedRunTable::asks_word() const {
  return *reinterpret_cast<std::uint32_t*>(static_cast<std::uint64_t*>(map_) + kAsksWord);
}

std::uint32_t SharedRunTable::asks() const {
  return std::atomic_ref<std::uint32_t>(asks_word()).load(std::memory_order_acquire);
}

void SharedRunTable::wait_for_ask(std::uint32_t seen, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero() || asks() != seen) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    // Shared between processes: the word lives in the file's mapping.
    if (::syscall(SYS_futex, &asks_word(), FUTEX_WAIT, seen, &ts, nullptr, 0) == 0) return;
    if (errno != EINTR) return;
  }
}

std::optional<SharedRunTable::Decision> SharedRunTable::decide(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > until)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return Decision(*this);
}

SharedRunTable::Decision::Decision(Decision&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)) {}

SharedRunTable::Decision::~Decision() {
  // Unlocked outright: a forked child may hold the same open file.
  if (table_) ::flock(table_->fd_, LOCK_UN);
}

std::vector<SharedRun> SharedRunTable::Decision::peers(std::uint64_t room,
                                                       std::uint64_t fresh_since,
                                                       pid_t self) const {
  std::vector<SharedRun> runs;
  if (room == 0) return runs;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const Slot& s = table_->slot(i);
    const std::uint64_t owner = load(s.owner);
    if (owner == 0 || owner == static_cast<std::uint64_t>(self)) continue;
    const std::uint64_t state = load(s.state);
    if (state < static_cast<std::uint64_t>(SharedRunState::Running) ||
        state > static_cast<std::uint64_t>(SharedRunState::Ending))
      continue;
    if (load(s.room) != room || load(s.seen) < fresh_since || !copy_runs(owner)) continue;
    // No run holds more than a machine can: a larger figure is not one a
    // copy wrote.
    constexpr std::uint64_t kMost = std::uint64_t{1} << 50;
    runs.push_back({i, static_cast<pid_t>(owner), std::min(load(s.held), kMost),
                    std::min(load(s.growth), kMost), std::min(load(s.bound), kMost),
                    static_cast<SharedRunState>(state)});
  }
  return runs;
}

void SharedRunTable::Decision::ask(std::size_t index) {
  std::uint64_t running = static_cast<std::uint64_t>(SharedRunState::Running);
  if (!std::atomic_ref<std::uint64_t>(table_->slot(index).state)
           .compare_exchange_strong(running, static_cast<std::uint64_t>(SharedRunState::Asked)))
    return;
  std::atomic_ref<std::uint32_t>(table_->asks_word()).fetch_add(1, std::memory_order_acq_rel);
  ::syscall(SYS_futex, &table_->asks_word(), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace vlmr
