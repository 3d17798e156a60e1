/*
 * Keeps small preview videos on disk, one folder per video id with a proxy and a manifest, and
 * hands them out for a reference link. Preparation settles the metadata, takes the cache lock,
 * prunes, then reuses the entry if it still probes well or builds a new one in a staging folder
 * and swaps it in. Pruning, clearing, lookup and rebuilding rely on read_reference_cache_entry to
 * tell managed entries from foreign items. The manifest's modification time serves as the last
 * use, which drives ageing and oldest-first deletion. Pruning and rebuilding expect the lock to be
 * held; the lookup works without it.
 */
#include "reference/reference_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/text.h"
#include "media/atlas.h"
#include "reference/cache_files.h"
#include "toolrun/process.h"

namespace vlmr {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An entry folder may hold only this name and the proxy's; any other name in it makes the folder
// unmanaged.
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kProxyName = "proxy.mp4";
constexpr std::string_view kLockName = "cache.lock";
// 2 GiB, used when the options carry no usable byte budget.
constexpr std::uint64_t kDefaultBudget = 2147483648ULL;
// 24 hours: 86400000 / 1000 = 86400 seconds.
constexpr double kDefaultMaxAgeMs = 86400000.0;
// 3650 days. As nanoseconds this is about 3.15e17, which fits a signed 64-bit count, so the
// conversion in prepare_reference_preview cannot overflow.
constexpr double kMaxAgeCapSeconds = 315360000.0;
constexpr std::size_t kMetadataTextLimit = 65536;

Result<std::string> read_text_value(const json& value, std::string_view expected) {
  if (!value.is_string()) return fail(json_invalid_type_text(value, expected));
  return value.get<std::string>();
}

// Checks the values in manifest order and stops at the first bad one, so the error names the
// earliest fault only.
Result<PreviewManifest> read_manifest_fields(const json& profile, const json& id,
                                             const json& metadata, const json& source) {
  PreviewManifest manifest;
  auto p = read_text_value(profile, "a string");
  if (!p) return std::move(p).take_error();
  auto i = read_text_value(id, "a string");
  if (!i) return std::move(i).take_error();
  auto m = deserialize_reference_info(metadata);
  if (!m) return std::move(m).take_error();
  auto s = read_text_value(source, "a string");
  if (!s) return std::move(s).take_error();
  return PreviewManifest{std::move(*p), std::move(*i), std::move(*m), std::move(*s)};
}

// Unsigned addition wraps on overflow, and a wrapped sum is smaller than either operand: the
// maximum plus 1 gives 0, which is below a, so the maximum is returned instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A number of bytes from a budget option: fraction dropped, saturating.
std::uint64_t whole_bytes(double value) {
  // The limit is 2^64. Casting a double that large to a 64-bit integer is undefined, so it is
  // caught first. Below it the cast truncates: 1.9 becomes 1 and 0.5 becomes 0.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// JSON strings must be valid UTF-8, but a path may hold other bytes.
std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// An entry goes file by file and then as an empty folder, so a folder that
// gained a foreign file meanwhile is never emptied.
Status remove_managed_entry(const fs::path& folder) {
  for (std::string_view name : {kProxyName, kManifestName}) {
    const fs::path file = folder / name;
    // A file that is already gone counts as removed; any other failure stops before the folder is
    // touched.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(last_io_error_text());
  }
  // rmdir refuses a folder that is not empty, which is what protects a foreign file that appeared
  // after the entry was checked.
  if (::rmdir(folder.c_str()) != 0) return fail(last_io_error_text());
  return {};
}

// A missing duration is acceptable, because the proxy's own length fills it in later; NaN,
// infinity, zero and negative lengths are not.
bool usable_duration(const std::optional<double>& duration) {
  return !duration || (std::isfinite(*duration) && *duration > 0);
}

// Counts bytes, not characters. The id is left out, since is_preview_entry_id already bounds it to
// 128.
std::uint64_t metadata_text_bytes(const ReferenceInfo& info) {
  return info.title.size() + info.webpageUrl.size() + info.uploader.size() +
         (info.thumbnail ? info.thumbnail->size() : 0);
}

// The metadata the request brought, when it names this link's video.
std::optional<ReferenceInfo> request_metadata(const json& options, const std::string& cache_id) {
  if (!options.is_object()) return std::nullopt;
  auto it = options.find("metadata");
  if (it == options.end()) return std::nullopt;
  auto info = deserialize_reference_info(*it);
  // Anything doubtful gives nothing rather than an error, and the caller then probes the link
  // itself. The id must equal the link's cache id, or a request could store one video's metadata
  // under another's entry.
  if (!info || info->id != cache_id || !is_preview_entry_id(info->id) ||
      !usable_duration(info->duration))
    return std::nullopt;
  return std::move(*info);
}

// Allows half a second either way: for a stated 60.0 s, 60.5 passes and 60.6 fails. Without a
// stated duration every length passes.
bool proxy_matches(const MediaProbe& probe, const std::optional<double>& duration) {
  return !duration || std::fabs(probe.duration - *duration) <= 0.5;
}

// The build of a new entry into the staging folder; leaves "proxy.mp4" and
// "manifest.json" there and returns the proxy's probe.
Result<MediaProbe> build_preview_stage(const MediaTools& tools, std::string_view link,
                                       const ReferenceUrl& url, ReferenceInfo& metadata,
                                       const fs::path& stage, const CancelFlag& cancel,
                                       const ProgressSender& progress) {
  const fs::path download = stage / "download";
  auto downloaded = download_normalized_reference(tools, link, url, "360", download, std::nullopt,
                                                  false, cancel, progress);
  if (!downloaded) return std::move(downloaded).take_error();
  auto source = find_probed_media_file(download, tools, cancel);
  if (!source) {
    // A cancelled search also ends without a source, so the flag is asked first to report a
    // cancellation instead of a missing download.
    if (cancel.is_set()) return fail(std::string(kCancelledText));
    return fail("프리뷰 다운로드 결과가 없습니다.");
  }
  const fs::path proxy = stage / kProxyName;
  if (auto encoded = encode_scrub_proxy(tools, source->path, proxy, cancel, progress); !encoded)
    return std::move(encoded).take_error();
  auto probe = probe_media(tools, proxy, cancel);
  if (!probe) return std::move(probe).take_error();
  // Must run before the next assignment, which overwrites the stated duration that the proxy is
  // compared with.
  if (!proxy_matches(*probe, metadata.duration))
    return fail("프리뷰 영상 길이가 메타데이터와 다릅니다.");
  // The measured length goes into the manifest, and through the reference also back to the caller.
  metadata.duration = probe->duration;
  std::error_code error;
  // The download is no longer needed once the proxy is encoded and probed. The manifest is written
  // after this, as the last step, so its presence marks a complete stage.
  fs::remove_all(download, error);
  if (error) return fail(io_error_text(error));
  const PreviewManifest manifest{std::string(kPreviewProxyProfile), url.cache_id, metadata,
                                 std::string(link)};
  if (auto written = write_new_file(stage / kManifestName, write_preview_manifest(manifest), 0666);
      !written)
    return std::move(written).take_error();
  return std::move(*probe);
}

// Moves the two files of a finished stage into the new entry folder.
Status publish_preview_stage(const fs::path& stage, const fs::path& entry) {
  // mkdir fails when the entry already exists, so the caller has to move an old entry away first.
  if (::mkdir(entry.c_str(), 0777) != 0) return fail(last_io_error_text());
  // Either file alone fails read_reference_cache_entry, so reference_proxy_entry, which takes no
  // lock, sees the new entry only after both renames.
  for (std::string_view name : {kProxyName, kManifestName}) {
    if (::rename((stage / name).c_str(), (entry / name).c_str()) != 0) {
      auto error = last_io_error_text();
      std::error_code ignored;
      // Clears the half-filled entry, so that the caller can rename the previous one back to this
      // path.
      fs::remove_all(entry, ignored);
      return fail(std::move(error));
    }
  }
  return {};
}

// Builds the entry anew and swaps it in; the old entry comes back when the
// new one cannot be published. The probe of the published proxy.
Result<MediaProbe> rebuild_preview_entry(const MediaTools& tools, std::string_view link,
                                         const ReferenceUrl& url, ReferenceInfo& metadata,
                                         const fs::path& cache_root, const fs::path& entry,
                                         const CancelFlag& cancel, const ProgressSender& progress) {
  // A folder that is present but not managed may hold someone's own files, so the rebuild refuses
  // before it downloads anything.
  if (path_present(entry) && !read_reference_cache_entry(entry))
    return fail(std::string(kUnmanagedPreviewText));
  // Staging that killed builds left in the cache goes first.
  sweep_stale_staging(cache_root);
  // The stage lies inside the cache root because rename cannot cross file systems. The dots in its
  // name keep it from ever passing as an entry id.
  auto stage_path = StageDir::create(cache_root, ".vlmr-reference-stage-");
  if (!stage_path) return std::move(stage_path).take_error();
  const StageDir stage(std::move(*stage_path));
  auto built = build_preview_stage(tools, link, url, metadata, stage.path(), cancel, progress);
  if (!built) return built;
  // The last look at the cancel flag. From here the swap runs through, so a cancellation cannot
  // leave the cache without the old or the new entry.
  if (cancel.is_set()) return fail(std::string(kCancelledText));

  // The old entry waits here during the swap. It is moved only after the new build is complete, so
  // a failed download or encode leaves it in place.
  auto holder_path = StageDir::create(cache_root, ".vlmr-reference-hold-");
  if (!holder_path) return std::move(holder_path).take_error();
  const StageDir holder(std::move(*holder_path));
  const fs::path previous = holder.path() / "previous";
  std::error_code error;
  if (fs::exists(entry, error)) {
    if (::rename(entry.c_str(), previous.c_str()) != 0) return fail(last_io_error_text());
  }
  if (auto published = publish_preview_stage(stage.path(), entry); !published) {
    // With no earlier entry there is nothing to put back and only the publish error is returned.
    // If the way back fails as well, the message carries both errors.
    if (path_present(previous) && ::rename(previous.c_str(), entry.c_str()) != 0)
      return fail(
          fmt::format("{}; 이전 캐시 복원 실패: {}", published.error(), last_io_error_text()));
    return std::move(published).take_error();
  }
  // The file only moved: its probe still holds.
  built->path = entry / kProxyName;
  return built;
}

}  // namespace

// ---- Entries and lock ----

std::string write_preview_manifest(const PreviewManifest& manifest) {
  // ordered_json keeps the order of assignment, where plain json would sort the keys.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["proxyProfile"] = manifest.proxyProfile;
  value["videoId"] = manifest.videoId;
  value["metadata"] = reference_info_to_json(manifest.metadata);
  value["sourceUrl"] = manifest.sourceUrl;
  return dump_json(value, 2);
}

Result<PreviewManifest> parse_preview_manifest(std::string_view text) {
  // The values come back in the order of the names listed here, which the indexes below depend on.
  auto f = manifest_fields(text, {"proxyProfile", "videoId", "metadata", "sourceUrl"});
  if (!f) return std::move(f).take_error();
  return read_manifest_fields((*f)[0], (*f)[1], (*f)[2], (*f)[3]);
}

// Callers join the id to the cache root as one folder name. With no slash and no dot allowed, it
// can neither climb out of the root nor equal "cache.lock" or a staging folder's name.
bool is_preview_entry_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<PreviewCacheEntry> read_reference_cache_entry(const fs::path& folder) {
  std::error_code error;
  // symlink_status does not follow links, so a link to a folder is refused even when its target
  // would qualify.
  if (!fs::is_directory(fs::symlink_status(folder, error)) || error) return std::nullopt;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const auto name = it->path().filename().native();
    // One foreign name is enough to disown the folder, which keeps pruning and rebuilding away
    // from it.
    if (name != kProxyName && name != kManifestName) return std::nullopt;
    if (!fs::is_regular_file(it->symlink_status(error)) || error) return std::nullopt;
  }
  // A failed increment turns the iterator into the end iterator, so a read error ends the loop and
  // shows up here.
  if (error) return std::nullopt;

