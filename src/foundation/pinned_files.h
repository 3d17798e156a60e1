#pragma once

// Files opened once, right after their check, so that the tools of a job
// read the very file that was checked even when its path is changed (for
// example swapped for a symbolic link) while the job runs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/pinned_files.h"
#include "foundation/result.h"

namespace vlmr {

// While it lives, every tool started with an argument equal to `path`
// (exactly, as text) is given "/proc/<this process>/fd/<n>" instead: a
// name of the open file itself. With two live pins of one path, tools get
// the newer one; both were checked.
class PinnedFile {
 public:
  // Opens `path`, which must lie inside `root` (both absolute, `root`
  // canonical), following no symbolic link anywhere below `root`; it must
  // be a regular file. The system's error text otherwise (for a link:
  // "Too many levels of symbolic links").
  static Result<PinnedFile> open_beneath(const std::filesystem::path& root,
                                         const std::filesystem::path& path);
  PinnedFile(PinnedFile&& other) noexcept;
  PinnedFile& operator=(PinnedFile&& other) noexcept;
  PinnedFile(const PinnedFile&) = delete;
  PinnedFile& operator=(const PinnedFile&) = delete;
  ~PinnedFile();

  int fd() const { return fd_; }

 private:
  PinnedFile(std::string path, int fd);
  void release();

  std::string path_;
  int fd_ = -1;
  std::uint64_t id_ = 0;
};

// `args` with each argument that names a live pin replaced by the pin's
// "/proc" name; `args` itself when no pin lives (the usual case costs one
// atomic load).
std::vector<std::string> pinned_tool_arguments(const std::vector<std::string>& args);
// True while any pin lives.
bool any_file_pinned();
// `path` (exactly, as text) is pinned: it was canonical when checked, and
// resolving it again could only follow whatever has been put there since.
bool is_file_pinned(const std::filesystem::path& path);
// std::filesystem::canonical, except that a pinned path is given back as it
// is: the job keeps naming the file it checked, and its tools read it.
std::filesystem::path canonical_unless_pinned(const std::filesystem::path& path,
                                              std::error_code& error);

}  // namespace vlmr
