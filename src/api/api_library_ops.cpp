#include "api/api_library_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "api/api_dispatch.h"
#include "api/api_paths.h"
#include "files/file_publish.h"
#include "foundation/date.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/text.h"
#include "mediain/image_kind.h"
#include "redaction/redaction.h"
#include "toolrun/pinned_files.h"

namespace vlmr {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Entries of an output folder read at most, one more than the candidates
// kept, so an oversized folder is told apart from a full one.
constexpr std::size_t kPreviewEntryLimit = kPreviewCandidateLimit + 1;

constexpr std::array<std::string_view, 9> kVideoExtensions = {"mp4", "mov", "mkv",  "avi", "m4v",
                                                              "mpg", "wmv", "webm", "mpeg"};

std::string_view kind_for_name(std::string_view name) {
  if (name == ".." || !is_valid_utf8(name)) return "unknown";
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "unknown";
  const std::string extension = ascii_lower(name.substr(dot + 1));
  if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension) !=
      kVideoExtensions.end())
    return "video";
  if (is_image_extension(extension)) return "image";
  if (extension == "gif") return "gif";
  return "unknown";
}

// A text member that is present and not empty.
std::optional<std::string> item_text(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

// Paths go into replies as text; bytes that are not UTF-8 become U+FFFD.
std::string reply_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Seconds since 1970 of the item's birth, else its last change; nothing
// before 1970.
Json created_at(const struct statx& info) {
  const bool born = (info.stx_mask & STATX_BTIME) != 0;
  const auto& time = born ? info.stx_btime : info.stx_mtime;
  if (!born && (info.stx_mask & STATX_MTIME) == 0) return nullptr;
  if (time.tv_sec < 0) return nullptr;
  const std::string text = format_utc_iso(static_cast<std::uint64_t>(time.tv_sec));
  return text.empty() ? Json(nullptr) : Json(text);
}

// The candidates of a folder: how many there are and the one that sorts
// first by preview_candidate_less. Only that one is ever shown, and within
// one folder path order is the byte order of the names, so no list is kept:
// a folder of 65,536 files costs one pass and no memory per file.
struct PreviewCandidates {
  std::size_t count = 0;
  std::optional<std::string> first;
  bool first_is_video = false;
};

// `folder` is a handle of the folder (see open_item).
Result<PreviewCandidates> collect_preview_candidates(int folder) {
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return fail(last_io_error_text());
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(listed);
    return fail(io_error_text(saved));
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  PreviewCandidates found;
  for (std::size_t seen = 0; seen < kPreviewEntryLimit;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(last_io_error_text());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++seen;
    if (names_staging_entry(fs::path(name))) continue;
    if (found.count >= kPreviewCandidateLimit)
      return fail(fmt::format("Preview collection exceeds {} files", kPreviewCandidateLimit));
    const std::string_view kind = kind_for_name(name);
    if (kind == "unknown") continue;
    // The listing usually tells the type already; the entry itself is
    // looked at (links not followed) only when it does not.
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(last_io_error_text());
      regular = S_ISREG(info.st_mode);
    }
    if (!regular) continue;
    ++found.count;
    const bool video = kind == "video";
    const bool sorts_first =
        !found.first || (video != found.first_is_video ? video : name < *found.first);
    if (sorts_first) {
      found.first = std::string(name);
      found.first_is_video = video;
    }
  }
  return found;
}

}  // namespace

std::string_view media_kind_for_path(const fs::path& path) {
  return kind_for_name(path.filename().native());
}

Result<fs::path> resolve_api_item_path(const ApiState& state, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("Invalid path");
  const fs::path given = !text.empty() && text.front() == '/' ? fs::path(text) : state.root / text;
  // Repeated separators, a final separator and "." components say nothing;
  // ".." stays and is judged below.
  std::vector<fs::path> parts;
  for (const auto& part : given.relative_path()) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  fs::path ancestor = given.root_path();
  std::size_t existing = parts.size();
  for (;; --existing) {
    fs::path candidate = ancestor;
    for (std::size_t i = 0; i < existing; ++i) candidate /= parts[i];
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) {
      ancestor = std::move(candidate);
      break;
    }
    if (existing == 0) return fail("Invalid path");
  }
  std::error_code error;
  fs::path resolved = fs::canonical(ancestor, error);
  if (error) return fail(io_error_text(error));
  for (std::size_t i = existing; i < parts.size(); ++i) {
    if (parts[i] == "..") return fail("Invalid path");
    resolved /= parts[i];
  }
  for (const fs::path& input_root : state.input_roots)
    if (path_within(resolved, input_root)) return resolved;
  return fail("Path outside allowed directories");
}