  auto text = read_record_file(folder / kManifestName, kPreviewManifestLimit);
  // Covers both a failed read and a missing manifest. The loop above only rejects extra names and
  // does not notice an absent file.
  if (!text || !*text) return std::nullopt;
  auto manifest = parse_preview_manifest(**text);
  // An entry of another proxy profile counts as unmanaged: pruning skips it and a rebuild refuses
  // to replace it.
  if (!manifest || manifest->proxyProfile != kPreviewProxyProfile) return std::nullopt;
  // Tying the folder name to the manifest's video id means a renamed or copied folder is not taken
  // for a different video.
  const std::string name = folder.filename().native();
  if (!is_valid_utf8(name) || name != manifest->videoId || !is_preview_entry_id(name))
    return std::nullopt;

  struct stat proxy;
  // Also catches a folder with a manifest but no proxy.
  if (::lstat((folder / kProxyName).c_str(), &proxy) != 0 || !S_ISREG(proxy.st_mode))
    return std::nullopt;
  // The manifest's time is used rather than the proxy's, because prepare_reference_preview touches
  // the manifest whenever it hands the entry out.
  const auto modified = fs::last_write_time(folder / kManifestName, error);
  if (error) return std::nullopt;
  return PreviewCacheEntry{std::move(*manifest), static_cast<std::uint64_t>(proxy.st_size),
                           modified};
}

