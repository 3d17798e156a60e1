/*
 * Turns a reference link into media ready for editing: its metadata, a probed local video and the
 * assets built from it. The video comes from the first source that works: the whole-video cache
 * beside the cache root, an earlier download kept under the video's id, or a new download. Each
 * source yields a MediaProbe, and the asset build then runs the same way for all of them.
 * Downloads stay in their own folders, so a later call can find them again.
 */
#include "reference/reference_edit.h"

#include <chrono>
#include <cmath>
#include <string>
#include <system_error>

#include "foundation/errors.h"
#include "reference/reference_url.h"
#include "reference/source_cache.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadPrefix = "download_";

// The id becomes a folder name below "references"; without slashes or dots it stays exactly one
// level deep. Unlike is_preview_entry_id, this sets no upper length.
bool valid_reference_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Known info is used only if its id is the one in the link and its duration, when given, is finite
// and positive; otherwise the caller probes the link.
bool usable_known_info(const std::optional<ReferenceInfo>& known, std::string_view link) {
  if (!known) return false;
  const auto id = reference_url_parts(link);
  if (!id || *id != known->id) return false;
  return !known->duration || (std::isfinite(*known->duration) && *known->duration > 0.0);
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> entries;
  fs::directory_iterator it(folder, error);
  if (error) return fail(io_error_text(error));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(io_error_text(error));
    entries.push_back(it->path());
  }
  // A failed increment leaves the iterator at the end, so the loop stops and the error is seen
  // here.
  if (error) return fail(io_error_text(error));
  return entries;
}

// The first entry of `folder` the media probe accepts; its probes never
// observe the job's cancel flag.
Result<std::optional<MediaProbe>> first_probed(const MediaTools& tools, const fs::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return std::move(entries).take_error();
  const CancelFlag never;
  for (const auto& entry : *entries) {
    // An entry that fails to probe is passed over, so leftovers beside the video do no harm.
    if (auto probe = probe_media(tools, entry, never)) return std::optional<MediaProbe>(*probe);
  }
  // Empty means nothing playable was found. earlier_download moves on to the next folder, while
  // after a new download it becomes an error.
  return std::optional<MediaProbe>();
}

// An earlier low-quality copy whose length fits the metadata.
Result<std::optional<MediaProbe>> earlier_download(const MediaTools& tools, const fs::path& folder,
                                                   const std::optional<double>& duration) {
  auto entries = list_folder(folder);
  if (!entries) return std::move(entries).take_error();
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    if (name.size() <= 8 || !name.starts_with(kDownloadPrefix)) continue;
    std::error_code error;
    // Does not follow links, so a linked folder is passed over.
    const auto status = fs::symlink_status(entry, error);
    if (error) return fail(io_error_text(error));
    if (status.type() != fs::file_type::directory) continue;
    auto probe = first_probed(tools, entry);
    if (!probe) return std::move(probe).take_error();
    // The difference must stay below half a second: for 60.0 s, 60.4 fits and 60.5 does not.
    // Without a known duration the first playable copy is taken.
    if (*probe && (!duration || std::fabs((*probe)->duration - *duration) < 0.5)) return probe;
  }
  return std::optional<MediaProbe>();
}

std::uint64_t now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

Result<ReferenceEditMedia> prepare_reference_edit_media(
    const MediaTools& tools, std::string_view link, const std::optional<ReferenceInfo>& known,
    const fs::path& cache_root, const CancelFlag& cancel, const ProgressSender& progress) {
  ReferenceInfo info;
  if (usable_known_info(known, link)) {
    info = *known;
  } else {
    auto probed = probe_reference_info(link, cancel, progress);
    if (!probed) return std::move(probed).take_error();
    info = std::move(*probed);
  }
  if (!valid_reference_id(info.id)) return fail("레퍼런스 ID가 올바르지 않습니다.");
  const fs::path folder = cache_root / "references" / info.id;
  std::error_code made;
  fs::create_directories(folder, made);  // mode 0777 before the umask
  if (made) return fail(io_error_text(made));

  // The whole-video entry's lock stays held until this function returns.
  std::optional<CachedSource> cached;
  // The whole-video lookup needs a length to compare with, so it is left out when the metadata has
  // none.
  if (info.duration) {
    // The source cache is a sibling of the cache root: for "/a/b" it is
    // "/a/reference-source-cache".
    const fs::path parent = cache_root.parent_path();
    cached = find_cached_reference_source(tools, link, parent / "reference-source-cache",
                                          *info.duration, cancel);
  }
  std::optional<MediaProbe> source;
  if (cached) {
    source = cached->probe;
  } else {
    auto earlier = earlier_download(tools, folder, info.duration);
    if (!earlier) return std::move(earlier).take_error();
    source = std::move(*earlier);
  }
  if (!source) {
    // The time in the name gives each attempt its own folder, apart from the remains of an
    // interrupted one.
    const fs::path download = folder / (std::string(kDownloadPrefix) + std::to_string(now_nanos()));
    auto downloaded = download_reference_video(tools, link, "360", download, std::nullopt, false,
                                               cancel, progress);
    if (!downloaded) return std::move(downloaded).take_error();
    auto found = first_probed(tools, download);
    if (!found) return std::move(found).take_error();
    if (!*found) return fail("레퍼런스 영상을 읽을 수 없습니다.");
    source = std::move(*found);
  }
  // The measured length replaces the stated one, so info agrees with the file that is edited.
  info.duration = source->duration;
  // Runs while the cached entry's lock is still held, because the build reads that entry's video.
  auto assets = build_edit_cache(tools, *source, cache_root / "edit", cancel, progress);
  if (!assets) return std::move(assets).take_error();
  return ReferenceEditMedia{std::move(info), std::move(*source), std::move(*assets)};
}

}  // namespace vlmr
