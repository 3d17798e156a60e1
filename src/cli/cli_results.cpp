/*
 * Moves finished results from a run's temporary folder to names in the output folder that are not
 * taken yet, and works out those names. publish_cli_results checks the items, locks the output
 * folder and then either publishes several as one prepared folder or places them one by one,
 * undoing what it placed on failure or cancel. The remaining functions support that work: listing
 * what a run produced, naming a result after its source and frame or part number, formatting
 * times, and checking that the resulting paths fit the system's limit.
 */
#include "cli/cli_results.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <set>

#include "cli/cli_option_access.h"
#include "convert/pipeline_inputs.h"
#include "files/file_lock.h"
#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

// Used both for files going into the prepared folder and for files placed directly, so both routes
// stop on a cancel in the same way.
Status move_into_place(const fs::path& source, const fs::path& destination,
                       const CancelFlag& cancel) {
  return link_or_copy_into_place(source, destination, cancel);
}

// Tries to place the file first and asks whether the name is taken only after a failure. Checking
// beforehand would leave a gap in which another run could claim the name. A failure on a name that
// is not taken, or after a cancel, is returned and not retried.
Result<fs::path> place_under_free_name(const fs::path& source, const fs::path& folder,
                                       const std::string& name, const CancelFlag& cancel) {
  for (std::uint32_t n = 1; n <= kMaxOutputCandidates; ++n) {
    fs::path target = folder / unique_output_name(name, n);
    auto placed = move_into_place(source, target, cancel);
    if (placed) return target;
    // Taken, maybe meanwhile by a run beside this one: the next candidate.
    if (!cancel.is_set() && output_path_taken(target, false, nullptr)) continue;
    return std::move(placed).take_error();
  }
  return fail("출력 파일 이름 충돌이 너무 많습니다.");
}

// Tries candidate names until the rename succeeds; only an existing target leads to the next one.
// The errno of another failure goes to rename_error, if given. Running out of names leaves it
// untouched, so a caller that set it to 0 can tell the two apart.
Result<fs::path> publish_folder_under_free_name(const fs::path& folder, const fs::path& parent,
                                                const std::string& name, const FileOps& ops,
                                                int* rename_error) {
  for (std::uint32_t n = 1; n <= kMaxOutputCandidates; ++n) {
    fs::path target = parent / unique_output_name(name, n);
    if (ops.rename_noreplace(folder.c_str(), target.c_str()) == 0) return target;
    // Copied at once, because later calls may overwrite errno.
    const int err = errno;
    if (err != EEXIST && err != ENOTEMPTY) {
      if (rename_error) *rename_error = err;
      return fail(io_error_text(err, target));
    }
  }
  return fail("출력 파일 이름 충돌이 너무 많습니다.");
}

namespace {

// Errors by which the system says that it cannot do a no-replace rename at all, as opposed to
// failing for this one folder.
bool rename_refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Several results go in as one folder, prepared hidden in the output folder
// and published by one rename: a run killed at any moment leaves either all
// of them or none. Nothing when the file system has no no-replace rename;
// then the caller places them one by one.
std::optional<Result<std::vector<fs::path>>> publish_as_one_folder(
    const fs::path& output_folder, const std::vector<ResultItem>& items,
    const std::string& folder_name, const CancelFlag& cancel, const FileOps& ops) {
  // Prepared inside the output folder so that the final rename stays on one file system; a rename
  // cannot cross to another.
  auto guard = StageDir::create(output_folder, ".vlmr-stage-");
  if (!guard) return Result<std::vector<fs::path>>(std::move(guard).take_error());
  const fs::path prepared = guard->path();
  for (const auto& item : items) {
    if (cancel.is_set()) return fail(std::string(kCancelledText));
    if (auto placed = move_into_place(item.produced, prepared / item.final_name, cancel); !placed)
      return Result<std::vector<fs::path>>(std::move(placed).take_error());
  }
  // The last point at which a cancel counts here. Once the rename succeeds the results are
  // published and reported as such.
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  int rename_error = 0;
  auto folder =
      publish_folder_under_free_name(prepared, output_folder, folder_name, ops, &rename_error);
  if (!folder) {
    // An empty optional sends the caller to the one by one route; every other failure is final.
    if (rename_refused(rename_error)) return std::nullopt;
    return Result<std::vector<fs::path>>(std::move(folder).take_error());
  }
  std::vector<fs::path> destinations;
  // Only the folder takes a numbered candidate name; the files inside keep their final names.
  for (const auto& item : items) destinations.push_back(*folder / item.final_name);
  return destinations;
}

}  // namespace

