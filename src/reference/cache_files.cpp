#include "reference/cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/errors.h"
#include "foundation/file_publish.h"

namespace vlmr {

std::optional<std::string> read_regular_file_up_to(const std::filesystem::path& path,
                                                   std::size_t limit) {
  // O_NONBLOCK: a named pipe under an entry name cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= limit) {
    auto read = read_up_to(fd, limit);
    if (read && read->size() <= limit) text = std::move(*read);
  }
  ::close(fd);
  return text;
}

bool path_present(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vlmr
