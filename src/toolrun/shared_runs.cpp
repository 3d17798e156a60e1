#include "toolrun/shared_runs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>
#include <thread>
#include <utility>

#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

// One run, as it lies in the file.
struct SharedRunTable::Slot {
  std::uint64_t owner = 0;  // the copy's pid; 0 free
  std::uint64_t state = 0;  // SharedRunState
  std::uint64_t room = 0;
  std::uint64_t held = 0;
  std::uint64_t growth = 0;
  std::uint64_t seen = 0;  // CLOCK_BOOTTIME nanoseconds of the last publish
  std::uint64_t bound = 0;
  std::uint64_t unused = 0;
};

namespace {

constexpr std::uint64_t kMagic = 0x766c6d722d6d656dULL;  // "vlmr-mem"
// 2: each slot's bound, and the asks' futex word. Copies of an earlier
// build of this version write the same fields through a mapping of their
// own; they share the table with this one, which reads and writes it by
// pread and pwrite under the lock (a table of another version would keep
// them apart while both run).
constexpr std::uint64_t kVersion = 2;
// The header's words: the magic, the version, the slots, and the asks'
// count (a 32-bit futex word in the fourth).
constexpr std::size_t kAsksOffset = 3 * 8;
// Far more runs than the copies of one user run at once; 32 KiB in all.
constexpr std::size_t kSlots = 512;
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kSlotBytes = 64;
constexpr std::size_t kTableBytes = kHeaderBytes + kSlots * kSlotBytes;
constexpr std::uint64_t kSecond = 1'000'000'000;
// A slot not renewed for this long is taken back: its copy is gone, or
// stopped, and cannot act on it.
constexpr std::uint64_t kAbandoned = 60 * kSecond;
// How long a claim or an ending waits for a lock another copy holds: a
// decision holds it for a look of a few files.
constexpr std::chrono::milliseconds kClaimWait{100};

constexpr std::uint64_t nanos(std::chrono::seconds span) {
  return static_cast<std::uint64_t>(span.count()) * kSecond;
}

// Moves the whole span at `at` by pread or pwrite, again where a signal
// cut it short; false where the file ends or fails first.
template <typename Bytes, typename Transfer>
bool transfer_all(Bytes* bytes, std::size_t size, off_t at, Transfer transfer) {
  while (size > 0) {
    const ssize_t n = transfer(bytes, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size, off_t at) {
  return transfer_all(static_cast<char*>(data), size, at,
                      [fd](char* b, std::size_t n, off_t o) { return ::pread(fd, b, n, o); });
}

bool write_all_at(int fd, const void* data, std::size_t size, off_t at) {
  return transfer_all(
      static_cast<const char*>(data), size, at,
      [fd](const char* b, std::size_t n, off_t o) { return ::pwrite(fd, b, n, o); });
}

off_t slot_offset(std::size_t index) {
  return static_cast<off_t>(kHeaderBytes + index * kSlotBytes);
}

// The file this program runs from, to tell its copies by.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};
const std::optional<FileId> g_own_program = []() -> std::optional<FileId> {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}();

// Whether `pid` is a live copy of the program: a process that runs this
// program's file, or a program of its installation by name (another build
// or version of it, or the desktop beside the command line). A process that
// is gone, a zombie or another user's is none.
bool copy_runs(std::uint64_t pid) {
  if (pid == 0 || pid > 0x3fffffff) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%llu/exe", static_cast<unsigned long long>(pid));
  struct stat st {};
  if (::stat(path, &st) == 0 && g_own_program && st.st_dev == g_own_program->dev &&
      st.st_ino == g_own_program->ino)
    return true;
  char target[4096];
  const ssize_t n = ::readlink(path, target, sizeof target - 1);
  if (n <= 0) return false;
  std::string_view name(target, static_cast<std::size_t>(n));
  if (name.ends_with(" (deleted)")) name.remove_suffix(10);
  name.remove_prefix(std::min(name.rfind('/') + 1, name.size()));
  return name == kCommandLineProgram || name == kDesktopProgram;
}

// Whether a running copy holds a slot of the table whose slots are
// `slots`: slots of every version lead with their copy's pid.
bool held_by_a_copy(const std::vector<std::uint64_t>& words) {
  for (std::size_t i = 0; i < kSlots; ++i)
    if (copy_runs(words[(kHeaderBytes + kSlotBytes * i) / 8])) return true;
  return false;
}

// The folder, made for the user alone when missing, opened; fails when it
// is not a real folder of the user's that no one else may enter.
Result<int> private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(last_io_error_text(folder));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_io_error_text(folder));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return fail(fmt::format("다른 사용자의 폴더이거나 다른 사용자에게 열린 폴더: {}",
                            utf8_lossy(folder.native())));
  }
  return fd;
}

