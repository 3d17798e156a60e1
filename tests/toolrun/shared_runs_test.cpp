#include "toolrun/shared_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::uint64_t kRoom = 0x5eed;
constexpr std::uint64_t kRoomBytes = std::uint64_t{8} << 30;
constexpr std::size_t kSlots = 512;
constexpr std::size_t kTableBytes = 64 + kSlots * 64;

// The pid of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Another copy of the program: a child of this one, running the same
// program file, that waits until the end of the scope.
class OtherCopy {
 public:
  OtherCopy() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  OtherCopy(const OtherCopy&) = delete;
  OtherCopy& operator=(const OtherCopy&) = delete;
  ~OtherCopy() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A table file as another version of the program leaves it: its header
// (magic, `version`, the slots) and the first slot held by `owner`.
void write_table(const fs::path& file, std::uint64_t version, std::uint64_t owner) {
  std::vector<std::uint64_t> words(kTableBytes / 8, 0);
  words[0] = 0x766c6d722d6d656dULL;
  words[1] = version;
  words[2] = kSlots;
  words[8] = owner;
  words[9] = 1;
  testing::write_file(
      file, std::string_view(reinterpret_cast<const char*>(words.data()), words.size() * 8));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// An ask wakes the watch of the copy that holds the run at once, without
// waiting out its look; the asked run carries its bound to the others.
TEST(SharedRuns, AnAskWakesTheHoldersWatchAtOnce) {
  TempDir dir;
  OtherCopy other;
  auto table = SharedRunTable::open(dir / "runs" / "memory-runs");
  ASSERT_TRUE(table) << table.error();
  const auto slot = (*table)->claim(other.pid(), 700 << 20);
  ASSERT_TRUE(slot);
  (*table)->publish(*slot, other.pid(), kRoom, 900 << 20, 0, SharedRunTable::now());
  const std::uint32_t seen = (*table)->asks();
  const auto start = std::chrono::steady_clock::now();
  std::thread holder([&] { (*table)->wait_for_ask(seen, 120s); });
  {
    auto decision = (*table)->decide(10s);
    ASSERT_TRUE(decision);
    const auto peers = decision->peers(kRoom, kRoomBytes, ::getpid());
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].bound, 700u << 20);
    decision->ask(*slot);
  }
  holder.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE((*table)->asked(*slot));
  EXPECT_NE((*table)->asks(), seen);
}