namespace {

// A handle of what is at a checked item path now, opened beneath its input
// root following no link, so that what is looked at is never a file a link
// put there since the check leads to. -1 when nothing is there.
struct ItemHandle {
  int fd = -1;
  ItemHandle(const ApiState& state, const fs::path& path) {
    for (const fs::path& input_root : state.input_roots) {
      if (!path_within(path, input_root)) continue;
      fd = open_path_beneath(input_root, path);
      return;
    }
  }
  ItemHandle(const ItemHandle&) = delete;
  ItemHandle& operator=(const ItemHandle&) = delete;
  ~ItemHandle() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool preview_candidate_less(const fs::path& a, const fs::path& b) {
  const bool a_other = media_kind_for_path(a) != "video";
  const bool b_other = media_kind_for_path(b) != "video";
  if (a_other != b_other) return !a_other;
  return a.compare(b) < 0;
}

Result<Json> library_item_metadata(const ApiState& state, const Json& body) {
  Json reply = {{"createdAt", nullptr},   {"exists", false}, {"fileUrl", ""},  {"isFile", false},
                {"mediaKind", "unknown"}, {"path", ""},      {"size", nullptr}};
  const auto text = item_text(body, "filePath");
  if (!text) return reply;
  auto path = resolve_api_item_path(state, *text);
  if (!path) return std::move(path).take_error();
  reply["mediaKind"] = media_kind_for_path(*path);
  reply["path"] = reply_text(*path);
  const ItemHandle item(state, *path);
  struct statx info {};
  if (item.fd < 0 ||
      ::statx(item.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
    return reply;
  const bool regular = S_ISREG(info.stx_mode);
  reply["createdAt"] = created_at(info);
  reply["exists"] = true;
  reply["fileUrl"] = regular ? output_url_for_path(state.root, *path) : "";
  reply["isFile"] = regular;
  reply["size"] = static_cast<std::uint64_t>(info.stx_size);
  return reply;
}

Result<Json> resolve_output_preview(const ApiState& state, const Json& body) {
  Json reply = {{"exists", false},
                {"outputPath", nullptr},
                {"previewAvailable", false},
                {"previewPath", nullptr},
                {"previewType", nullptr}};
  const auto text = item_text(body, "outputPath");
  if (!text) return reply;
  auto path = resolve_api_item_path(state, *text);
  if (!path) return std::move(path).take_error();
  reply["outputPath"] = reply_text(*path);
  const ItemHandle item(state, *path);
  struct stat info {};
  if (item.fd < 0 || ::fstat(item.fd, &info) != 0) return reply;

  std::optional<fs::path> preview;
  std::size_t count = 1;
  if (S_ISDIR(info.st_mode)) {
    auto candidates = collect_preview_candidates(item.fd);
    if (!candidates) return std::move(candidates).take_error();
    count = candidates->count;
    if (candidates->first) preview = *path / *candidates->first;
  } else if (media_kind_for_path(*path) != "unknown") {
    preview = *path;
  }
  // A result still being written is never previewed.
  if (preview && names_staging_entry(*preview)) preview.reset();
  reply["exists"] = true;
  reply["candidateCount"] = count;
  reply["previewAvailable"] = preview.has_value();
  reply["previewName"] = nullptr;
  if (preview) {
    reply["previewPath"] = reply_text(*preview);
    reply["previewType"] = media_kind_for_path(*preview) == "video" ? "video" : "image";
    reply["previewName"] = reply_text(preview->filename());
  }
  return reply;
}

Result<Json> build_failure_report(const ApiState& state, const Json& body) {
  auto output_root = resolve_api_output_dir(state, std::nullopt);
  if (!output_root) return std::move(output_root).take_error();
  const fs::path file =
      *output_root / fmt::format("vellamora-vfx-failure-{}.json", unix_now_nanos());
  // The client's texts may hold what its tools printed: stored redacted,
  // as every other report is.
  const Json report = {{"createdAt", format_utc_iso(unix_now_secs())},
                       {"ok", true},
                       {"payload", redact_json_values(body)}};
  // Written aside and published under its name only when whole, so the
  // file route never serves half a report.
  if (auto published = publish_new_file(file, dump_json(report, 2)); !published)
    return std::move(published).take_error();
  return Json{{"ok", true}, {"reportFile", reply_text(file)}};
}

}  // namespace vlmr