bool take_lock(int fd, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace

std::uint64_t SharedRunTable::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * kSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

SharedRunTable::SharedRunTable(int fd, void* futex_page) : fd_(fd), futex_page_(futex_page) {}

SharedRunTable::~SharedRunTable() {
  if (futex_page_ != nullptr) ::munmap(futex_page_, kHeaderBytes);
  ::close(fd_);
}

Result<std::unique_ptr<SharedRunTable>> SharedRunTable::open(const fs::path& file) {
  static_assert(sizeof(Slot) == kSlotBytes);
  auto folder = private_folder(file.parent_path());
  if (!folder) return std::move(folder).take_error();
  const int fd =
      ::openat(*folder, file.filename().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_error = errno;
  ::close(*folder);
  if (fd < 0) return fail(io_error_text(open_error, file));
  auto refuse = [fd](std::string why) -> Result<std::unique_ptr<SharedRunTable>> {
    ::close(fd);
    return fail(std::move(why));
  };
  // Made (or checked) under the lock, so no copy sees a half-made table.
  if (!take_lock(fd, std::chrono::seconds(1)))
    return refuse(fmt::format("다른 프로그램이 잠근 파일: {}", utf8_lossy(file.native())));
  auto unlock_and_refuse = [&](std::string why) {
    ::flock(fd, LOCK_UN);
    return refuse(std::move(why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return unlock_and_refuse(
        fmt::format("다른 사용자의 파일이거나 일반 파일이 아님: {}", utf8_lossy(file.native())));
  std::vector<std::uint64_t> words(kTableBytes / 8, 0);
  const bool whole =
      st.st_size == static_cast<off_t>(kTableBytes) && read_all(fd, words.data(), kTableBytes, 0);
  const bool ours = whole && words[0] == kMagic && words[1] == kVersion && words[2] == kSlots;
  const bool private_file = (st.st_mode & 077) == 0;
  if (!(ours && private_file)) {
    // Another version's table, which a running copy of it holds a run in,
    // is left to it; anything else of the user's in this place is made
    // anew, else it would keep the copies apart for as long as the folder
    // lasts.
    if (whole && words[0] == kMagic && words[2] == kSlots && words[1] != kVersion &&
        held_by_a_copy(words))
      return unlock_and_refuse(
          fmt::format("다른 버전의 프로그램이 쓰는 중인 파일: {}", utf8_lossy(file.native())));
    if (!private_file && ::fchmod(fd, 0600) != 0)
      return unlock_and_refuse(last_io_error_text(file));
    // Cut only when of another size: a file of this size may be mapped by a
    // copy of an older version, which a shorter file would kill.
    if (st.st_size != static_cast<off_t>(kTableBytes) && ::ftruncate(fd, 0) != 0)
      return unlock_and_refuse(last_io_error_text(file));
    // Every block taken before the table is used: a full folder fails here,
    // not at a write (which, through a mapping, would be a signal).
    if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(kTableBytes)); error != 0) {
      if (st.st_size != static_cast<off_t>(kTableBytes)) (void)!::ftruncate(fd, 0);
      return unlock_and_refuse(io_error_text(error, file));
    }
    std::fill(words.begin(), words.end(), 0);
    words[0] = kMagic;
    words[1] = kVersion;
    words[2] = kSlots;
    if (!write_all_at(fd, words.data(), kTableBytes, 0))
      return unlock_and_refuse(last_io_error_text(file));
  }
  ::flock(fd, LOCK_UN);
  void* page = ::mmap(nullptr, kHeaderBytes, PROT_READ, MAP_SHARED, fd, 0);
  return std::unique_ptr<SharedRunTable>(
      new SharedRunTable(fd, page == MAP_FAILED ? nullptr : page));
}

bool SharedRunTable::lock(std::chrono::milliseconds deadline) const {
  return take_lock(fd_, deadline);
}

void SharedRunTable::unlock() const { ::flock(fd_, LOCK_UN); }

std::optional<SharedRunTable::Slot> SharedRunTable::read_slot(std::size_t index) const {
  Slot s;
  if (index >= kSlots || !read_all(fd_, &s, sizeof s, slot_offset(index))) return std::nullopt;
  return s;
}

bool SharedRunTable::write_slot(std::size_t index, const Slot& s) const {
  return index < kSlots && write_all_at(fd_, &s, sizeof s, slot_offset(index));
}

std::optional<std::size_t> SharedRunTable::claim(pid_t owner, std::uint64_t bound) {
  if (!lock(kClaimWait)) return std::nullopt;
  std::vector<Slot> slots(kSlots);
  std::optional<std::size_t> taken;
  if (read_all(fd_, slots.data(), kSlots * sizeof(Slot), slot_offset(0))) {
    const std::uint64_t at = now();
    // The second pass takes back slots of copies that are gone, stale, or
    // seen in the future (no copy wrote that).
    for (int pass = 0; pass < 2 && !taken; ++pass) {
      for (std::size_t i = 0; i < kSlots && !taken; ++i) {
        const Slot& s = slots[i];
        if (s.owner != 0 &&
            (pass == 0 || (s.seen <= at && at - s.seen < kAbandoned && copy_runs(s.owner))))
          continue;
        Slot mine;
        mine.owner = static_cast<std::uint64_t>(owner);
        mine.state = static_cast<std::uint64_t>(SharedRunState::Running);
        mine.bound = bound;
        mine.seen = at;
        if (write_slot(i, mine)) taken = i;
      }
    }
  }
  unlock();
  return taken;
}

void SharedRunTable::release(std::size_t index, pid_t owner) {
  if (!lock(kClaimWait)) return;
  if (const auto s = read_slot(index); s && s->owner == static_cast<std::uint64_t>(owner))
    (void)write_slot(index, Slot{});
  unlock();
}

void SharedRunTable::publish(std::size_t index, pid_t owner, std::uint64_t room, std::uint64_t held,
                             std::uint64_t growth, std::uint64_t at) {
  // Without the lock: every copy publishes at every look, and sixteen
  // copies short of memory at once would queue on it behind each other's
  // decisions. Only this copy writes these four fields of its slot; a
  // decision reading them meanwhile sees a look's figures old or new.
  std::uint64_t held_by = 0;
  if (index >= kSlots || !read_all(fd_, &held_by, sizeof held_by, slot_offset(index)) ||
      held_by != static_cast<std::uint64_t>(owner))
    return;
  const std::uint64_t figures[4] = {room, held, growth, at};
  (void)write_all_at(fd_, figures, sizeof figures, slot_offset(index) + 16);
}

bool SharedRunTable::asked(std::size_t index) const {
  std::uint64_t state = 0;
  return index < kSlots && read_all(fd_, &state, sizeof state, slot_offset(index) + 8) &&
         state == static_cast<std::uint64_t>(SharedRunState::Asked);
}

void SharedRunTable::write_ending(std::size_t index, pid_t owner, std::uint64_t held) const {
  // Without the lock, as a publish: the run is ended already, and an
  // ending that waited on other copies' decisions would be seen later.
  // The figure first, then the state that makes the others count it.
  std::uint64_t held_by = 0;
  if (index >= kSlots || !read_all(fd_, &held_by, sizeof held_by, slot_offset(index)) ||
      held_by != static_cast<std::uint64_t>(owner))
    return;
  const std::uint64_t seen = now(), state = static_cast<std::uint64_t>(SharedRunState::Ending);
  if (write_all_at(fd_, &held, sizeof held, slot_offset(index) + 24) &&
      write_all_at(fd_, &seen, sizeof seen, slot_offset(index) + 40))
    (void)write_all_at(fd_, &state, sizeof state, slot_offset(index) + 8);
}

void SharedRunTable::mark_ending(std::size_t index, pid_t owner, std::uint64_t held) {
  write_ending(index, owner, held);
}

std::uint32_t SharedRunTable::asks() const {
  std::uint32_t count = 0;
  return read_all(fd_, &count, sizeof count, kAsksOffset) ? count : 0;
}

void SharedRunTable::wait_for_ask(std::uint32_t seen, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero() || asks() != seen) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    // Shared between processes: the word lives in the file's page. Without
    // it (no mapping, or a file cut short: the call fails), the wait is a
    // plain one.
    if (futex_page_ == nullptr) {
      std::this_thread::sleep_for(left);
      return;
    }
    auto* word = reinterpret_cast<std::uint32_t*>(static_cast<char*>(futex_page_) + kAsksOffset);
    if (::syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0) == 0) return;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ETIMEDOUT) std::this_thread::sleep_for(left);
    return;
  }
}

