/*
 * Takes exclusive flock locks on files and folders and gives them back as objects that own the
 * descriptor. Both lock functions open their path first and hand the descriptor to one shared
 * retry loop, which either passes it on inside the result or closes it. A refusal carries its
 * reason, which the wrapper with caller texts turns into an error message.
 */
#include "files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "foundation/errors.h"

namespace vlmr {

struct FileLockAccess {
  static FileLock make(int fd) { return FileLock(fd); }
};

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

LockOutcome refused(LockRefusal reason, std::string text = {}) {
  LockOutcome outcome;
  outcome.failure = LockFailure{reason, std::move(text)};
  return outcome;
}

// Takes the flock on an open descriptor, waiting as the options say; the
// descriptor is owned by the result either way.
LockOutcome take(int fd, const LockOptions& options) {
  using Clock = std::chrono::steady_clock;
  // A wait of 0 puts the deadline at the start, so a busy lock is refused after one try. With a
  // wait of 100 ms and a poll of 25 ms, tries come at about 0, 25, 50, 75 and 100 ms.
  const auto deadline = Clock::now() + options.wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      LockOutcome outcome;
      outcome.lock = FileLockAccess::make(fd);
      return outcome;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // The text is taken before close, which may change errno.
      std::string text = last_io_error_text();
      ::close(fd);
      return refused(LockRefusal::kError, std::move(text));
    }
    if (options.cancel && options.cancel->is_set()) {
      ::close(fd);
      return refused(LockRefusal::kCancelled);
    }
    if (Clock::now() >= deadline) {
      ::close(fd);
      return refused(LockRefusal::kBusy);
    }
    std::this_thread::sleep_for(options.poll);
  }
}

}  // namespace

LockOutcome lock_file(const std::filesystem::path& path, const LockOptions& options) {
  // O_NOFOLLOW refuses a link even when it is put in place between calls.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        static_cast<mode_t>(options.mode));
  if (fd < 0) {
    if (errno == ELOOP) return refused(LockRefusal::kUnsafe);
    return refused(LockRefusal::kError, last_io_error_text());
  }
  // Checked on the open descriptor, not on the path, so the file checked is the one that gets
  // locked.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(LockRefusal::kUnsafe);
  }
  return take(fd, options);
}

Result<FileLock> lock_file_or_refuse(const std::filesystem::path& path, const LockOptions& options,
                                     const LockRefusalTexts& texts) {
  LockOutcome outcome = lock_file(path, options);
  if (outcome.taken()) return std::move(outcome.lock);
  switch (outcome.failure.reason) {
    case LockRefusal::kUnsafe:
      return fail(std::string(texts.unsafe));
    case LockRefusal::kError:
      return fail(std::move(outcome.failure.text));
    case LockRefusal::kBusy:
    case LockRefusal::kCancelled:
      break;
  }
  return fail(std::string(texts.busy));
}

LockOutcome lock_folder(const std::filesystem::path& folder, const LockOptions& options) {
  // flock needs no write access, so a read-only descriptor will do; a missing folder is an error,
  // as nothing is created here.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return refused(LockRefusal::kError, last_io_error_text());
  return take(fd, options);
}

}  // namespace vlmr
