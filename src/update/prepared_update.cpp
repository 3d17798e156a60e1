/*
 * Picks the newest usable prepared update from the subfolders of the update folder, and clears
 * such subfolders on request. Both jobs list the folder and read the record inside each candidate,
 * but judge it differently. Loading parses the whole record, filters by channel, platform and
 * architecture, and chooses by file time. Cleanup asks only for a few record fields but walks the
 * whole tree, and deletes a subfolder only when nothing in it is unexpected. Cleanup holds the
 * prepare lock from before its listing until it returns, while loading takes no lock.
 */
#include "update/prepared_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/record_fields.h"
#include "foundation/text.h"
#include "update/app_update.h"
#include "update/updates.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

constexpr std::size_t kPreparedRecordLimit = 262144;
// Cleanup reads records up to 1 MiB, four times the loading limit, so a record too large to be
// loaded can still be recognised and cleared.
constexpr std::size_t kCleanupRecordLimit = 1048576;
constexpr std::size_t kMaxListedEntries = 1000;
// Counts files and folders alike, including the prepared folder itself.
constexpr std::size_t kMaxWalkEntries = 32000;

// `type` is the raw d_type of the listing. It may be DT_UNKNOWN on some file systems, so a caller
// that relies on it must be ready to ask lstat.
struct Entry {
  std::string name;
  unsigned char type;
};

// The folder's entries in listing order; nothing when it cannot be opened.
// `limit` stops the listing early.
Result<std::vector<Entry>> list_entries(const fs::path& folder, std::size_t limit = SIZE_MAX) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(last_io_error_text());
  std::vector<Entry> entries;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before every call because the string and vector work in between may set it.
  errno = 0;
  while (entries.size() < limit) {
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return fail(io_error_text(error));
  return entries;
}

// `size` is the sum of the file sizes and is complete only when `passed` is true. A check that
// stops midway can leave a partial sum.
struct FolderCheck {
  bool passed = false;
  std::uint64_t size = 0;
};

