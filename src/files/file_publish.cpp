/*
 * Builds results under temporary names and moves them to their final name without replacing what
 * is there. A staging folder, or a file from TempFile::create, has a random name and a lock held
 * by its owner. Publishing renames it into place, or falls back to hard links, copies or
 * entry-by-entry moves where the file system lacks the no-replace rename. What is not published is
 * removed by its owner, and the sweeps delete entries whose lock is free because the owner is
 * gone. The lock must therefore be held until the entry has been moved or removed.
 */
#include "files/file_publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 65536;
constexpr int kNameAttempts = 64;

// Returns 0, or -1 with errno set: EEXIST when `to` is taken, ENOSYS when the kernel lacks the
// call. Callers choose their fallback by that errno.
int system_rename_noreplace(const char* from, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

int system_link(const char* from, const char* to) { return ::link(from, to); }

// Tells "this cannot be done here" from a real failure. EINVAL is not in the set, so callers of
// the no-replace rename test for it themselves.
bool is_unsupported(int err) { return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// A path without trailing separators, so that "out/" names the folder out.
fs::path without_trailing_separators(const fs::path& p) {
  // parent_path() of "out/" is "out" itself, so a slash left on would put the stage inside the
  // output. "a/b//" becomes "a/b", while "/" stays because the last character is never removed.
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Copies the contents to a name that must be free. Once `to` has been created, a failure or a
// cancel before the final close goes through stop(), which deletes the partial copy.
Status copy_into_new_file(const fs::path& from, const fs::path& to, const CancelFlag& cancel) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(last_io_error_text(from));
  std::unique_ptr<int, void (*)(int*)> close_in(&in, [](int* fd) { ::close(*fd); });
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  // O_EXCL fails on an existing file. That return comes before stop() exists, so somebody else's
  // file is never unlinked.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return fail(last_io_error_text(to));
  auto stop = [&](std::string error) {
    ::close(out);
    ::unlink(to.c_str());
    return fail(std::move(error));
  };
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    if (cancel.is_set()) return stop(std::string(kCancelledText));
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error text is built before stop() runs, since its close and unlink may change errno.
      return stop(last_io_error_text(from));
    }
    if (n == 0) break;
    if (auto written = write_all(out, std::string_view(buffer.data(), n)); !written)
      return stop(written.error());
  }
  // move_without_replace deletes the source after this copy, so the data has to reach the disk
  // first.
  if (::fsync(out) != 0) return stop(last_io_error_text(to));
  if (cancel.is_set()) return stop(std::string(kCancelledText));
  ::close(out);
  return {};
}

// Moves a new entry from `from` to the free name `to` without ever replacing
// anything; where the file system has no such rename, a plain rename after a
// look (the name is random, so the race is only theoretical).
int rename_new_entry(const char* from, const char* to) {
  if (system_rename_noreplace(from, to) == 0) return 0;
  if (errno != EINVAL && !is_unsupported(errno)) return -1;
  struct stat st;
  if (::lstat(to, &st) == 0) {
    // Gives the same errno as the no-replace rename, so that create_locked_entry tries another
    // name in both cases.
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

// Creates `parent`/`prefix`XXXXXX`extension` (a folder or an empty file) and
// returns it with a descriptor that holds its lock. The entry is made under
// a name no sweep takes ("~" added), locked, then renamed into place, so a
// staging name whose lock is free always means an owner that is gone.
Result<std::pair<fs::path, int>> create_locked_entry(const fs::path& parent,
                                                     std::string_view prefix,
                                                     std::string_view extension, bool folder) {
  for (int attempt = 0;; ++attempt) {
    const fs::path path = parent / fmt::format("{}{}{}", prefix, random_name_suffix(), extension);
    const fs::path pending = path.native() + "~";
    // -2 means that mkdir failed and there is nothing to clean up. -1 for a folder means it was
    // made but could not be opened, so it still has to be removed below.
    const int fd =
        folder ? (::mkdir(pending.c_str(), 0777) == 0
                      ? ::open(pending.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                      : -2)
               : ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd == -2 || (!folder && fd < 0)) {  // nothing was made
      if (errno == EEXIST && attempt < kNameAttempts) continue;
      return fail(last_io_error_text());
    }
    // The lock belongs to the open entry and not to its name, so it stays held through the rename.
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 &&
        rename_new_entry(pending.c_str(), path.c_str()) == 0)
      return std::pair{path, fd};
    // Saved before the clean-up calls, which may change errno; the retry and the error text below
    // both depend on it.
    const int err = errno;
    if (folder) {
      ::rmdir(pending.c_str());
    } else {
      ::unlink(pending.c_str());
    }
    if (fd >= 0) ::close(fd);
    if (err == EEXIST && attempt < kNameAttempts) continue;
    return fail(io_error_text(err));
  }
}

}  // namespace