Result<FileLock> lock_reference_cache(const fs::path& cache_root) {
  std::error_code error;
  // Accepts an existing link to a folder, so the link test has to follow separately.
  fs::create_directories(cache_root, error);
  if (error) return fail(io_error_text(error));
  const auto status = fs::symlink_status(cache_root, error);
  if (error) return fail(io_error_text(error));
  if (!fs::is_directory(status)) return fail(std::string(kReferenceCacheRootLinkText));
  LockOptions options;
  options.mode = 0666;
  return lock_file_or_refuse(cache_root / kLockName, options,
                             {kReferenceCacheLockLinkText, kReferenceCacheBusyText});
}

// ---- Pruning, clearing and lookup ----

json cache_prune_report_to_json(const CachePruneReport& report) {
  // The default json object keeps its keys sorted, so the order of these assignments does not
  // affect the output.
  json value = json::object();
  value["bytesDeleted"] = report.bytesDeleted;
  value["cacheRoot"] = path_text(report.cacheRoot);
  value["deleted"] = report.deleted;
  value["errors"] = report.errors;
  value["skipped"] = report.skipped;
  value["success"] = report.success;
  return value;
}

namespace reference_cache_testing {
// Works in two passes: the first collects the managed entries, the second deletes oldest first
// with a running total. With sizes 5, 4 and 3 and a budget of 8, the total 12 is over, deleting 5
// leaves 7, and the other two go only if they are too old. A cancellation returns an error in
// place of the report, though entries deleted by then stay deleted.
Result<CachePruneReport> prune_with(const fs::path& cache_root, std::chrono::nanoseconds max_age,
                                    std::uint64_t budget,
                                    std::optional<std::string_view> protected_id, bool clear_all,
                                    const CancelFlag& cancel,
                                    Status (*remove_entry)(const fs::path&)) {
  std::error_code error;
  fs::directory_iterator it(cache_root, error);
  if (error) return fail(io_error_text(error));
  struct Candidate {
    fs::path folder;
    std::uint64_t size;
    fs::file_time_type modified;
  };
  std::vector<Candidate> candidates;
  CachePruneReport report;
  report.cacheRoot = cache_root;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (cancel.is_set()) return fail(std::string(kCancelledText));
    const fs::path path = it->path();
    const std::string name = path.filename().native();
    // The lock file belongs to the cache and is not reported as a skipped item.
    if (name == kLockName) continue;
    auto entry = read_reference_cache_entry(path);
    if (!entry) {
      ++report.skipped;
      continue;
    }
    // The protected entry is neither deleted nor counted as skipped, even with clear_all.
    if (protected_id && name == *protected_id) continue;
    candidates.push_back({path, entry->size, entry->modified});
  }
  if (error) return fail(io_error_text(error));
  // Entries with equal times keep the order in which the folder listed them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });

  std::uint64_t total = 0;
  // The protected entry still uses up budget. If it holds 6 and the others 3 and 2, a budget of 8
  // is exceeded by 11, so the 3 goes and 8 is just within. The id is checked before it becomes
  // part of a path.
  if (protected_id && is_preview_entry_id(*protected_id)) {
    if (auto kept = read_reference_cache_entry(cache_root / fs::path(std::string(*protected_id))))
      total = kept->size;
  }
  for (const auto& candidate : candidates) total = saturating_add(total, candidate.size);

  const auto now = fs::file_time_type::clock::now();
  for (const auto& candidate : candidates) {
    if (cancel.is_set()) return fail(std::string(kCancelledText));
    // A time in the future, as after a clock change, counts as age zero rather than a negative
    // age.
    const auto age =
        candidate.modified > now ? fs::file_time_type::duration::zero() : now - candidate.modified;
    // Ages and budget are judged afresh for each entry. Being exactly at the budget or exactly at
    // the age limit keeps it.
    const bool remove = clear_all || total > budget || age > max_age;
    if (!remove) continue;
    if (auto removed = remove_entry(candidate.folder); !removed) {
      // The size stays in the total, so the next entries are still removed to make up for the one
      // that could not be.
      report.errors.push_back(removed.error());
      continue;
    }
    ++report.deleted;
    report.bytesDeleted = saturating_add(report.bytesDeleted, candidate.size);
    // The clamp matters when the total was saturated and is smaller than the true sum.
    total = total > candidate.size ? total - candidate.size : 0;
  }
  report.success = report.errors.empty();
  return report;
}
}  // namespace reference_cache_testing

