#include "toolrun/shared_runs.h"

#include <gtest/gtest.h>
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
constexpr std::size_t kSlots = 512;

// The pid of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A table file as another version of the program leaves it: its header
// (magic, `version`, the slots) and the first slot held by `owner`.
void write_table(const fs::path& file, std::uint64_t version, std::uint64_t owner) {
  std::vector<std::uint64_t> words((64 + kSlots * 64) / 8, 0);
  words[0] = 0x766c6d722d6d656dULL;
  words[1] = version;
  words[2] = kSlots;
  words[8] = owner;
  words[9] = 1;
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()),
             static_cast<std::streamsize>(words.size() * 8));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// An ask wakes the watch of the copy that holds the run at once, without
// waiting out its look; the asked run carries its bound to the others.
TEST(SharedRuns, AnAskWakesTheHoldersWatchAtOnce) {
  TempDir dir;
  auto table = SharedRunTable::open(dir / "runs" / "memory-runs");
  ASSERT_TRUE(table);
  // Held by another copy that runs: this test's parent.
  const auto slot = table->claim(::getppid(), 700 << 20);
  ASSERT_TRUE(slot);
  table->publish(*slot, kRoom, 900 << 20, 0, SharedRunTable::now());
  const std::uint32_t seen = table->asks();
  const auto start = std::chrono::steady_clock::now();
  std::thread holder([&] { table->wait_for_ask(seen, 120s); });
  {
    auto decision = table->decide(10s);
    ASSERT_TRUE(decision);
    const auto peers = decision->peers(kRoom, 0, ::getpid());
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].bound, 700u << 20);
    decision->ask(*slot);
  }
  holder.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(table->asked(*slot));
  EXPECT_NE(table->asks(), seen);
}

// The table's edges: a full table gives no slot (the run stays its own
// copy's), slots of copies that are gone are taken back and never counted
// as another copy's runs; a table another version left is made anew when
// no copy of that version holds a run in it, and left alone while one does.
TEST(SharedRuns, FullStaleAndOtherVersionTables) {
  TempDir dir;
  const fs::path file = dir / "runs" / "memory-runs";
  {
    auto table = SharedRunTable::open(file);
    ASSERT_TRUE(table);
    const pid_t gone = gone_pid();
    for (std::size_t i = 0; i < kSlots; ++i) {
      const auto slot = table->claim(i == 0 ? gone : ::getppid());
      ASSERT_TRUE(slot) << i;
      table->publish(*slot, kRoom, 1 << 20, 0, SharedRunTable::now());
    }
    {
      auto decision = table->decide(10s);
      ASSERT_TRUE(decision);
      EXPECT_EQ(decision->peers(kRoom, 0, ::getpid()).size(), kSlots - 1);
    }
    // The gone copy's slot, then none.
    EXPECT_EQ(table->claim(::getpid()), std::optional<std::size_t>(0));
    EXPECT_EQ(table->claim(::getpid()), std::nullopt);
    table->release(7);
    EXPECT_EQ(table->claim(::getpid()), std::optional<std::size_t>(7));
  }
  fs::remove(file);
  write_table(file, 1, static_cast<std::uint64_t>(::getppid()));
  EXPECT_FALSE(SharedRunTable::open(file));
  write_table(file, 1, static_cast<std::uint64_t>(gone_pid()));
  auto table = SharedRunTable::open(file);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->claim(::getpid()), std::optional<std::size_t>(0));
  EXPECT_TRUE(SharedRunTable::open(file));
}

}  // namespace
}  // namespace vlmr
