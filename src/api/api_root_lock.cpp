#include "api/api_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files/file_publish.h"

namespace vlmr {
namespace fs = std::filesystem;

ServerRootLock::ServerRootLock(ServerRootLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ServerRootLock::~ServerRootLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

void remove_upload_folders(const fs::path& uploads) {
  std::error_code error;
  for (fs::directory_iterator it(uploads, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with("request_") && it->is_directory(error) && !it->is_symlink(error)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace

ServerRootLock claim_server_root(const fs::path& root) {
  // Staging anywhere in the output tree (result subfolders, the caches)
  // carries its own owner's lock, so a live server's is left alone.
  sweep_stale_staging_tree(root / "output");
  const fs::path lock_path = root / ".vlmr-serve.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ServerRootLock();
  // Exclusive for a moment: only a server alone on the root may take the
  // upload folders, which live servers hold through the shared lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_upload_folders(root / "uploads");
  int locked;
  do {
    locked = ::flock(fd, LOCK_SH);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return ServerRootLock();
  }
  return ServerRootLock(fd);
}

}  // namespace vlmr