Result<CachePruneReport> prune_reference_cache(const fs::path& cache_root,
                                               std::chrono::nanoseconds max_age,
                                               std::uint64_t budget,
                                               std::optional<std::string_view> protected_id,
                                               bool clear_all, const CancelFlag& cancel) {
  return reference_cache_testing::prune_with(cache_root, max_age, budget, protected_id, clear_all,
                                             cancel, remove_managed_entry);
}

Result<json> clear_reference_cache(const fs::path& cache_root, const CancelFlag& cancel) {
  auto lock = lock_reference_cache(cache_root);
  if (!lock) return std::move(lock).take_error();
  // clear_all overrides the zero age and zero budget. The lock variable stays alive to the end of
  // the function, covering the whole deletion.
  auto report = prune_reference_cache(cache_root, std::chrono::nanoseconds::zero(), 0, std::nullopt,
                                      true, cancel);
  if (!report) return std::move(report).take_error();
  const std::string root = path_text(cache_root);
  json reply = json::object();
  reply["bytesDeleted"] = report->bytesDeleted;
  reply["cacheRoot"] = root;
  reply["deleted"] = report->deleted;
  reply["preview"] = cache_prune_report_to_json(*report);
  reply["success"] = report->success;
  // Nothing is deleted for this section; it reports zeros and the same root, so that the reply has
  // its full shape.
  reply["temp"] = json{{"bytesDeleted", 0}, {"deleted", 0}, {"success", true}, {"tempRoot", root}};
  reply["tempRoot"] = root;
  return reply;
}

bool reference_proxy_entry(const fs::path& cache_root, std::string_view id) {
  // The id is checked first, so an unsuitable one never reaches the file system.
  return is_preview_entry_id(id) &&
         read_reference_cache_entry(cache_root / fs::path(std::string(id))).has_value();
}

// ---- Preparation ----

double read_number_option(const json& options, std::string_view key, double fallback) {
  if (!options.is_object()) return fallback;
  auto it = options.find(std::string(key));
  if (it == options.end()) return fallback;
  std::optional<double> number;
  // A value that is neither number nor string, such as true or null, leaves the optional empty and
  // gives the fallback, as do zero, negative and non-finite numbers.
  if (it->is_number()) number = it->get<double>();
  if (it->is_string()) number = parse_f64(it->get_ref<const std::string&>());
  if (!number || !std::isfinite(*number) || *number <= 0) return fallback;
  return *number;
}

json reference_preview_result_to_json(const ReferencePreviewResult& result) {
  json value = json::object();
  value["cacheRoot"] = path_text(result.cacheRoot);
  value["cached"] = result.cached;
  value["duration"] = result.duration;
  value["frameRate"] = result.frameRate;
  value["height"] = result.height;
  value["metadata"] = json(reference_info_to_json(result.metadata));
  value["proxyPath"] = path_text(result.proxyPath);
  value["size"] = result.size;
  value["success"] = result.success;
  value["title"] = result.title;
  value["videoId"] = result.videoId;
  value["width"] = result.width;
  return value;
}

