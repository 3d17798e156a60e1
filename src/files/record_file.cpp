/*
 * Writing goes through a temporary file that is filled, flushed, closed and then renamed over the
 * target, so a reader opening the path gets the old text or the new one, not a mix. Reading opens
 * first and checks the open descriptor, so the file examined is the one read.
 */
#include "files/record_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "files/file_publish.h"
#include "foundation/errors.h"

namespace vlmr {

Status write_file_atomic(const std::filesystem::path& target, std::string_view text, unsigned mode,
                         const std::function<Status()>& before_rename) {
  // A bare file name has an empty parent. The temporary file must share the target's folder, since
  // rename cannot cross file systems.
  const auto folder =
      target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  auto created = create_exclusive_file(folder, ".tmp", "", mode);
  if (!created) return std::move(created).take_error();
  auto& [temp_path, fd] = *created;
  auto cleanup = [&](std::string error) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return fail(std::move(error));
  };
  if (auto written = write_all(fd, text); !written) return cleanup(written.error());
  // The error text is built before cleanup runs, because close and unlink may overwrite errno.
  if (::fsync(fd) != 0) return cleanup(last_io_error_text());
  ::close(fd);
  if (before_rename) {
    if (auto check = before_rename(); !check) {
      ::unlink(temp_path.c_str());
      return check;
    }
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    std::string error = fmt::format("failed to persist temporary file: {}", last_io_error_text());
    ::unlink(temp_path.c_str());
    return fail(std::move(error));
  }
  return {};
}

Result<std::optional<std::string>> read_record_file(const std::filesystem::path& path,
                                                    std::size_t limit) {
  // Without O_NONBLOCK, opening a pipe that has no writer would wait here, before fstat could
  // reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A symbolic link is not a record, whatever it points at.
    if (errno == ELOOP) return std::optional<std::string>();
    return fail(last_io_error_text());
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    std::string error = last_io_error_text();
    ::close(fd);
    return fail(std::move(error));
  }
  // The size is checked from the inode first: an oversized file is not read.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::optional<std::string>();
  }
  auto bytes = read_up_to(fd, limit);
  ::close(fd);
  if (!bytes) return std::move(bytes).take_error();
  // The file may have grown since fstat; with a limit of 10, read_up_to returns 11 bytes and the
  // text is refused, not cut short.
  if (bytes->size() > limit) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace vlmr