// Accepts a known prefix, six letters or digits, then nothing or, for files only, a dot and an
// alphanumeric extension. After the prefix, "Ab12Cd" passes, "Ab12Cd.mp4" passes only for a file,
// and "Ab12Cd~" fails, which keeps the sweep away from entries not yet locked.
bool is_staging_name(std::string_view name, bool file) {
  auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  for (std::string_view prefix : kStagingPrefixes) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.size() < 6 || !std::all_of(rest.begin(), rest.begin() + 6, alnum)) continue;
    rest.remove_prefix(6);
    if (rest.empty()) return true;
    if (file && rest.size() > 1 && rest.front() == '.' &&
        std::all_of(rest.begin() + 1, rest.end(), alnum))
      return true;
  }
  return false;
}

// Draws six random bytes and maps each to one of 62 characters: byte 61 gives "9", and byte 65
// gives 65 % 62 = 3, so "D". is_staging_name expects just this length and these characters, so a
// change here must be made there too.
std::string random_name_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 62]);
  return out;
}

Result<std::pair<fs::path, int>> create_exclusive_file(const fs::path& folder,
                                                       std::string_view prefix,
                                                       std::string_view extension, unsigned mode) {
  // Only a name already in use leads to another try, at most 64 times after the first; other
  // errors return at once. On success the caller owns the open descriptor and must close it.
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = folder / fmt::format("{}{}{}", prefix, random_name_suffix(), extension);
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{candidate, fd};
    if (errno != EEXIST || attempt >= kNameAttempts) return fail(last_io_error_text(folder));
  }
}

Result<fs::path> create_unique_dir(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = parent / fmt::format("{}{}", prefix, random_name_suffix());
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST || attempt >= kNameAttempts) return fail(last_io_error_text(parent));
  }
}

// Repeats until all bytes are taken, since one write may accept only part: if 4 of 10 bytes go
// out, the next call gets the remaining 6. Empty data succeeds without a call.
Status write_all(int fd, std::string_view data, WriteFn write_fn) {
  while (!data.empty()) {
    ssize_t n = write_fn(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error_text());
    }
    // Repeating a write that took nothing would never end.
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_new_file(const fs::path& path, std::string_view data, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(last_io_error_text(path));
  auto written = write_all(fd, data);
  // The descriptor is closed in either case, but a close error is reported only when the write
  // succeeded, so the first error is the one returned.
  if (::close(fd) != 0 && written) return fail(last_io_error_text(path));
  return written;
}

// Reads at most limit + 1 bytes, so the caller can tell input that is too long from input that
// just fits. With a limit of 10, a result of 11 bytes means there was more than allowed; the next
// `want` is then 0 and the loop ends.
Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - data.size());
    if (want == 0) break;
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error_text());
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::string format_result_save_error(std::string_view system_error_text) {
  return fmt::format("결과 저장 실패: {}", system_error_text);
}

ScopedFolder::~ScopedFolder() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

