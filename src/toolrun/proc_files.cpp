/*
 * Reads small kernel text files with plain system calls into a fixed buffer, which the
 * string-returning variant wraps.
 */
#include "toolrun/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

namespace vlmr {

std::string_view read_proc_file(const char* path, char* buffer, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t got = 0;
  // One read may return only part of the text, so reading repeats until end of file, an error or a
  // full buffer.
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The view borrows the caller's buffer and has no terminating NUL.
  return std::string_view(buffer, got);
}

std::string read_system_file(const std::string& path) {
  char buffer[65536];
  // Copied into a string because the stack buffer dies on return.
  return std::string(read_proc_file(path.c_str(), buffer, sizeof buffer));
}

}  // namespace vlmr
