#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// An exclusive advisory lock (flock) held for the life of the object.
// Closing the descriptor releases it, so a crashed holder never leaves a
// stale lock behind; the lock file itself is left in place.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void release();

 private:
  friend struct FileLockAccess;
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How a lock attempt ended when it did not take the lock.
enum class LockRefusal {
  kBusy,       // another holder has it (after waiting, when asked to wait)
  kCancelled,  // the cancel flag was set while waiting
  kUnsafe,     // the lock path is a symbolic link or not a regular file
  kError,      // the file could not be created or opened; `text` says why
};

struct LockFailure {
  LockRefusal reason = LockRefusal::kError;
  std::string text;  // the system error text for kError, empty otherwise
};

struct LockOutcome {
  FileLock lock;        // held() when taken
  LockFailure failure;  // meaningful only when !lock.held()
  bool taken() const { return lock.held(); }
};

struct LockOptions {
  // 0 tries once; otherwise retries until the lock is free or this passes.
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds poll{25};
  const CancelFlag* cancel = nullptr;  // checked between retries
  unsigned mode = 0600;                // permissions of a newly created lock file
};

// Opens (creating when missing, never following a symbolic link) the regular
// file `path` and takes an exclusive lock on it.
LockOutcome lock_file(const std::filesystem::path& path, const LockOptions& options = {});

// What a caller says when its lock is refused: the lock file is a link (or
// not a regular file), or another holder has it (a cancelled wait included).
struct LockRefusalTexts {
  std::string_view unsafe;
  std::string_view busy;
};
// lock_file, with a refusal told as the caller's text and a failure to open
// the file as the system's.
Result<FileLock> lock_file_or_refuse(const std::filesystem::path& path, const LockOptions& options,
                                     const LockRefusalTexts& texts);

// Locks an existing folder itself (its own descriptor), for "one publisher
// per output folder" rules where no lock file may be left behind.
LockOutcome lock_folder(const std::filesystem::path& folder, const LockOptions& options = {});

}  // namespace vlmr
