#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_lock.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"
#include "reference/download.h"

namespace vlmr {

// ---- Preview cache entries and lock ----

// The format of every preview proxy: all-intra H.264, 30 fps, 360 lines.
inline constexpr std::string_view kPreviewProxyProfile = "scrub-cfr30-all-i-v1";
inline constexpr std::string_view kReferenceCacheBusyText =
    "레퍼런스 캐시가 사용 중입니다. 잠시 후 다시 시도해주세요.";
inline constexpr std::string_view kReferenceCacheRootLinkText = "레퍼런스 캐시 폴더가 링크입니다.";
inline constexpr std::string_view kReferenceCacheLockLinkText = "레퍼런스 캐시 잠금이 링크입니다.";
inline constexpr std::string_view kUnmanagedPreviewText =
    "관리되지 않는 기존 레퍼런스 캐시를 보존했습니다.";
inline constexpr std::size_t kPreviewManifestLimit = 1048576;

// "manifest.json" of a preview entry; field order is the key order.
struct PreviewManifest {
  std::string proxyProfile;
  std::string videoId;
  ReferenceInfo metadata;
  std::string sourceUrl;

  bool operator==(const PreviewManifest&) const = default;
};

// Pretty text with two-space indent and no final line break.
std::string write_preview_manifest(const PreviewManifest& manifest);
// All four keys required, each once; other keys ignored; the array of the
// four values in order is read too.
Result<PreviewManifest> parse_preview_manifest(std::string_view text);

// A managed entry: a real folder holding only a regular "proxy.mp4" and a
// regular "manifest.json" of this format whose video id is the folder name.
struct PreviewCacheEntry {
  PreviewManifest manifest;
  std::uint64_t size = 0;                    // bytes of "proxy.mp4"
  std::filesystem::file_time_type modified;  // of "manifest.json": the last use
};

// 1 to 128 ASCII letters, digits, "_" or "-".
bool is_preview_entry_id(std::string_view id);

// Nothing when `folder` is no managed entry (the reason is not kept).
std::optional<PreviewCacheEntry> read_reference_cache_entry(const std::filesystem::path& folder);

// Takes "cache.lock" of the cache root, exclusive and without waiting; the
// root is created when missing and must be a real folder.
Result<FileLock> lock_reference_cache(const std::filesystem::path& cache_root);

// ---- Pruning, clearing and proxy lookup ----

struct CachePruneReport {
  std::uint64_t bytesDeleted = 0;
  std::filesystem::path cacheRoot;
  std::uint64_t deleted = 0;
  std::vector<std::string> errors;
  std::uint64_t skipped = 0;
  bool success = true;
};

// Keys in byte order.
nlohmann::json cache_prune_report_to_json(const CachePruneReport& report);

// Deletes managed entries, oldest first, while the proxies exceed `budget`,
// and those older than `max_age`; everything with `clear_all`. Unmanaged
// items are counted in `skipped` and never touched. The caller holds the
// cache lock.
Result<CachePruneReport> prune_reference_cache(const std::filesystem::path& cache_root,
                                               std::chrono::nanoseconds max_age,
                                               std::uint64_t budget,
                                               std::optional<std::string_view> protected_id,
                                               bool clear_all, const CancelFlag& cancel);

// Deletes every managed entry under the cache lock; the reply object of the
// HTTP API (keys in byte order).
Result<nlohmann::json> clear_reference_cache(const std::filesystem::path& cache_root,
                                             const CancelFlag& cancel);

// Whether `id` names a managed entry that may be served. Takes no lock.
bool reference_proxy_entry(const std::filesystem::path& cache_root, std::string_view id);

// ---- Preview preparation ----

// A positive finite number of `options`[`key`] (also as decimal text), else
// `fallback`.
double read_number_option(const nlohmann::json& options, std::string_view key, double fallback);

struct ReferencePreviewResult {
  bool success = true;
  std::filesystem::path proxyPath;
  std::string videoId;
  std::string title;
  double duration = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t size = 0;
  double frameRate = 0.0;
  bool cached = false;
  ReferenceInfo metadata;
  std::filesystem::path cacheRoot;
  // The proxy's probe, so callers need not run ffprobe on it again.
  MediaProbe probe;
  // The cache lock, held until the result is dropped.
  FileLock lock;
};

// Keys in byte order.
nlohmann::json reference_preview_result_to_json(const ReferencePreviewResult& result);

// Hands out the preview entry of the link, building it (a "360" download
// made into an all-intra 30 fps proxy) when it is missing, stale or
// unsound; a replacement only swaps in when complete.
Result<ReferencePreviewResult> prepare_reference_preview(const MediaTools& tools,
                                                         std::string_view link,
                                                         const nlohmann::json& options,
                                                         const std::filesystem::path& cache_root,
                                                         const CancelFlag& cancel,
                                                         const ProgressSender& progress);

namespace reference_cache_testing {
// The pruning with its entry deletion replaced, to reach failed deletions.
Result<CachePruneReport> prune_with(const std::filesystem::path& cache_root,
                                    std::chrono::nanoseconds max_age, std::uint64_t budget,
                                    std::optional<std::string_view> protected_id, bool clear_all,
                                    const CancelFlag& cancel,
                                    Status (*remove_entry)(const std::filesystem::path&));
}  // namespace reference_cache_testing

}  // namespace vlmr