// A slot is believed only within sense: a live copy of the program that
// published lately, no later than now, holding no more than the room. A
// process that is no copy (the test's parent), a copy that is gone, a
// figure from the future or past the room, and an asked run whose copy no
// longer publishes are not counted; the first three are taken back.
// A full table gives no slot (the run stays its own copy's).
TEST(SharedRuns, OnlySlotsWithinSenseAreBelieved) {
  TempDir dir;
  OtherCopy other;
  auto opened = SharedRunTable::open(dir / "runs" / "memory-runs");
  ASSERT_TRUE(opened) << opened.error();
  SharedRunTable& table = **opened;
  const std::uint64_t now = SharedRunTable::now();
  const struct {
    pid_t owner;
    std::uint64_t held, seen;
    bool ask, believed;
  } cases[] = {
      {other.pid(), 1 << 30, now, false, true},
      {::getppid(), 1 << 30, now, false, false},
      {gone_pid(), 1 << 30, now, false, false},
      {other.pid(), 1 << 30, now + 3'600'000'000'000, false, false},
      {other.pid(), std::uint64_t{1} << 50, now, false, false},
      {other.pid(), 1 << 30, now - 1'200'000'000, true, false},
      {other.pid(), 1 << 30, now - 1'200'000'000, false, true},
  };
  std::vector<std::size_t> slots;
  for (const auto& c : cases) {
    const auto slot = table.claim(c.owner);
    ASSERT_TRUE(slot);
    table.publish(*slot, c.owner, kRoom, c.held, 0, c.seen);
    slots.push_back(*slot);
  }
  {
    auto decision = table.decide(10s);
    ASSERT_TRUE(decision);
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (cases[i].ask) decision->ask(slots[i]);
    std::vector<std::size_t> believed;
    for (const SharedRun& peer : decision->peers(kRoom, kRoomBytes, ::getpid()))
      believed.push_back(peer.slot);
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (cases[i].believed) expected.push_back(slots[i]);
    EXPECT_EQ(believed, expected);
  }
  std::vector<std::size_t> claimed;
  while (const auto slot = table.claim(other.pid())) claimed.push_back(*slot);
  EXPECT_EQ(claimed.size(), kSlots - std::size(cases) + 3);
  for (const std::size_t taken_back : {slots[1], slots[2], slots[3]})
    EXPECT_THAT(claimed, ::testing::Contains(taken_back));
  table.release(7, other.pid());
  EXPECT_EQ(table.claim(::getpid()), std::optional<std::size_t>(7));
}

// What lies in the table's place: a table of another version is left to it
// while a copy of that version holds a run in it; anything else of the
// user's (that table once no copy holds it, a file cut short, one that is
// no table, one open to others) is made anew; a folder open to others is
// refused, naming it.
TEST(SharedRuns, WhatIsNoUsableTableIsMadeAnew) {
  TempDir dir;
  const fs::path file = dir / "runs" / "memory-runs";
  ASSERT_TRUE(SharedRunTable::open(file));
  {
    OtherCopy older;
    write_table(file, 1, static_cast<std::uint64_t>(older.pid()));
    const auto refused = SharedRunTable::open(file);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::HasSubstr(file.native()));
  }
  const std::function<void()> makers[] = {
      [&] { write_table(file, 1, static_cast<std::uint64_t>(gone_pid())); },
      [&] { fs::resize_file(file, 100); },
      [&] { testing::write_file(file, std::string(kTableBytes, 'x')); },
      [&] {
        write_table(file, 2, 0);
        fs::permissions(file, fs::perms::others_read | fs::perms::group_read,
                        fs::perm_options::add);
      },
  };
  for (const auto& make : makers) {
    make();
    auto table = SharedRunTable::open(file);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ((*table)->claim(::getpid()), std::optional<std::size_t>(0));
    EXPECT_EQ(fs::file_size(file), kTableBytes);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::permissions(file.parent_path(), fs::perms::others_exec, fs::perm_options::add);
  const auto refused = SharedRunTable::open(file);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::HasSubstr(file.parent_path().native()));
}

// A folder without room for the table refuses it, naming the file, and
// leaves no table half made; a table cut short under a live copy costs that
// copy nothing but its figures (no signal), and is made anew by the next.
TEST(SharedRuns, AFullFolderAndATableCutShortRaiseNothing) {
  TempDir dir;
  const fs::path file = dir / "runs" / "memory-runs";
  // In a child of its own: a file-size limit stands for a full filesystem.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto table = SharedRunTable::open(file);
    ::_exit(table ? 2 : table.error().find(file.native()) != std::string::npos ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fs::file_size(file), 0u);

  OtherCopy other;
  auto table = SharedRunTable::open(file);
  ASSERT_TRUE(table) << table.error();
  const auto slot = (*table)->claim(::getpid());
  ASSERT_TRUE(slot);
  fs::resize_file(file, 0);
  (*table)->publish(*slot, ::getpid(), kRoom, 1 << 30, 0, SharedRunTable::now());
  (*table)->mark_ending(*slot, ::getpid(), 1 << 30);
  EXPECT_FALSE((*table)->asked(*slot));
  (*table)->wait_for_ask((*table)->asks(), 10ms);
  EXPECT_FALSE((*table)->claim(other.pid()));
  {
    auto decision = (*table)->decide(10s);
    ASSERT_TRUE(decision);
    EXPECT_TRUE(decision->peers(kRoom, kRoomBytes, ::getpid()).empty());
    decision->ask(*slot);
  }
  (*table)->release(*slot, ::getpid());
  auto again = SharedRunTable::open(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::file_size(file), kTableBytes);
  EXPECT_TRUE((*again)->claim(other.pid()));
}

}  // namespace
}  // namespace vlmr