Result<ReferencePreviewResult> prepare_reference_preview(const MediaTools& tools,
                                                         std::string_view link, const json& options,
                                                         const fs::path& cache_root,
                                                         const CancelFlag& cancel,
                                                         const ProgressSender& progress) {
  auto url = normalize_reference_url(link);
  if (!url) return std::move(url).take_error();
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  // The metadata is settled before the lock, so a bad link fails without creating or locking the
  // cache root.
  std::optional<ReferenceInfo> given = request_metadata(options, url->cache_id);
  if (!given) {
    auto probed = probe_normalized_reference(link, *url, cancel, progress);
    if (!probed) return std::move(probed).take_error();
    given = std::move(*probed);
  }
  ReferenceInfo metadata = std::move(*given);
  if (!is_preview_entry_id(metadata.id) || !usable_duration(metadata.duration))
    return fail("영상 링크 또는 길이를 확인할 수 없습니다.");
  // These texts are stored in the manifest, which is read back under a limit of 1048576 bytes.
  // Even at six bytes per escaped character, 65536 bytes grow only to 393216.
  if (metadata_text_bytes(metadata) > kMetadataTextLimit)
    return fail("레퍼런스 메타데이터가 너무 큽니다.");

  auto lock = lock_reference_cache(cache_root);
  if (!lock) return std::move(lock).take_error();
  // Milliseconds to seconds, then capped: a maxAgeMs of 1500 gives 1.5 s and so 1500000000 ns
  // below.
  const double max_age_seconds = std::min(
      read_number_option(options, "maxAgeMs", kDefaultMaxAgeMs) / 1000.0, kMaxAgeCapSeconds);
  const auto max_age = std::chrono::nanoseconds(static_cast<std::int64_t>(max_age_seconds * 1e9));
  const double max_bytes =
      read_number_option(options, "maxBytes", static_cast<double>(kDefaultBudget));
  // The fallbacks chain: previewMaxBytes first, then maxBytes, then the default budget.
  const std::uint64_t budget =
      whole_bytes(read_number_option(options, "previewMaxBytes", max_bytes));
  // The wanted entry is protected, since its freshness is judged below and a stale one must
  // survive until its replacement is ready. Single deletions that fail only land in the report and
  // do not stop the preparation.
  if (auto pruned = prune_reference_cache(cache_root, max_age, budget, metadata.id, false, cancel);
      !pruned)
    return std::move(pruned).take_error();

  const fs::path entry = cache_root / metadata.id;
  const fs::path proxy = entry / kProxyName;
  bool cached = false;
  std::optional<MediaProbe> probe;
  if (auto existing = read_reference_cache_entry(entry)) {
    const auto now = fs::file_time_type::clock::now();
    // Uses the same age rule as pruning, including a future time counting as fresh.
    const bool fresh = existing->modified > now || now - existing->modified <= max_age;
    if (fresh) {
      // A proxy that cannot be probed or has the wrong length is no error here; the entry is
      // simply rebuilt.
      if (auto reused = probe_media(tools, proxy, cancel);
          reused && proxy_matches(*reused, metadata.duration)) {
        cached = true;
        probe = std::move(*reused);
      }
    }
  }
  if (!cached) {
    auto built =
        rebuild_preview_entry(tools, link, *url, metadata, cache_root, entry, cancel, progress);
    if (!built) return std::move(built).take_error();
    probe = std::move(*built);
  }

  if (!probe) {
    auto probed = probe_media(tools, proxy, cancel);
    if (!probed) return std::move(probed).take_error();
    probe = std::move(*probed);
  }
  struct stat proxy_stat;
  if (::stat(proxy.c_str(), &proxy_stat) != 0) return fail(last_io_error_text());
  // Handing an entry out counts as its last use; a failure only ages it.
  if (const int fd = ::open((entry / kManifestName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      fd >= 0) {
    ::futimens(fd, nullptr);
    ::close(fd);
  }
  // Changes the returned metadata only. The manifest was written earlier, so it keeps the width
  // and height that came with the metadata.
  metadata.duration = probe->duration;
  metadata.width = probe->width;
  metadata.height = probe->height;

  ReferencePreviewResult result;
  result.proxyPath = proxy;
  result.videoId = metadata.id;
  result.title = metadata.title;
  result.duration = probe->duration;
  result.width = probe->width;
  result.height = probe->height;
  result.size = static_cast<std::uint64_t>(proxy_stat.st_size);
  result.frameRate = probe->fps;
  result.cached = cached;
  // Moved only after the id and title were copied out above; the probe follows the same order.
  result.metadata = std::move(metadata);
  result.cacheRoot = cache_root;
  result.probe = std::move(*probe);
  // The result takes over the lock, so no other holder can prune or clear the proxy while the
  // caller still uses it.
  result.lock = std::move(*lock);
  return result;
}

}  // namespace vlmr
