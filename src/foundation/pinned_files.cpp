#include "foundation/pinned_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "foundation/errors.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

struct PinTable {
  std::mutex mutex;
  // path -> (pin id -> fd); the highest id is the newest pin.
  std::map<std::string, std::map<std::uint64_t, int>> pins;
  std::uint64_t next_id = 0;
  std::atomic<int> live{0};
};

PinTable& table() {
  static PinTable* instance = new PinTable;  // never destroyed: tools may start at exit
  return *instance;
}

int open_file_beneath(const fs::path& root, const fs::path& relative) {
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return -1;
  open_how how{};
  // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) {
    // Kernels before 5.6: the last component at least is never a link.
    fd = ::openat(root_fd, relative.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  }
  const int saved = errno;
  ::close(root_fd);
  errno = saved;
  return fd;
}

}  // namespace

Result<PinnedFile> PinnedFile::open_beneath(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return fail(io_error_text(EACCES));
  const int fd = open_file_beneath(root, relative);
  if (fd < 0) return fail(last_io_error_text());
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(io_error_text(EINVAL));
  }
  return PinnedFile(path.native(), fd);
}

PinnedFile::PinnedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  PinTable& pins = table();
  std::lock_guard lock(pins.mutex);
  id_ = ++pins.next_id;
  pins.pins[path_][id_] = fd_;
  pins.live.fetch_add(1);
}

PinnedFile::PinnedFile(PinnedFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), id_(other.id_) {
  other.fd_ = -1;
  other.id_ = 0;
}

PinnedFile& PinnedFile::operator=(PinnedFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    id_ = other.id_;
    other.fd_ = -1;
    other.id_ = 0;
  }
  return *this;
}

PinnedFile::~PinnedFile() { release(); }

void PinnedFile::release() {
  if (fd_ < 0) return;
  {
    PinTable& pins = table();
    std::lock_guard lock(pins.mutex);
    auto found = pins.pins.find(path_);
    if (found != pins.pins.end()) {
      found->second.erase(id_);
      if (found->second.empty()) pins.pins.erase(found);
    }
    pins.live.fetch_sub(1);
  }
  // Closed only once no new tool can be given its name.
  ::close(fd_);
  fd_ = -1;
}

bool any_file_pinned() { return table().live.load() > 0; }

bool is_file_pinned(const fs::path& path) {
  if (!any_file_pinned()) return false;
  PinTable& pins = table();
  std::lock_guard lock(pins.mutex);
  return pins.pins.contains(path.native());
}

fs::path canonical_unless_pinned(const fs::path& path, std::error_code& error) {
  if (is_file_pinned(path)) {
    error.clear();
    return path;
  }
  return fs::canonical(path, error);
}

std::vector<std::string> pinned_tool_arguments(const std::vector<std::string>& args) {
  if (!any_file_pinned()) return args;
  std::vector<std::string> out = args;
  PinTable& pins = table();
  std::lock_guard lock(pins.mutex);
  for (std::string& arg : out) {
    auto found = pins.pins.find(arg);
    if (found == pins.pins.end() || found->second.empty()) continue;
    arg = "/proc/" + std::to_string(::getpid()) + "/fd/" +
          std::to_string(found->second.rbegin()->second);
  }
  return out;
}

}  // namespace vlmr