StageDir& StageDir::operator=(StageDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far is deleted before the other is taken over. The exchanges leave
    // `other` with no path and no lock, so its own release does nothing.
    release();
    path_ = std::exchange(other.path_, {});
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

Result<StageDir> StageDir::create(const fs::path& parent, std::string_view prefix) {
  auto created = create_locked_entry(parent, prefix, "", true);
  if (!created) return std::move(created).take_error();
  return StageDir(std::move(created->first), created->second);
}

// Can be called again without effect, because the path is cleared and the lock set to -1.
void StageDir::release() {
  // The folder goes while its lock is held, so no sweep ever sees it free.
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

Result<StageDir> create_private_stage_dir(const fs::path& parent, std::string_view prefix) {
  fs::path folder = parent;
  if (folder.empty()) {
    std::error_code error;
    folder = fs::temp_directory_path(error);
    if (error) return fail(io_error_text(error, env_value("TMPDIR").value_or("/tmp")));
    // Only the shared temporary folder is swept here; a parent named by the caller is left as it
    // is.
    sweep_stale_staging_once(folder);
  }
  auto stage = StageDir::create(folder, prefix);
  if (!stage) return fail(fmt::format("{}: {}", stage.error(), utf8_lossy(folder.native())));
  // StageDir::create makes the folder with mode 0777 less the umask, so access is narrowed to the
  // owner before the caller gets it.
  if (::chmod(stage->path().c_str(), 0700) != 0) return fail(last_io_error_text(stage->path()));
  return stage;
}

// Makes the stage in the output's parent folder, so publishing is a rename within one folder. For
// "out" the parent is empty and becomes "."; "/" is refused as already existing.
Result<StageDir> prepare_stage_dir(const fs::path& requested) {
  const fs::path output = without_trailing_separators(requested);
  // lstat, not stat: a dangling link at the output would make the final
  // folder creation fail only after all the work was done.
  struct stat st;
  if (!output.empty() && ::lstat(output.c_str(), &st) == 0)
    return fail("출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.");
  if (output.empty() || output == output.root_path()) return fail("출력 상위 폴더가 없습니다.");
  fs::path parent = output.parent_path();
  if (parent.empty()) parent = ".";
  // What killed runs left here goes before this run adds its own.
  sweep_stale_staging(parent);
  return StageDir::create(parent, ".vlmr-stage-");
}

// Returns how many entries were removed; a folder that cannot be opened counts as 0. Names are
// collected first, so nothing is deleted while the folder is being read.
std::size_t sweep_stale_staging(const fs::path& folder) {
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    std::unique_ptr<DIR, int (*)(DIR*)> close_dir(dir, ::closedir);
    while (const dirent* entry = ::readdir(dir))
      if (std::string_view(entry->d_name).starts_with(".vlmr-")) names.emplace_back(entry->d_name);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    // O_NONBLOCK keeps a FIFO with a matching name from blocking the open, and O_NOFOLLOW makes a
    // symbolic link fail and be skipped.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st, now;
    // A free lock on an entry that still stands under this name: its owner
    // is gone. It is removed while this lock is held.
    if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) &&
        is_staging_name(name, S_ISREG(st.st_mode)) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      std::error_code error;
      if (S_ISDIR(st.st_mode)) {
        fs::remove_all(path, error);
      } else if (::unlink(path.c_str()) != 0) {
        error.assign(errno, std::generic_category());
      }
      if (!error) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::size_t sweep_stale_staging_tree(const fs::path& folder) {
  // The folders are listed first: sweeping while the walk goes on would
  // remove entries under it.
  std::vector<fs::path> folders{folder};
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (it->symlink_status(type_error).type() != fs::file_type::directory) continue;
    // A staging folder is not entered: the sweep of its parent decides on it as a whole, and its
    // contents may belong to a running job.
    if (it->path().filename().native().starts_with(".vlmr-")) {
      it.disable_recursion_pending();
      continue;
    }
    folders.push_back(it->path());
  }
  std::size_t removed = 0;
  // If the walk stopped on an error, the folders found up to then are still swept.
  for (const fs::path& each : folders) removed += sweep_stale_staging(each);
  return removed;
}

// Takes the stage by value, so on every failure the stage and what is left in it go when the
// parameter is destroyed.
Result<fs::path> publish_stage_dir(StageDir stage, const fs::path& output, const FileOps& ops) {
  // The whole folder appears by one no-replace rename, so a run killed at
  // any moment leaves either no result or all of it.
  if (ops.rename_noreplace(stage.path().c_str(), output.c_str()) == 0) {
    // With the path cleared, release() only closes the lock and deletes nothing.
    stage.path_.clear();
    return fs::path(output);
  }
  const int err = errno;
  if (err != EINVAL && !is_unsupported(err))
    return fail(fmt::format("새 출력 폴더 생성 실패: {}", io_error_text(err, output)));
  // A file system without that rename: a new folder, filled entry by entry.
  if (::mkdir(output.c_str(), 0777) != 0)
    return fail(fmt::format("새 출력 폴더 생성 실패: {}", last_io_error_text(output)));
  // Removes the output with the entries already moved into it. It is defined after mkdir
  // succeeded, so the folder it deletes is the one made here.
  auto undo = [&](std::string error) {
    std::error_code ignored;
    fs::remove_all(output, ignored);
    return fail(std::move(error));
  };
  DIR* dir = ::opendir(stage.path().c_str());
  if (!dir) return undo(last_io_error_text(stage.path()));
  std::unique_ptr<DIR, int (*)(DIR*)> close_dir(dir, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return undo(last_io_error_text(stage.path()));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path from = stage.path() / entry->d_name;
    fs::path to = output / entry->d_name;
    if (::rename(from.c_str(), to.c_str()) != 0) return undo(last_io_error_text(to));
  }
  return fs::path(output);
}

// Sweeps each path once per process. The mutex guards only the set, so a slow sweep does not hold
// up other callers, and a second caller may go on before the first sweep is done.
void sweep_stale_staging_once(const fs::path& folder) {
  static std::mutex mutex;
  static std::set<fs::path> swept;
  {
    const std::lock_guard lock(mutex);
    if (!swept.insert(folder).second) return;
  }
  sweep_stale_staging(folder);
}

Result<TempFile> TempFile::create(const fs::path& folder, std::string_view prefix,
                                  std::string_view extension) {
  auto created = create_locked_entry(folder, prefix, extension, false);
  if (!created) return std::move(created).take_error();
  return TempFile(std::move(created->first), created->second);
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

// Gives up the lock and hands the path to the caller, leaving the file in place; a later remove()
// does nothing. While the file still has its staging name, a sweep could take it from here on, so
// publish_temp_file calls this only after the move.
fs::path TempFile::release() {
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
  return std::exchange(path_, {});
}

void TempFile::remove() {
  // Unlinked while its lock is held, as StageDir.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

// Looks at the blocks open to unprivileged users. A failed query gives false, so an unknown state
// does not count as full.
bool folder_out_of_space(const char* folder) {
  struct statvfs info {};
  return ::statvfs(folder, &info) == 0 && info.f_bavail == 0;
}

const FileOps& system_file_ops() {
  static const FileOps ops{system_rename_noreplace, system_link};
  return ops;
}

// Tries rename, then hard link, then copy. A taken name (EEXIST) from the rename ends it at once,
// while EINVAL leads to the link, and EOPNOTSUPP from the link leads to the copy.
Status move_without_replace(const fs::path& from, const fs::path& to, const CancelFlag& cancel,
                            const FileOps& ops) {
  int err = 0;
  if (ops.rename_noreplace(from.c_str(), to.c_str()) == 0) return {};
  err = errno;
  // File systems without the no-replace rename answer EINVAL (or ENOSYS on
  // old kernels); a hard link refuses to replace just the same.
  if (err == EINVAL || is_unsupported(err)) {
    if (ops.link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    // From here `err` is the link's answer, and it alone decides whether a copy is tried.
    err = errno;
  }
  if (!is_unsupported(err)) return fail(io_error_text(err, to));
  if (auto copied = copy_into_new_file(from, to, cancel); !copied) return copied;
  ::unlink(from.c_str());
  return {};
}

// Leaves `from` in place, unlike move_without_replace. An existing `to` is refused; any other link
// failure leads to a copy, which also refuses to replace.
Status link_or_copy_into_place(const fs::path& from, const fs::path& to, const CancelFlag& cancel,
                               const FileOps& ops) {
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  if (ops.link(from.c_str(), to.c_str()) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return fail(io_error_text(err, to));
  return copy_into_new_file(from, to, cancel);
}

Status publish_temp_file(TempFile temp, const fs::path& destination, const CancelFlag& cancel,
                         const FileOps& ops) {
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  auto moved = move_without_replace(temp.path(), destination, cancel, ops);
  if (moved) temp.release();
  return moved;  // the temporary file, if still there, goes with `temp`
}

// Writes the data to a temporary file beside the destination and moves it there once it is closed,
// so a failed write never shows under the final name. A bare "a.json" uses the folder ".".
Status publish_new_file(const fs::path& destination, std::string_view data, unsigned mode,
                        WriteFn write_fn) {
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
  auto created = create_exclusive_file(folder, ".tmp", "", mode);
  if (!created) return std::move(created).take_error();
  TempFile temp(created->first);  // removed on every failure below
  Status written = write_all(created->second, data, write_fn);
  // A failed close can mean lost data on network file systems.
  if (::close(created->second) != 0 && written) written = fail(last_io_error_text());
  if (!written) return written;
  // The fresh flag is never set, so this step cannot be cancelled.
  return publish_temp_file(std::move(temp), destination, CancelFlag{});
}

}  // namespace vlmr