// Decides whether cleanup may delete a folder. Each early return hands back `passed` still false,
// so an unreadable entry, an unknown name or a cancel all mean the folder stays. lstat makes a
// link in place of the folder fail as well.
FolderCheck check_prepared_folder(const fs::path& folder, const CancelFlag& cancel) {
  FolderCheck check;
  struct stat top;
  if (::lstat(folder.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return check;
  auto entries = list_entries(folder);
  if (!entries) return check;
  for (const Entry& entry : *entries)
    if (entry.name != kAppBundleName && entry.name != "prepared.json" && entry.name != "update.dmg")
      return check;

  const fs::path record = folder / "prepared.json";
  struct stat st;
  const bool record_present = ::lstat(record.c_str(), &st) == 0;
  // A folder without a record can still pass on its names and contents alone. A record that is
  // present must be readable and must describe this very folder.
  if (record_present) {
    auto text = read_record_file(record, kCleanupRecordLimit);
    if (!text || !*text) return check;
    auto value = parse_json(**text);
    if (!value || !value->is_object()) return check;
    // The recorded path must be the one inside this folder, so a record copied from another
    // prepared folder does not match.
    const auto names = [&](const char* key, std::string_view name) {
      auto it = value->find(key);
      return it != value->end() && it->is_string() &&
             same_path_components(fs::path(it->get<std::string>()), folder / name);
    };
    auto version = value->find("version");
    if (!names("bundle", kAppBundleName) || !names("package", "update.dmg") ||
        version == value->end() || !version->is_string() ||
        !parse_semver(version->get<std::string>()))
      return check;
  }

  // Depth-first walk with an explicit stack, so deep nesting does not use up the call stack.
  std::vector<fs::path> pending{folder};
  std::size_t examined = 0;
  while (!pending.empty()) {
    const fs::path path = std::move(pending.back());
    pending.pop_back();
    if (++examined > kMaxWalkEntries || cancel.is_set()) return check;
    struct stat info;
    // A different device number means another file system is mounted below the folder. The check
    // then fails, which keeps the deletion from reaching into that mount.
    if (::lstat(path.c_str(), &info) != 0 || info.st_dev != top.st_dev) return check;
    if (S_ISDIR(info.st_mode)) {
      auto children = list_entries(path);
      if (!children) return check;
      for (const Entry& child : *children) pending.push_back(path / child.name);
    } else if (S_ISREG(info.st_mode)) {
      const auto size = static_cast<std::uint64_t>(info.st_size);
      // Unsigned addition wraps, so a sum below the old total means overflow.
      if (check.size + size < check.size) return check;
      check.size += size;
    } else {
      // Links, sockets, pipes and devices end the check, wherever they are in the tree.
      return check;
    }
  }
  check.passed = true;
  return check;
}

}  // namespace

// Turns a parsed record into a Prepared. The plain fields go through RecordFields, and their
// outcome is checked before `helperVersions` is looked at, so a problem among them is the one
// reported. One bad helper entry refuses the whole record.
Result<Prepared> prepared_from_value(const Json& value) {
  if (!value.is_object()) return fail(json_invalid_type_text(value, "struct Prepared"));
  Prepared p;
  RecordFields fields(value);
  fields.text("version", p.version);
  fields.text("channel", p.channel);
  fields.text("platform", p.platform);
  fields.text("architecture", p.architecture);
  fields.path("package", p.package);
  fields.path("bundle", p.bundle);
  fields.text("packageSha256", p.package_sha256);
  fields.u64("bytes", p.bytes);
  fields.u64("verifiedResources", p.verified_resources);
  fields.u64("verifiedMachOFiles", p.verified_mach_o_files);
  fields.boolean("developerIdSigned", p.developer_id_signed);
  fields.boolean("notarized", p.notarized);
  auto checked = fields.finish(0);
  if (!checked) return std::move(checked).take_error();
  auto helpers = value.find("helperVersions");
  if (helpers == value.end()) return fail("missing field `helperVersions`");
  if (!helpers->is_array()) return fail(json_invalid_type_text(*helpers, "a sequence"));
  for (const Json& item : *helpers) {
    auto health = health_from_value(item);
    if (!health) return std::move(health).take_error();
    p.helper_versions.push_back(std::move(*health));
  }
  return p;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output. Paths are written as their native strings.
nlohmann::ordered_json serialize_prepared_app_update(const Prepared& p) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["version"] = p.version;
  value["channel"] = p.channel;
  value["platform"] = p.platform;
  value["architecture"] = p.architecture;
  value["package"] = p.package.native();
  value["bundle"] = p.bundle.native();
  value["packageSha256"] = p.package_sha256;
  value["bytes"] = p.bytes;
  value["verifiedResources"] = p.verified_resources;
  value["verifiedMachOFiles"] = p.verified_mach_o_files;
  nlohmann::ordered_json helpers = nlohmann::ordered_json::array();
  for (const Health& health : p.helper_versions) helpers.push_back(health_to_ordered(health));
  value["helperVersions"] = std::move(helpers);
  value["developerIdSigned"] = p.developer_id_signed;
  value["notarized"] = p.notarized;
  return value;
}

// The newest record is the one with the latest modification time; version numbers are not
// compared. A folder whose record is missing, unreadable or meant for another target is skipped,
// but a failing lstat gives up the whole search, even when a candidate was already found.
std::optional<Prepared> load_prepared_update(const fs::path& data_dir) {
  const fs::path folder = update_dir(data_dir);
  auto entries = list_entries(folder, kMaxListedEntries);
  if (!entries) return std::nullopt;
  std::optional<Prepared> best;
  struct timespec best_time {};
  for (const Entry& entry : *entries) {
    const fs::path path = folder / entry.name;
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
      // DT_REG here only means "not a folder"; a link ends up there too, since lstat does not
      // follow it.
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR || entry.name.size() < 9 || !entry.name.starts_with("prepared-")) continue;
    const fs::path record = path / "prepared.json";
    auto text = read_record_file(record, kPreparedRecordLimit);
    if (!text || !*text) continue;
    auto value = parse_json(**text, /*reject_duplicate_keys=*/true);
    if (!value) continue;
    auto prepared = prepared_from_value(*value);
    if (!prepared || prepared->channel != "native-stable" || prepared->platform != "mac" ||
        prepared->architecture != "x64")
      continue;
    struct stat st;
    if (::lstat(record.c_str(), &st) != 0) return std::nullopt;
    // Seconds decide first, then nanoseconds. On an exact tie the entry listed later wins: with
    // 100 s and 5 ns on both, the second replaces the first.
    const bool newer =
        !best || st.st_mtim.tv_sec > best_time.tv_sec ||
        (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec >= best_time.tv_nsec);
    if (newer) {
      best = std::move(*prepared);
      best_time = st.st_mtim;
    }
  }
  return best;
}