// Adds the bytes still to come below the folder to the length of its own path, so a path that
// would be too long is refused before work starts.
Status check_output_path_room(const fs::path& folder, std::size_t below) {
  return check_path_room(folder, folder.native().size() + below, kSystemPathBytes);
}

std::size_t result_path_room(std::string_view label) {
  // "{label}_conv_{stamp}" with its "_n" candidates, cut to the limit.
  constexpr std::size_t kFolderSuffix = 6 + 24 + 6;
  // The two ones are the separators before the folder and before the file. A 10 byte label takes
  // 10 + 36 = 46 bytes, giving 48 plus the longest file name, provided 46 is within the name
  // limit.
  return 1 + std::min(label.size() + kFolderSuffix, kMaxFileNameBytes) + 1 + kMaxFileNameBytes;
}

// All items are checked before the output folder is created, so a bad item leaves nothing behind.
// On success the destinations come back in the order of the items.
Result<std::vector<fs::path>> publish_cli_results(const fs::path& temporary_folder,
                                                  const fs::path& output_folder,
                                                  const std::vector<ResultItem>& items,
                                                  const CancelFlag& cancel,
                                                  const PublishShape& shape) {
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  if (items.empty()) return fail("게시할 결과 파일이 없습니다.");
  // Two equal names would meet in the same prepared folder, so a repeated name is refused at this
  // point.
  std::set<std::string> names;
  for (const auto& item : items) {
    const std::string& name = item.final_name;
    bool plain = !name.empty() && name != "." && name != ".." &&
                 name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
                 is_valid_utf8(name);
    if (!plain || !names.insert(name).second)
      return fail("안전하지 않거나 중복된 출력 이름입니다.");
    // lstat does not follow links, so a symbolic link fails the regular file test even if it
    // points to a regular file. The file must also lie directly in the temporary folder, not below
    // it.
    struct stat st;
    if (::lstat(item.produced.c_str(), &st) != 0) return fail(last_io_error_text(item.produced));
    if (!S_ISREG(st.st_mode) ||
        !same_path_components(item.produced.parent_path(), temporary_folder))
      return fail("게시할 결과가 일반 파일이 아닙니다.");
  }
  std::error_code error;
  fs::create_directories(output_folder, error);
  if (error) return fail(io_error_text(error, output_folder));

  // Another run publishing into the same folder is waited for (a short
  // while, and never past a cancel) rather than throwing finished work away.
  LockOutcome folder_lock =
      lock_folder(output_folder, LockOptions{.wait = shape.lock_wait, .cancel = &cancel});
  // A refusal that is neither an error nor a cancel means the wait ran out while another run held
  // the folder.
  if (!folder_lock.taken()) {
    if (folder_lock.failure.reason == LockRefusal::kError)
      return fail(std::move(folder_lock.failure.text));
    if (folder_lock.failure.reason == LockRefusal::kCancelled)
      return fail(std::string(kCancelledText));
    return fail("같은 출력 폴더에 다른 CLI 작업이 게시 중입니다.");
  }

  // A single item skips this and goes straight to a free name. Several items reach the code below
  // only when the rename is not supported.
  if (items.size() > 1) {
    if (auto published =
            publish_as_one_folder(output_folder, items, shape.folder_name, cancel, shape.ops))
      return std::move(*published);
  }

  std::vector<fs::path> destinations;
  // All items share one candidate number so that files of one run stay matched. If the second of
  // three names is taken at number 1, all three move on to number 2.
  for (std::uint32_t n = 1;; ++n) {
    if (n > kMaxOutputCandidates) return fail("출력 파일 이름 충돌이 너무 많습니다.");
    destinations.clear();
    bool any_taken = false;
    for (const auto& item : items) {
      destinations.push_back(output_folder / unique_output_name(item.final_name, n));
      any_taken = any_taken || output_path_taken(destinations.back(), true, nullptr);
    }
    if (!any_taken) break;
  }
  // Removes only the files this run has placed. A failure at index 2 unlinks 0 and 1 but not 2,
  // whose name may by now belong to something else.
  auto undo = [&](std::size_t placed, std::string text) {
    for (std::size_t i = 0; i < placed; ++i) ::unlink(destinations[i].c_str());
    return fail(std::move(text));
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (cancel.is_set()) return undo(i, std::string(kCancelledText));
    if (auto placed = move_into_place(items[i].produced, destinations[i], cancel); !placed)
      return undo(i, placed.error());
  }
  // A cancel that arrives after the last file still withdraws them all.
  if (cancel.is_set()) return undo(items.size(), std::string(kCancelledText));
  return destinations;
}

