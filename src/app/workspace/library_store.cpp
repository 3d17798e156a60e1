/*
 * Turns a finished job's result into Library and history items, and edits the Library, its undo
 * copy and the presets, all in the StateStore in memory before the whole store is saved. A result
 * first becomes a list of ResultEntry rows: the result itself, then the outputs named by its
 * report or the media files found in its folder. Those rows become items stamped with one shared
 * time. The Library holds one item per path among those recorded, while the history keeps repeats.
 * One earlier Library at most is kept in library_undo, and restoring uses it up.
 */
#include "app/workspace/library_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "batch/queue.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// Compared with name_extension's result, so entries must be lower case and without the dot.
constexpr std::string_view kMediaExtensions[] = {"mp4", "mov", "mkv", "avi", "webm",
                                                 "gif", "mp3", "m4a", "wav", "flac"};

// One row to record; source stays empty when the caller gave none.
struct ResultEntry {
  fs::path path;
  std::optional<fs::path> source;
};

// The text after the last "." of the name, lower-cased, unless that "." is
// the name's first character.
std::string name_extension(const fs::path& path) {
  // "a.tar.GZ" gives "gz"; ".mp4" and "clip" give "", and so does "clip.", where nothing follows
  // the dot.
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return ascii_lower(std::string_view(name).substr(dot + 1));
}

bool is_media_extension(std::string_view ext) {
  return std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), ext) !=
         std::end(kMediaExtensions);
}

// The media files directly inside a folder without a report, in byte order
// of their names.
Status add_folder_media(const fs::path& result, const std::optional<fs::path>& source,
                        std::vector<ResultEntry>& entries) {
  DIR* dir = ::opendir(result.c_str());
  if (!dir) return fail(last_io_error_text());
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  // One name more than the limit is read, which shows that the folder holds too many. With 5000
  // files, 4097 names are read and sorted, and the last is dropped.
  while (names.size() < kResultFolderEntries + 1) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Kept before closedir, which may change errno.
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return fail(io_error_text(read_error));
  std::sort(names.begin(), names.end());
  if (names.size() > kResultFolderEntries) names.resize(kResultFolderEntries);
  for (const std::string& name : names) {
    const fs::path path = result / name;
    struct stat st;
    // lstat does not follow links, so a link to a media file is not a regular file here and is
    // passed over. An entry that vanished since the listing fails the whole call.
    if (::lstat(path.c_str(), &st) != 0) return fail(last_io_error_text());
    if (S_ISREG(st.st_mode) && is_media_extension(name_extension(path)))
      entries.push_back({path, source});
  }
  return {};
}

// The successful jobs of the folder's report, each checked to lie directly
// in the folder and not to be a link.
Status add_report_outputs(const fs::path& report_file, const fs::path& folder,
                          std::vector<ResultEntry>& entries) {
  auto bytes = read_batch_report_file(report_file);
  if (!bytes) return std::move(bytes).take_error();
  auto report = parse_batch_report(*bytes);
  if (!report) return fail(format_batch_report_error(report.error()));
  if (auto count = check_batch_report_job_count(*report); !count) return count;
  if (auto inside = check_batch_report_outputs(*report, folder); !inside) return inside;
  // Reached once the job count and the outputs have passed their checks; failed jobs have no
  // output to record and are skipped.
  for (const Outcome& job : report->jobs)
    if (!job.error) entries.push_back({job.output, job.source});
  return {};
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The error code overload does not throw: a path that cannot be examined counts as no folder and
// gets its extension as kind.
LibraryItem library_item(const ResultEntry& entry, std::uint64_t created_at) {
  std::error_code error;
  const bool folder = fs::is_directory(entry.path, error);
  return LibraryItem{entry.path, entry.source, created_at,
                     folder ? "directory" : name_extension(entry.path)};
}

void remove_path(std::vector<LibraryItem>& items, const fs::path& path) {
  std::erase_if(items, [&](const LibraryItem& item) { return same_library_path(item.path, path); });
}

}  // namespace

bool same_library_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || same_path_components(a, b);
}

Result<std::size_t> add_job_results_to_library(StateStore& store, const fs::path& result,
                                               const std::optional<fs::path>& source) {
  struct stat st;
  if (::stat(result.c_str(), &st) != 0) return fail("결과 파일이 없습니다.");
  // The result itself is the first row, so a batch folder is listed ahead of its files.
  std::vector<ResultEntry> entries{{result, source}};
  if (S_ISDIR(st.st_mode)) {
    std::error_code error;
    // The report's outputs are checked against the resolved folder; without a report the rows keep
    // the path as the caller wrote it.
    const fs::path folder = fs::canonical(result, error);
    if (error) return fail(io_error_text(error));
    const fs::path report = folder / kBatchReportFileName;
    struct stat report_st;
    const Status gathered = ::stat(report.c_str(), &report_st) == 0
                                ? add_report_outputs(report, folder, entries)
                                : add_folder_media(result, source, entries);
    if (!gathered) return fail(gathered.error());
  }

  const std::uint64_t created_at = now_seconds();
  // A full copy, since both lists change before the save can fail.
  State before = store.state;
  State& state = store.state;
  // Each item goes in at the front, so walking backwards keeps the order: rows {folder, a.mp4,
  // b.mp4} end up as folder, a.mp4, b.mp4, then the older items.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    LibraryItem item = library_item(*it, created_at);
    remove_path(state.library, item.path);
    state.library.insert(state.library.begin(), item);
    state.history.insert(state.history.begin(), std::move(item));
  }
  // New items are at the front, so the cut drops the oldest ones.
  if (state.history.size() > kHistoryLimit) state.history.resize(kHistoryLimit);
  if (auto saved = save_state_file(store); !saved) {
    store.state = std::move(before);
    return std::move(saved).take_error();
  }
  return entries.size();
}

Status remove_library_item(StateStore& store, const fs::path& path) {
  // Replaces any earlier undo copy, so one step back is possible.
  store.state.library_undo = store.state.library;
  remove_path(store.state.library, path);
  return save_state_file(store);
}

Status clear_library_history(StateStore& store) {
  // The exchange leaves an empty Library and moves the old one into the undo copy; the history is
  // not touched.
  store.state.library_undo = std::exchange(store.state.library, {});
  return save_state_file(store);
}

Status restore_library_history(StateStore& store) {
  // Taking the copy out empties library_undo, so a second restore changes no items and just saves.
  if (auto undo = std::exchange(store.state.library_undo, std::nullopt)) {
    std::vector<LibraryItem> restored = std::move(*undo);
    // With {a, b} cleared and c recorded since, the result is {a, b, c}. For a path in both lists
    // the undo copy's item stays.
    for (LibraryItem& item : store.state.library) {
      const bool present = std::any_of(restored.begin(), restored.end(), [&](const LibraryItem& r) {
        return same_library_path(r.path, item.path);
      });
      if (!present) restored.push_back(std::move(item));
    }
    store.state.library = std::move(restored);
  }
  return save_state_file(store);
}

Status save_preset(StateStore& store, std::string_view name, const nlohmann::json& options) {
  const std::string trimmed(trim_unicode_whitespace(name));
  if (trimmed.empty()) return fail("프리셋 이름을 입력해주세요.");
  std::vector<Preset> before = store.state.presets;
  // The new preset goes to the end, so replacing one also moves it there.
  std::erase_if(store.state.presets, [&](const Preset& p) { return p.name == trimmed; });
  store.state.presets.push_back(Preset{trimmed, options});
  if (auto saved = save_state_file(store); !saved) {
    store.state.presets = std::move(before);
    return saved;
  }
  return {};
}

}  // namespace vlmr