// Creates the update folder when needed, so even a cleanup with nothing to clear leaves the folder
// behind. create_directories accepts a link to a folder, which is why lstat looks at the path
// again afterwards.
Result<FileLock> lock_update_prepare(const fs::path& update_folder) {
  std::error_code error;
  fs::create_directories(update_folder, error);
  if (error) return fail(io_error_text(error));
  struct stat st;
  if (::lstat(update_folder.c_str(), &st) != 0) return fail(last_io_error_text());
  if (!S_ISDIR(st.st_mode)) return fail("업데이트 캐시 폴더가 올바르지 않습니다.");
  const fs::path lock_path = update_folder / "prepare.lock";
  // A failing lstat is not an error here: on first use the lock file does not exist yet.
  if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail("업데이트 잠금 파일이 링크입니다.");
  LockOptions options;
  options.mode = 0666;
  return lock_file_or_refuse(
      lock_path, options,
      {"업데이트 잠금 파일이 링크입니다.", "다른 앱 업데이트 다운로드가 진행 중입니다."});
}

// Problems with the path, the lock or the listing are errors. After that, trouble with a single
// folder goes into the summary and the loop moves on. A cancel also returns the summary, with what
// was removed so far.
Result<UpdateCacheCleanup> clean_update_cache(const fs::path& data_dir, const CancelFlag& cancel) {
  // Made absolute first because the paths in the records are compared with paths built from this
  // folder.
  auto data = absolute_path(data_dir);
  if (!data) return std::move(data).take_error();
  const fs::path folder = update_dir(*data);
  auto lock = lock_update_prepare(folder);
  if (!lock) return std::move(lock).take_error();
  auto entries = list_entries(folder);
  if (!entries) return std::move(entries).take_error();

  UpdateCacheCleanup summary;
  for (const Entry& entry : *entries) {
    if (cancel.is_set()) {
      summary.cancelled = true;
      break;
    }
    // The lossy name serves for comparing and for messages. The path below uses the raw bytes, so
    // a name that is not valid UTF-8 still points to the real entry.
    const std::string name = utf8_lossy(entry.name);
    if (name == "prepare.lock") continue;
    if (name.size() < 9 || !name.starts_with("prepared-")) {
      ++summary.kept;
      continue;
    }
    const fs::path path = folder / entry.name;
    const FolderCheck check = check_prepared_folder(path, cancel);
    // A cancelled check also comes back as not passed. Testing the flag first keeps that folder
    // from being counted as kept.
    if (cancel.is_set()) {
      summary.cancelled = true;
      break;
    }
    if (!check.passed) {
      ++summary.kept;
      continue;
    }
    std::error_code error;
    fs::remove_all(path, error);
    // A removal that fails partway is listed as a failure and adds nothing to `bytes`, even if
    // some files are already gone.
    if (error) {
      summary.failures.push_back(fmt::format("{}: {}", name, io_error_text(error)));
    } else {
      summary.removed.push_back(path);
      summary.bytes += check.size;
    }
  }
  return summary;
}

}  // namespace vlmr