std::optional<SharedRunTable::Decision> SharedRunTable::decide(std::chrono::milliseconds deadline) {
  if (!lock(deadline)) return std::nullopt;
  return Decision(*this);
}

SharedRunTable::Decision::Decision(Decision&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)) {}

SharedRunTable::Decision::~Decision() {
  if (table_) table_->unlock();
}

std::vector<SharedRun> SharedRunTable::Decision::peers(std::uint64_t room, std::uint64_t most,
                                                       pid_t self) const {
  std::vector<SharedRun> runs;
  if (room == 0) return runs;
  std::vector<Slot> slots(kSlots);
  if (!read_all(table_->fd_, slots.data(), kSlots * sizeof(Slot), slot_offset(0))) return runs;
  // After the read: every publish it holds came before.
  const std::uint64_t at = now();
  for (std::size_t i = 0; i < kSlots; ++i) {
    const Slot& s = slots[i];
    if (s.owner == 0 || s.owner == static_cast<std::uint64_t>(self) || s.room != room) continue;
    if (s.state < static_cast<std::uint64_t>(SharedRunState::Running) ||
        s.state > static_cast<std::uint64_t>(SharedRunState::Ending))
      continue;
    const auto state = static_cast<SharedRunState>(s.state);
    const std::uint64_t fresh = nanos(state == SharedRunState::Running ? kPeerFresh : kEndingFresh);
    if (s.seen > at || at - s.seen >= fresh || s.held > most || s.growth > most) continue;
    if (!copy_runs(s.owner)) continue;
    constexpr std::uint64_t kMost = std::uint64_t{1} << 50;
    runs.push_back(
        {i, static_cast<pid_t>(s.owner), s.held, s.growth, std::min(s.bound, kMost), state});
  }
  return runs;
}

void SharedRunTable::Decision::ask(std::size_t index) {
  auto s = table_->read_slot(index);
  if (!s || s->state != static_cast<std::uint64_t>(SharedRunState::Running)) return;
  s->state = static_cast<std::uint64_t>(SharedRunState::Asked);
  if (!table_->write_slot(index, *s)) return;
  std::uint32_t count = 0;
  if (!read_all(table_->fd_, &count, sizeof count, kAsksOffset)) return;
  ++count;
  if (!write_all_at(table_->fd_, &count, sizeof count, kAsksOffset)) return;
  if (table_->futex_page_ != nullptr)
    ::syscall(SYS_futex, static_cast<char*>(table_->futex_page_) + kAsksOffset, FUTEX_WAKE, INT_MAX,
              nullptr, nullptr, 0);
}

void SharedRunTable::Decision::mark_ending(std::size_t index, pid_t owner, std::uint64_t held) {
  table_->write_ending(index, owner, held);
}

}  // namespace vlmr
