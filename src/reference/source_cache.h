#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "convert/pipeline.h"
#include "files/file_lock.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "media/scene_export.h"
#include "mediain/media_probe.h"
#include "reference/download.h"

namespace vlmr {

// ---- Source cache ----

inline constexpr std::string_view kWholeSourceProfile = "1080-v1";
inline constexpr std::string_view kSourceBusyText =
    "같은 레퍼런스 원본이 사용 중입니다. 잠시 후 다시 시도해주세요.";
inline constexpr std::string_view kSourceUnreadableText =
    "레퍼런스 원본 캐시를 읽을 수 없습니다. 캐시 폴더를 확인해주세요.";
inline constexpr std::string_view kSourcePathLinkText = "레퍼런스 원본 캐시 경로가 링크입니다.";
inline constexpr std::size_t kSourceManifestLimit = 4096;

// "manifest.json" of an entry, written compact; field order is key order.
struct SourceManifest {
  std::string profile;
  std::string id;
  std::uint64_t bytes = 0;
  std::optional<double> duration;  // null when not finite

  bool operator==(const SourceManifest&) const = default;
};

std::string write_source_manifest(const SourceManifest& manifest);
Result<SourceManifest> parse_source_manifest(std::string_view text);

// "1080-v1" for the whole video; for a range "1080-range-v1-" and the bit
// patterns of start and end as 16 hex digits each.
std::string source_cache_profile(std::optional<DownloadSection> range);

// A verified entry with its profile's lock held until it is dropped.
struct CachedSource {
  MediaProbe probe;  // of the entry's "source.mp4"
  FileLock lock;
};

// Why ensure_reference_source gave up, for callers that branch on it.
enum class SourceFailure { kOther, kBusy, kCancelled };

struct SourceCacheError {
  std::string text;
  SourceFailure reason = SourceFailure::kOther;
};

// The probe of the entry's "source.mp4" when the entry is sound: a real
// folder, a small regular manifest naming this profile and id, a regular
// source of the manifest's size, and both the manifest's and the probed
// duration within 0.5 s of `expected`.
std::optional<MediaProbe> read_source_cache_entry(const MediaTools& tools,
                                                  const std::filesystem::path& entry,
                                                  std::string_view cache_id, double expected,
                                                  const CancelFlag& cancel);

// The verified entry of the link's whole video or `range`, downloaded at
// "1080" and published when absent. A present entry that fails the check is
// reported and never repaired.
Result<CachedSource> ensure_reference_source(const MediaTools& tools, std::string_view link,
                                             const std::filesystem::path& cache_root,
                                             double expected_duration,
                                             std::optional<DownloadSection> range, bool low_thread,
                                             const CancelFlag& cancel,
                                             const ProgressSender& progress);

// The same with the reason of a failure kept.
std::variant<CachedSource, SourceCacheError> ensure_reference_source_detailed(
    const MediaTools& tools, std::string_view link, const std::filesystem::path& cache_root,
    double expected_duration, std::optional<DownloadSection> range, bool low_thread,
    const CancelFlag& cancel, const ProgressSender& progress);

// The whole-video entry when it is present, free and sound; never
// downloads and never creates anything.
std::optional<CachedSource> find_cached_reference_source(const MediaTools& tools,
                                                         std::string_view link,
                                                         const std::filesystem::path& cache_root,
                                                         double expected_duration,
                                                         const CancelFlag& cancel);

// ---- Clip export and background caching ----

inline constexpr double kBackgroundWholeLimit = 300.0;
inline constexpr double kBackgroundRangeLimit = 120.0;

struct ReferenceClipRequest {
  std::string link;
  std::optional<double> duration;  // the reference's length in seconds
  std::filesystem::path output;
  double start = 0.0;
  double end = 0.0;
  EncodeSettings settings;
};

// Exports one range, cut from the cached whole video when there is one,
// else from a cached range; a range that cannot be downloaded is replaced
// by the whole video, downloaded once and kept.
Result<std::filesystem::path> export_with_reference_source(const MediaTools& tools,
                                                           const ReferenceClipRequest& request,
                                                           const std::filesystem::path& cache_root,
                                                           const CancelFlag& cancel,
                                                           const ProgressSender& progress);

// Caches the whole video (at most 300 s) or a range (at most 120 s) ahead
// of an export, with one-thread tool runs.
Result<CachedSource> prepare_background_source_cache(const MediaTools& tools, std::string_view link,
                                                     std::optional<DownloadSection> range,
                                                     const std::filesystem::path& cache_root,
                                                     double duration, const CancelFlag& cancel,
                                                     const ProgressSender& progress);

// ---- Scene export of a reference ----

// The scene export source of a link: its clips are all cut from the link's
// whole video ("1080-v1") in the cache under `cache_root`, downloaded once
// when absent, and the entry stays locked until the export returns.
ReferenceSceneSource reference_scene_source(const MediaTools& tools, std::string link,
                                            std::string name, double duration,
                                            std::filesystem::path cache_root);

}  // namespace vlmr
