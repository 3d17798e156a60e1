/*
 * Checks what the lock functions answer when a lock is free, held, waited for or cancelled, or
 * when its path cannot serve as one. Each test keeps its first lock in a local and asks again from
 * the same process, so a lock has to shut out its own process too.
 */
#include "files/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace vlmr;
using vlmr::testing::TempDir;
using namespace std::chrono_literals;

TEST(FileLock, SecondHolderIsBusyUntilTheFirstReleases) {
  TempDir dir;
  const fs::path path = dir.path() / "job.lock";
  LockOutcome first = lock_file(path);
  ASSERT_TRUE(first.taken());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LockOutcome second = lock_file(path);
  EXPECT_FALSE(second.taken());
  EXPECT_EQ(second.failure.reason, LockRefusal::kBusy);

  // A waiting holder gets it once the first lets go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    first.lock.release();
  });
  LockOptions wait;
  // An upper bound, not a delay: the wait should end when the releaser lets go after about 100 ms.
  wait.wait = 30s;
  LockOutcome third = lock_file(path, wait);
  releaser.join();
  EXPECT_TRUE(third.taken());
}

TEST(FileLock, WaitEndsOnCancelAndLinksAreRefused) {
  TempDir dir;
  const fs::path path = dir.path() / "job.lock";
  LockOutcome held = lock_file(path);
  ASSERT_TRUE(held.taken());
  CancelFlag cancel;
  cancel.set();
  LockOptions options;
  options.wait = 30s;
  options.cancel = &cancel;
  // The flag is set before the call, so the reason is kCancelled and not kBusy, though the lock is
  // held.
  EXPECT_EQ(lock_file(path, options).failure.reason, LockRefusal::kCancelled);

  const fs::path link = dir.path() / "link.lock";
  fs::create_symlink(path, link);
  // The link leads to a file that is locked right now, yet the reason is kUnsafe: the link is
  // refused for itself.
  EXPECT_EQ(lock_file(link).failure.reason, LockRefusal::kUnsafe);
  fs::create_directory(dir.path() / "folder.lock");
  EXPECT_FALSE(lock_file(dir.path() / "folder.lock").taken());
}

TEST(FileLock, RefusalsAreToldInTheCallersWords) {
  TempDir dir;
  const fs::path held_path = dir.path() / "held.lock";
  LockOutcome held = lock_file(held_path);
  ASSERT_TRUE(held.taken());
  fs::create_symlink(held_path, dir.path() / "link.lock");
  CancelFlag cancel;
  cancel.set();
  LockOptions cancelled;
  cancelled.wait = 30s;
  cancelled.cancel = &cancel;
  const LockRefusalTexts texts{"unsafe lock", "busy lock"};
  struct Case {
    const char* name;
    LockOptions options;
    std::string error;  // empty: taken
  };
  // The caller supplies two texts only. A cancelled wait is told as busy, and a missing parent
  // folder gives the system's own message.
  const Case cases[] = {
      {"free.lock", {}, ""},
      {"held.lock", {}, "busy lock"},
      {"held.lock", cancelled, "busy lock"},
      {"link.lock", {}, "unsafe lock"},
      {"missing/folder.lock", {}, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto lock = lock_file_or_refuse(dir.path() / c.name, c.options, texts);
    if (c.error.empty()) {
      EXPECT_TRUE(lock && lock->held()) << c.name;
    } else {
      ASSERT_FALSE(lock) << c.name;
      EXPECT_EQ(lock.error(), c.error) << c.name;
    }
  }
}

TEST(FileLock, FolderLockIsExclusive) {
  TempDir dir;
  LockOutcome first = lock_folder(dir.path());
  ASSERT_TRUE(first.taken());
  EXPECT_EQ(lock_folder(dir.path()).failure.reason, LockRefusal::kBusy);
  // A missing folder is an error; it is not created to be locked.
  EXPECT_EQ(lock_folder(dir.path() / "missing").failure.reason, LockRefusal::kError);
}