// Rounds to whole milliseconds before splitting, so 59.9996 becomes "01m00s" and never shows 60
// seconds. 75.5 gives 75500 ms and "01m15_500s". Hours are not split off: 3600 gives "60m00s".
std::string seconds_to_timecode(double seconds) {
  double ms = std::round(seconds * 1000.0);
  std::uint64_t millis = 0;
  // Converting a double that is too large for the integer type is undefined, so it is capped
  // first. Negative values and NaN fail both tests and stay 0.
  if (ms >= 18446744073709551615.0)
    millis = std::numeric_limits<std::uint64_t>::max();
  else if (ms > 0)
    millis = static_cast<std::uint64_t>(ms);
  const std::uint64_t minutes = millis / 60000, secs = (millis / 1000) % 60, rest = millis % 1000;
  if (rest == 0) return fmt::format("{:02}m{:02}s", minutes, secs);
  return fmt::format("{:02}m{:02}_{:03}s", minutes, secs, rest);
}

// The flag in the result tells whether the name was rebuilt from a number (true) or is the
// produced name kept as it was (false).
Result<ResultName> name_cli_result(const fs::path& produced, std::string_view command,
                                   std::string_view conversion_type, const OptionMap& options,
                                   std::string_view base_name, std::string_view tag) {
  const std::string name = produced.filename().native();
  if (name.empty() || name == "." || name == "..") return fail("결과 파일 이름 오류");
  const auto [stem, ext] = split_name(name);
  std::optional<std::uint32_t> number;
  if (is_valid_utf8(stem)) {
    // The number is what follows the last "." or "_": a stem "frame_0012" yields 12, and a stem
    // without either is parsed whole. If that is no number, the produced name is kept.
    const auto cut = stem.find_last_of("._");
    number = parse_whole_number<std::uint32_t>(
        cut == std::string_view::npos ? stem : stem.substr(cut + 1));
  }
  const std::string extension(ext && is_valid_utf8(*ext) ? *ext : "png");
  if (number && command == "convert" && conversion_type == "video-to-seq")
    return ResultName{fit_file_name(base_name, fmt::format("_conv_{:04}.{}", *number, extension),
                                    kPublishedNameBytes),
                      true};
  if (number && command == "convert" && conversion_type == "mov-to-aces") {
    // Trailing dots and underscores are dropped because a dot follows: "shot_" with frame 1001
    // becomes "shot.1001.exr", not "shot_.1001.exr".
    std::string base(base_name);
    while (!base.empty() && (base.back() == '.' || base.back() == '_')) base.pop_back();
    return ResultName{
        fit_file_name(base, fmt::format(".{:04}.{}", *number, extension), kPublishedNameBytes),
        true};
  }
  if (number && command == "grid")
    return ResultName{
        // The grid size is printed as the user typed it, and the tag is appended to each part's
        // name.
        fmt::format("Grid_{}x{}_Part{}_{}.mp4", option_value(options, "cols").value_or("4"),
                    option_value(options, "rows").value_or("5"), *number, tag),
        true};
  return ResultName{utf8_lossy(name), false};
}

// Lists direct entries of any kind without descending; publish_cli_results later refuses those
// that are not regular files.
Result<std::vector<fs::path>> list_produced_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    files.push_back(it->path());
  // An error in the middle of the listing discards what was collected, so a partial list is never
  // taken for the full result.
  if (error) return fail(io_error_text(error, folder));
  // Directory order is unspecified, so sorting makes it repeatable. The order is by text, which
  // puts "Part10" before "Part2".
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace vlmr
