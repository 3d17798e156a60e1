#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// Six random ASCII letters or digits for hidden temporary names.
std::string random_name_suffix();

// Creates `folder`/`prefix`XXXXXX`extension` exclusively (never an existing
// name) and returns its path with the open descriptor.
Result<std::pair<std::filesystem::path, int>> create_exclusive_file(
    const std::filesystem::path& folder, std::string_view prefix, std::string_view extension,
    unsigned mode);

// Creates a new folder `parent`/`prefix`XXXXXX.
Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& parent,
                                                std::string_view prefix);

// Writes every byte, repeating interrupted and short writes; a write that
// accepts nothing fails with "failed to write whole buffer". `write_fn` is a
// test seam.
using WriteFn = ssize_t (*)(int fd, const void* data, std::size_t size);
Status write_all(int fd, std::string_view data, WriteFn write_fn = ::write);

// Creates `path` as a new file (never replacing one) holding `data`.
Status write_new_file(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Reads `fd` to its end but keeps at most `limit` + 1 bytes, so a caller can
// tell a text exactly at its limit from one over it. Leaves `fd` open.
Result<std::string> read_up_to(int fd, std::size_t limit);

// The text of a failed result placement: "결과 저장 실패: {}".
std::string format_result_save_error(std::string_view system_error_text);

// A work folder removed with everything in it when the scope ends.
class ScopedFolder {
 public:
  explicit ScopedFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ScopedFolder(ScopedFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScopedFolder& operator=(ScopedFolder&&) = delete;
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;
  ~ScopedFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the file system holding `folder` has no block left for ordinary
// writes (statvfs); false when that cannot be told.
bool folder_out_of_space(const char* folder);

// The system calls a no-replace placement uses; tests swap them to reach
// the fallbacks of file systems that lack one, or a full file system.
struct FileOps {
  int (*rename_noreplace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  bool (*out_of_space)(const char* folder) = folder_out_of_space;
};
const FileOps& system_file_ops();

// A hidden staging folder (beside a future output folder, or a private work
// folder); removed with its contents when released. It carries a lock its
// owner holds for the folder's whole life, so a staging folder whose lock is
// free was left by a run that died (see sweep_stale_staging).
class StageDir {
 public:
  StageDir(StageDir&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)) {}
  StageDir& operator=(StageDir&& other) noexcept;
  StageDir(const StageDir&) = delete;
  StageDir& operator=(const StageDir&) = delete;
  ~StageDir() { release(); }

  // Creates the locked folder `parent`/`prefix`XXXXXX; `prefix` is one of
  // kStagingPrefixes.
  static Result<StageDir> create(const std::filesystem::path& parent, std::string_view prefix);

  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  friend Result<std::filesystem::path> publish_stage_dir(StageDir stage,
                                                         const std::filesystem::path& output,
                                                         const FileOps& ops);
  StageDir(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
  std::filesystem::path path_;
  int lock_ = -1;
};

// A hidden file beside its destination, deleted when dropped unless it was
// published. One made by create() is locked for its whole life, as StageDir.
class TempFile {
 public:
  // Creates an empty locked file `folder`/`prefix`XXXXXX`extension`.
  static Result<TempFile> create(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view extension);
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Gives up ownership: the file is no longer deleted.
  std::filesystem::path release();
  void remove();

 private:
  TempFile(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
  std::filesystem::path path_;
  int lock_ = -1;
};

// The names of hidden staging entries: one of these prefixes, six random
// letters or digits and, for a file, its extension. Every entry so named is
// made by StageDir::create or TempFile::create and locked by its owner.
inline constexpr std::string_view kStagingPrefixes[] = {
    ".vlmr-stage-",          ".vlmr-cli-",        ".vlmr-encode-",    ".vlmr-render-",
    ".vlmr-frame-",          ".vlmr-aces-",       ".vlmr-reference-", ".vlmr-reference-stage-",
    ".vlmr-reference-hold-", ".vlmr-compatible-", ".vlmr-thumbnail-", ".vlmr-labels-",
    ".vlmr-inputs-",         ".vlmr-frames-",     ".vlmr-palette-",   ".vlmr-picture-",
};

// Whether `name` (a file name, no folder) is a staging name (see
// kStagingPrefixes) of a folder or, with `file`, of a file with an optional
// extension.
bool is_staging_name(std::string_view name, bool file);

// Removes, in `folder` itself (not below), the staging entries whose owner
// is gone: their lock is free. Best effort: what cannot be read or removed
// stays. Returns how many entries went.
std::size_t sweep_stale_staging(const std::filesystem::path& folder);

// sweep_stale_staging in `folder` and in every folder below it (symbolic
// links are not followed, staging entries not entered): for a data root
// whose runs stage in subfolders and caches. Returns how many entries went.
std::size_t sweep_stale_staging_tree(const std::filesystem::path& folder);

// sweep_stale_staging, the first time this process asks for `folder`: for
// caches that add many entries, where one look per run is enough.
void sweep_stale_staging_once(const std::filesystem::path& folder);

// A staging folder only this user may enter, for a run's private names:
// in `parent`, or with no parent in the system's temporary folder (swept
// of what dead runs left there the first time). A folder that cannot be
// made is named in the error.
Result<StageDir> create_private_stage_dir(const std::filesystem::path& parent,
                                          std::string_view prefix);

// Sweeps the parent folder of `output` (see sweep_stale_staging), then
// creates a staging folder there.
Result<StageDir> prepare_stage_dir(const std::filesystem::path& output);

// Publishes a finished staging folder as `output` (which must not exist):
// by one no-replace rename of the whole folder, or, where the file system
// has no such rename, by creating `output` and moving the entries in.
Result<std::filesystem::path> publish_stage_dir(StageDir stage, const std::filesystem::path& output,
                                                const FileOps& ops = system_file_ops());

// Moves `from` to `to` without ever replacing an existing file: a no-replace
// rename, else a hard link, else exclusive creation and a chunked copy with
// cancel checks. On success `from` is gone; on failure it stays and the
// error is its system text ("취소됨" for a cancel).
Status move_without_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                            const CancelFlag& cancel, const FileOps& ops = system_file_ops());

// Places a copy of `from` at `to` without replacing anything, keeping the
// source: a hard link, else (another file system, or one without hard
// links) exclusive creation and a chunked, flushed copy with cancel checks.
// A destination that exists is refused with its system text.
Status link_or_copy_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                               const CancelFlag& cancel, const FileOps& ops = system_file_ops());

// Publishes a finished temporary file under its final name; the temporary
// file is always gone afterwards.
Status publish_temp_file(TempFile temp, const std::filesystem::path& destination,
                         const CancelFlag& cancel, const FileOps& ops = system_file_ops());

// Writes `data` into a hidden ".tmp" file beside `destination` and publishes
// it there without replacing anything: the file appears whole or not at
// all, and no temporary file stays. `write_fn` is a test seam.
Status publish_new_file(const std::filesystem::path& destination, std::string_view data,
                        unsigned mode = 0666, WriteFn write_fn = ::write);

}  // namespace vlmr
